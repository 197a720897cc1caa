#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include "Oru/Pcr.h"

namespace Oru {

// A system time clock that runs in real time and follows a stream's clock.
// Each sample is a stream time that was current when it was added; the
// clock keeps the offset between stream time and the system's monotonic
// clock that the least delayed of the last `window` samples shows (a sample
// that arrives late only lowers its own offset). A sample further than
// JUMP_LIMIT from the running estimate is a discontinuity: it restarts the
// estimate. All operations may be called from any thread.
class RealTimeStc {
public:
  static constexpr int64_t JUMP_LIMIT = 2 * Pcr::CLOCK_FREQUENCY; // 2 s

  explicit RealTimeStc(unsigned long window);
  RealTimeStc(RealTimeStc const&) = delete;
  RealTimeStc& operator=(RealTimeStc const&) = delete;
  virtual ~RealTimeStc() = default;

  // The stream time now, less the delay; invalid before the first sample.
  virtual Pcr GetCurrentTime() const;
  // A delay the host adds downstream; GetCurrentTime() runs that much behind.
  virtual void SetDelay(Pcr const& delay);

protected:
  // Folds one sample of the stream clock into the estimate; an invalid one is ignored.
  void AddSample(Pcr const& sample);

  // System time in 27 MHz ticks (monotonic); tests of derived clocks may replace it.
  virtual int64_t GetSystemTime() const;

private:
  mutable std::mutex m_lock;
  unsigned long m_window;
  std::deque<int64_t> m_offsets; // stream time - system time, newest at the back
  int64_t m_estimate = 0;
  bool m_valid = false;
  Pcr m_delay{0};
};

} // namespace Oru
