/*
 * A byte ring guarded by one mutex. The write position is derived from the read position and the
 * fill, so a full ring and an empty one stay distinct. Put stores all of its input or nothing,
 * while Get returns what is there.
 */
#include "Oru/MpFifo.h"

#include <algorithm>
#include <cstring>

namespace Oru {

MpFifo::MpFifo(uint64_t capacity) : m_ring(capacity), m_capacity(capacity) {}

uint64_t MpFifo::Put(unsigned char const* data, uint64_t size) {
  std::lock_guard<std::mutex> guard(m_lock);
  // A capacity of 0 also ends here, before the modulo.
  if (data == nullptr || size == 0 || size > m_capacity - m_fill) {
    return 0;
  }
  uint64_t const write = (m_read + m_fill) % m_capacity;
  // With capacity 10, read 6 and fill 2, 5 bytes go as 2 at offset 8 and 3 at offset 0.
  uint64_t const first = std::min(size, m_capacity - write);
  std::memcpy(m_ring.data() + write, data, first);
  std::memcpy(m_ring.data(), data + first, size - first);
  m_fill += size;
  return size;
}

uint64_t MpFifo::Get(unsigned char* buffer, uint64_t size) {
  std::lock_guard<std::mutex> guard(m_lock);
  uint64_t const count = std::min(size, m_fill);
  if (buffer == nullptr || count == 0) {
    return 0;
  }
  uint64_t const first = std::min(count, m_capacity - m_read);
  std::memcpy(buffer, m_ring.data() + m_read, first);
  std::memcpy(buffer + first, m_ring.data(), count - first);
  m_read = (m_read + count) % m_capacity;
  m_fill -= count;
  return count;
}

void MpFifo::Reset() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_read = 0;
  m_fill = 0;
}

uint64_t MpFifo::GetFill() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_fill;
}

} // namespace Oru
