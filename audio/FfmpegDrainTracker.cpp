#include "audio/FfmpegDrainTracker.h"

#include <chrono>

#include "Tz/CThread.h"

void FfmpegDrainTracker::Pass() {
  std::lock_guard<std::mutex> guard(m_lock);
  ++m_passed;
  m_passedChanged.notify_all();
}

void FfmpegDrainTracker::Close() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_closed = true;
  m_passedChanged.notify_all();
}

bool FfmpegDrainTracker::WaitFor(uint64_t ticket) {
  // A host thread that is itself a Tz::CThread leaves its wait when it is
  // cancelled, as it would leave a semaphore wait; that check needs a slice.
  constexpr auto SLICE = std::chrono::milliseconds(50);
  std::unique_lock<std::mutex> guard(m_lock);
  while (m_passed < ticket && !m_closed) {
    if (Tz::CThread::IsCurrentCancelled()) {
      return false;
    }
    m_passedChanged.wait_for(guard, SLICE);
  }
  return m_passed >= ticket;
}
