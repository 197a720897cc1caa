#include "Tz/CSemaphore.h"

#include <chrono>

#include "ThreadState.h"

namespace Tz {

namespace INTERNAL {

namespace {
thread_local ThreadState* g_currentThread = nullptr;
}

ThreadState* ThreadState::Current() { return g_currentThread; }
void ThreadState::SetCurrent(ThreadState* state) { g_currentThread = state; }

bool ThreadState::BeginWait(CSemaphore* semaphore) {
  std::lock_guard<std::mutex> guard(lock);
  if (cancelled.load()) {
    return false;
  }
  waitingOn = semaphore;
  return true;
}

void ThreadState::EndWait() {
  std::lock_guard<std::mutex> guard(lock);
  waitingOn = nullptr;
}

void ThreadState::WakeWaiter() {
  // Holding `lock` keeps the waiter inside its wait (it must take `lock` to
  // deregister), so the semaphore is alive while it is woken.
  std::lock_guard<std::mutex> guard(lock);
  if (waitingOn != nullptr) {
    waitingOn->WakeAll();
  }
  wake.notify_all();
}

} // namespace INTERNAL

CSemaphore::CSemaphore(unsigned long initial) : m_count(initial) {}

CSemaphore::~CSemaphore() = default;

bool CSemaphore::Wait() { return WaitUntil(false, 0); }

bool CSemaphore::Wait(unsigned long milliseconds) { return WaitUntil(true, milliseconds); }

bool CSemaphore::TryWait() {
  unsigned long count = m_count.load(std::memory_order_relaxed);
  while (count > 0) {
    if (m_count.compare_exchange_weak(count, count - 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

namespace {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield" ::: "memory");
#endif
}

} // namespace

bool CSemaphore::Spin(INTERNAL::ThreadState const* thread) {
  auto const start = std::chrono::steady_clock::now();
  auto const limit = std::chrono::microseconds(SPIN_US);
  for (unsigned turn = 1;; ++turn) {
    if (m_count.load(std::memory_order_relaxed) > 0 && TryWait()) {
      return true;
    }
    if (thread != nullptr && thread->cancelled.load(std::memory_order_relaxed)) {
      return false;
    }
    CpuRelax();
    if (turn % 16 == 0 && std::chrono::steady_clock::now() - start >= limit) {
      return false;
    }
  }
}

void CSemaphore::Signal() { Signal(1); }

void CSemaphore::Signal(unsigned long count) {
  if (count == 0) {
    return;
  }
  // seq_cst on both sides: either this sees the sleeper registered, or the
  // sleeper's check (after registering) sees the new count.
  m_count.fetch_add(count, std::memory_order_seq_cst);
  if (m_sleepers.load(std::memory_order_seq_cst) == 0) {
    return;
  }
  {
    // Taking the mutex orders this wake after a sleeper's last check.
    std::lock_guard<std::mutex> guard(m_mutex);
  }
  if (count == 1) {
    m_cond.notify_one();
  } else {
    m_cond.notify_all();
  }
}

void CSemaphore::WakeAll() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_cond.notify_all();
}

bool CSemaphore::WaitUntil(bool timed, unsigned long milliseconds) {
  INTERNAL::ThreadState* thread = INTERNAL::ThreadState::Current();
  if (thread != nullptr && thread->cancelled.load()) {
    return false;
  }
  if (TryWait()) {
    return true;
  }
  if (timed && milliseconds == 0) {
    return false;
  }
  bool const spun = m_spinPaysOff.load(std::memory_order_relaxed);
  if (spun) {
    if (Spin(thread)) {
      return true;
    }
  }
  auto const sleepStart = std::chrono::steady_clock::now();
  if (thread != nullptr && !thread->BeginWait(this)) {
    return false;
  }
  bool acquired = false;
  {
    std::unique_lock<std::mutex> guard(m_mutex);
    m_sleepers.fetch_add(1, std::memory_order_seq_cst);
    auto ready = [&] {
      if (thread != nullptr && thread->cancelled.load()) {
        return true;
      }
      // A seq_cst read after registering as a sleeper (see Signal).
      acquired = m_count.load(std::memory_order_seq_cst) > 0 && TryWait();
      return acquired;
    };
    if (timed) {
      m_cond.wait_for(guard, std::chrono::milliseconds(milliseconds), ready);
    } else {
      m_cond.wait(guard, ready);
    }
    m_sleepers.fetch_sub(1, std::memory_order_seq_cst);
    if (!acquired && m_count.load() > 0) {
      // Cancelled or timed out with a count left: a wake meant for another
      // waiter may have come here, so pass it on.
      m_cond.notify_one();
    }
  }
  if (thread != nullptr) {
    thread->EndWait();
  }
  if (acquired) {
    if (spun) {
      m_spinPaysOff.store(false, std::memory_order_relaxed); // the spin was wasted
    } else if (std::chrono::steady_clock::now() - sleepStart < std::chrono::microseconds(SPIN_US)) {
      m_spinPaysOff.store(true, std::memory_order_relaxed); // a spin would have caught it
    }
  }
  return acquired;
}

} // namespace Tz
