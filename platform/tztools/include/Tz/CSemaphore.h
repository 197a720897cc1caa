#pragma once

#include <condition_variable>
#include <mutex>

#include "Tz/CUncopyable.h"

namespace Tz {

namespace INTERNAL {
struct ThreadState;
}

// Counting semaphore. Waits made on a Tz::CThread return false as soon as
// that thread is cancelled, so a cancelled body can leave its wait.
class CSemaphore : private CUncopyable {
public:
  explicit CSemaphore(unsigned long initial = 0);
  ~CSemaphore();

  // Blocks until a count is available; false if the wait was cancelled.
  bool Wait();
  // Waits at most `milliseconds`; false on time-out or cancel.
  bool Wait(unsigned long milliseconds);
  // Never blocks; false if no count was available.
  bool TryWait();
  void Signal();

private:
  friend struct INTERNAL::ThreadState;
  bool WaitUntil(bool timed, unsigned long milliseconds);
  void WakeAll();

  std::mutex m_mutex;
  std::condition_variable m_cond;
  unsigned long m_count;
};

} // namespace Tz
