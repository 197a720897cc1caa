/*
 * Computes value * multiplier / divisor in 128 bits, truncating toward zero and clamping to the
 * 64-bit range; a zero divisor gives 0.
 */
#include "Oru/Math.h"

#include <limits>

namespace Oru::Math {

int64_t Scale(int64_t value, int64_t multiplier, int64_t divisor) {
  if (divisor == 0) {
    return 0;
  }
  __int128 const result = static_cast<__int128>(value) * multiplier / divisor;
  if (result > std::numeric_limits<int64_t>::max()) {
    return std::numeric_limits<int64_t>::max();
  }
  if (result < std::numeric_limits<int64_t>::min()) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(result);
}

} // namespace Oru::Math
