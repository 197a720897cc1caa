#pragma once

#include <cstdint>

namespace Tz::Time {

// Monotonic clock in microseconds.
uint64_t GetTicks1M();

} // namespace Tz::Time
