#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "Tz/CUncopyable.h"

namespace Tz {

namespace INTERNAL {
struct ThreadState;
}

// Counting semaphore. Waits made on a Tz::CThread return false as soon as
// that thread is cancelled, so a cancelled body can leave its wait.
//
// The count is an atomic: a wait that finds a count, and a signal that finds
// nobody asleep, take no lock and make no system call. Only a wait that has
// to sleep takes the mutex, and only then does a signal wake anyone.
//
// Before it sleeps a wait spins for up to SPIN_US, as long as spinning pays
// off on this semaphore: after a spin that found nothing, waits sleep at
// once, until one of them is woken within SPIN_US of going to sleep (counts
// come quickly again). At a live rate, where the next count is milliseconds
// away, a waiter thus goes back to sleep as soon as it has done its work
// instead of holding a processor (often the signalling thread's own) for
// the length of a spin.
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
  // Adds one, or `count`, and wakes as many sleeping waiters.
  void Signal();
  void Signal(unsigned long count);

private:
  friend struct INTERNAL::ThreadState;
  // How long a wait that finds no count keeps looking before it sleeps.
  static constexpr long SPIN_US = 60;
  bool WaitUntil(bool timed, unsigned long milliseconds);
  bool Spin(INTERNAL::ThreadState const* thread);
  void WakeAll();

  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::atomic<unsigned long> m_count;
  std::atomic<unsigned long> m_sleepers{0}; // waiters inside the slow path
  std::atomic<bool> m_spinPaysOff{true};    // a hint only: any waiter may change it
};

} // namespace Tz
