/*
 * Turns received clock samples into a running time. Each valid sample yields its offset from the
 * monotonic clock, the largest offset of the last m_window samples becomes the estimate, and a
 * read adds that to the current ticks and subtracts the delay.
 */
#include "Oru/RealTimeStc.h"

#include <algorithm>

#include "Tz/Time.h"

namespace Oru {

RealTimeStc::RealTimeStc(unsigned long window) : m_window(std::max<unsigned long>(window, 1)) {}

int64_t RealTimeStc::GetSystemTime() const {
  return static_cast<int64_t>(Tz::Time::GetTicks1M()) * (Pcr::CLOCK_FREQUENCY / 1000000);
}

void RealTimeStc::AddSample(Pcr const& sample) {
  if (!sample.IsValid()) {
    return;
  }
  int64_t const offset = sample.GetValue() - GetSystemTime();
  std::lock_guard<std::mutex> guard(m_lock);
  // Offsets from before a jump would distort the new estimate, so they go.
  if (m_valid && (offset - m_estimate > JUMP_LIMIT || m_estimate - offset > JUMP_LIMIT)) {
    m_offsets.clear();
  }
  m_offsets.push_back(offset);
  while (m_offsets.size() > m_window) {
    m_offsets.pop_front();
  }
  // A sample that arrives late gives a smaller offset, so the maximum follows the least delayed
  // one.
  m_estimate = *std::max_element(m_offsets.begin(), m_offsets.end());
  m_valid = true;
}

Pcr RealTimeStc::GetCurrentTime() const {
  int64_t const now = GetSystemTime();
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_valid) {
    return Pcr();
  }
  return Pcr(now + m_estimate) - m_delay;
}

void RealTimeStc::SetDelay(Pcr const& delay) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_delay = delay.IsValid() ? delay : Pcr(0);
}

} // namespace Oru
