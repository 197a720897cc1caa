#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "Tz/CUncopyable.h"

namespace Oru {

// A bounded byte FIFO shared by one producer side and one consumer side.
// A Put either takes all of its bytes or none, so the FIFO always holds
// whole pieces of what was put.
class MpFifo : private Tz::CUncopyable {
public:
  explicit MpFifo(uint64_t capacity);

  // Takes all `size` bytes and returns `size`, or takes nothing and returns
  // 0 when they do not fit.
  uint64_t Put(unsigned char const* data, uint64_t size);
  // Moves up to `size` bytes into `buffer`; returns how many (0 when empty).
  uint64_t Get(unsigned char* buffer, uint64_t size);
  // Discards everything buffered.
  void Reset();

  uint64_t GetFill() const;
  uint64_t GetCapacity() const { return m_capacity; }

private:
  mutable std::mutex m_lock;
  std::vector<unsigned char> m_ring;
  uint64_t const m_capacity;
  uint64_t m_read = 0;
  uint64_t m_fill = 0;
};

} // namespace Oru
