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
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_count == 0) {
    return false;
  }
  --m_count;
  return true;
}

void CSemaphore::Signal() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_count;
  }
  m_cond.notify_one();
}

void CSemaphore::WakeAll() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_cond.notify_all();
}

bool CSemaphore::WaitUntil(bool timed, unsigned long milliseconds) {
  INTERNAL::ThreadState* thread = INTERNAL::ThreadState::Current();
  if (thread != nullptr && !thread->BeginWait(this)) {
    return false;
  }
  bool acquired = false;
  {
    std::unique_lock<std::mutex> guard(m_mutex);
    auto ready = [&] { return m_count > 0 || (thread != nullptr && thread->cancelled.load()); };
    if (timed) {
      m_cond.wait_for(guard, std::chrono::milliseconds(milliseconds), ready);
    } else {
      m_cond.wait(guard, ready);
    }
    bool const cancelled = thread != nullptr && thread->cancelled.load();
    if (m_count > 0 && !cancelled) {
      --m_count;
      acquired = true;
    } else if (m_count > 0) {
      // Leave the count to other waiters.
      m_cond.notify_one();
    }
  }
  if (thread != nullptr) {
    thread->EndWait();
  }
  return acquired;
}

} // namespace Tz
