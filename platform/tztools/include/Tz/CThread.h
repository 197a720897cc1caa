#pragma once

#include <memory>
#include <string>

#include "Tz/CFunctor.h"
#include "Tz/CUncopyable.h"

namespace Tz {

namespace INTERNAL {
struct ThreadState;
}

// A named worker thread. It is idle until Run(); then it calls the body again
// and again while the body returns true. When the body returns false, or
// after Pause(), it stops calling the body until the next Run(). Cancel()
// ends the thread: semaphore waits and Sleep() on it return at once, and
// Cancel() returns when the body no longer runs.
class CThread : private CUncopyable {
public:
  CThread(CFunctor<bool()> const& body, std::string const& name, int priority, int policy);
  ~CThread();

  void Run();
  void Pause();
  // Ends the thread. Called from the thread's own body it only marks the
  // thread cancelled and returns; the thread ends when the body returns.
  void Cancel();

  bool IsCancelled() const;
  std::string const& GetName() const { return m_name; }

  // Suspends the calling thread; returns early if it is a cancelled CThread.
  static void Sleep(unsigned long milliseconds);
  // Scheduling priority and policy of the calling thread.
  static int GetPriority();
  static int GetPolicy();
  // True when the calling thread is a CThread that has been cancelled.
  static bool IsCurrentCancelled();

private:
  static void* Main(void* arg);

  std::string m_name;
  std::shared_ptr<INTERNAL::ThreadState> m_state;
};

} // namespace Tz
