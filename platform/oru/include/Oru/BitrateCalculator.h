#pragma once

#include <cstdint>
#include <mutex>

namespace Oru {

// Average bitrate of the bytes added since construction or the last Reset(),
// over the time between the first addition and now. Any thread may call it.
class BitrateCalculator {
public:
  BitrateCalculator() = default;
  BitrateCalculator(BitrateCalculator const&) = delete;
  BitrateCalculator& operator=(BitrateCalculator const&) = delete;
  virtual ~BitrateCalculator() = default;

  void AddBytes(uint64_t size);
  void Reset();
  // Bits per second; 0 before 100 ms have passed since the first addition.
  uint32_t CalculateBitrate() const;

protected:
  // Monotonic time in microseconds; tests may replace it.
  virtual uint64_t Now() const;

private:
  mutable std::mutex m_lock;
  uint64_t m_bytes = 0;
  uint64_t m_start = 0;
  bool m_started = false;
};

} // namespace Oru
