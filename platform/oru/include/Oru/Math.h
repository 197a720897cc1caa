#pragma once

#include <cstdint>

namespace Oru::Math {

// value * multiplier / divisor without intermediate overflow, rounded towards
// zero; saturates at the 64-bit limits. A zero divisor gives 0.
int64_t Scale(int64_t value, int64_t multiplier, int64_t divisor);

} // namespace Oru::Math
