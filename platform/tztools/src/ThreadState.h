#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace Tz {
class CSemaphore;
}

namespace Tz::INTERNAL {

// Cancellation state of one CThread, shared by the thread and its owner.
struct ThreadState {
  std::mutex lock;
  std::condition_variable wake;
  std::atomic<bool> running{false}; // the owner asked for the body to be called; changed under `lock`
  bool inBody = false;              // the body is being called right now
  unsigned long runs = 0;           // Run() calls so far; changed under `lock`
  bool finished = false;            // the thread has left its loop
  std::atomic<bool> cancelled{false};
  CSemaphore* waitingOn = nullptr; // semaphore the thread is blocked on

  // Registers the semaphore the current thread is about to wait on; false if
  // the thread is already cancelled.
  bool BeginWait(CSemaphore* semaphore);
  void EndWait();
  void WakeWaiter();

  static ThreadState* Current();
  static void SetCurrent(ThreadState* state);
};

} // namespace Tz::INTERNAL
