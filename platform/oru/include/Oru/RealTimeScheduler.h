#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace Oru {

// A thread that runs due work at its time against the monotonic clock.
// Subclasses keep the work; the thread asks them for it under the lock.
class RealTimeScheduler {
public:
  RealTimeScheduler() = default;
  RealTimeScheduler(RealTimeScheduler const&) = delete;
  RealTimeScheduler& operator=(RealTimeScheduler const&) = delete;
  virtual ~RealTimeScheduler();

  // Starts (true) or stops (false) the thread; stopping waits for it to end.
  void EnableSchedule(bool enable);
  bool IsEnabled() const;

protected:
  // Called on the thread with the lock held: run what is due at `now`
  // (releasing the lock around calls out) and return the time of the next
  // item, or UINT64_MAX when there is none.
  virtual uint64_t RunDue(std::unique_lock<std::mutex>& lock, uint64_t now) = 0;
  // Wakes the thread (new work); call with the lock held or not.
  void Wake();
  // Stops the thread; derived destructors call it before their state goes.
  void Shutdown();

  mutable std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_enabled = false;

private:
  void Main();

  std::thread m_thread;
};

} // namespace Oru
