#pragma once

#include <cstdint>

namespace Tz::Atomic {

// Atomic increment and decrement of a 32-bit counter; both return the new value.
template <typename T> T Increment(T volatile* counter);
template <typename T> T Decrement(T volatile* counter);

template <> inline unsigned int Increment<unsigned int>(unsigned int volatile* counter) {
  return __atomic_add_fetch(counter, 1u, __ATOMIC_ACQ_REL);
}

template <> inline unsigned int Decrement<unsigned int>(unsigned int volatile* counter) {
  return __atomic_sub_fetch(counter, 1u, __ATOMIC_ACQ_REL);
}

} // namespace Tz::Atomic
