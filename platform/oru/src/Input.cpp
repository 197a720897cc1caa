/*
 * Adds to two running totals with relaxed atomics, which order no other memory.
 */
#include "Oru/Input.h"

namespace Oru {

void Input::AddBytes(unsigned long bytes, unsigned long lostBytes) {
  m_bytes.fetch_add(bytes, std::memory_order_relaxed);
  m_lostBytes.fetch_add(lostBytes, std::memory_order_relaxed);
}

} // namespace Oru
