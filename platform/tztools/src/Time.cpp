/*
 * Reads the steady clock in microseconds, for measuring intervals rather than telling the time of
 * day.
 */
#include "Tz/Time.h"

#include <chrono>

namespace Tz::Time {

uint64_t GetTicks1M() {
  auto const now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

} // namespace Tz::Time
