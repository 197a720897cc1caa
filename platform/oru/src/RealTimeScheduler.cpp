/*
 * Runs a worker thread that calls RunDue and sleeps until the time it returns. EnableSchedule
 * starts and stops the thread; m_lock guards the flag and the thread handle.
 */
#include "Oru/RealTimeScheduler.h"

#include <chrono>

#include "Tz/Time.h"

namespace Oru {

RealTimeScheduler::~RealTimeScheduler() { Shutdown(); }

void RealTimeScheduler::Shutdown() { EnableSchedule(false); }

bool RealTimeScheduler::IsEnabled() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_enabled;
}

void RealTimeScheduler::EnableSchedule(bool enable) {
  // Joined after the lock is released, since Main needs that lock to leave its loop.
  std::thread finished;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (enable == m_enabled) {
      return;
    }
    m_enabled = enable;
    if (enable) {
      if (m_thread.joinable()) {
        finished = std::move(m_thread); // ended before; reap it below
      }
    } else {
      finished = std::move(m_thread);
    }
  }
  m_wake.notify_all();
  if (finished.joinable()) {
    // A thread that joined itself would deadlock.
    if (finished.get_id() == std::this_thread::get_id()) {
      finished.detach(); // disabled from a send: the thread ends when it returns
    } else {
      finished.join();
    }
  }
  if (enable) {
    std::lock_guard<std::mutex> guard(m_lock);
    // The lock was released in between, so another call may have changed the state.
    if (m_enabled && !m_thread.joinable()) {
      m_thread = std::thread(&RealTimeScheduler::Main, this);
    }
  }
}

void RealTimeScheduler::Wake() { m_wake.notify_all(); }

void RealTimeScheduler::Main() {
  std::unique_lock<std::mutex> lock(m_lock);
  while (m_enabled) {
    uint64_t const next = RunDue(lock, Tz::Time::GetTicks1M());
    if (!m_enabled) {
      break;
    }
    uint64_t const now = Tz::Time::GetTicks1M();
    // UINT64_MAX stands for no known due time, so look again after 100 ms at the latest.
    if (next == UINT64_MAX) {
      m_wake.wait_for(lock, std::chrono::milliseconds(100));
    } else if (next > now) {
      m_wake.wait_for(lock, std::chrono::microseconds(next - now));
    }
  }
}

} // namespace Oru
