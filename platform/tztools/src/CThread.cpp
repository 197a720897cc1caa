/*
 * Calls a bool-returning functor again and again on a detached pthread until it is paused or
 * cancelled. The constructor creates the thread, Main sleeps until Run sets `running`, and then
 * repeats the body for as long as it returns true. Owner and thread both hold the ThreadState
 * through a shared_ptr, so it outlives whichever of them goes first. A detached thread cannot be
 * joined, so Cancel waits for `finished` instead.
 */
#include "Tz/CThread.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "ThreadState.h"
#include "Tz/MyPrintf.h"

namespace Tz {

namespace {

// Passed to the new thread as a raw pointer: Main takes ownership, or the constructor deletes it
// when no thread could be created.
struct StartArgs {
  std::shared_ptr<INTERNAL::ThreadState> state;
  CFunctor<bool()> body;
  std::string name;
};

} // namespace

CThread::CThread(CFunctor<bool()> const& body, std::string const& name, int priority, int policy)
    : m_name(name), m_state(std::make_shared<INTERNAL::ThreadState>()) {
  auto* args = new StartArgs{m_state, body, name};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  bool explicitSched = false;
  // With any other policy `priority` is not used and the attributes keep their scheduling
  // defaults.
  if (policy == SCHED_FIFO || policy == SCHED_RR) {
    sched_param param{};
    param.sched_priority = priority;
    explicitSched = pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED) == 0 &&
                    pthread_attr_setschedpolicy(&attr, policy) == 0 && pthread_attr_setschedparam(&attr, &param) == 0;
  }
  pthread_t thread;
  int result = pthread_create(&thread, &attr, &CThread::Main, args);
  if (result != 0 && explicitSched) {
    // Not allowed to use that policy here: inherit the creator's.
    pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
    result = pthread_create(&thread, &attr, &CThread::Main, args);
  }
  pthread_attr_destroy(&attr);
  if (result != 0) {
    MyPrintf("CThread:: Unable to create thread %s: %s", name.c_str(), strerror(result));
    delete args;
    // No thread exists to report its end, so it is reported here; otherwise Cancel, and with it
    // the destructor, would wait forever.
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->finished = true;
  }
}

CThread::~CThread() { Cancel(); }

void* CThread::Main(void* arg) {
  std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(arg));
  INTERNAL::ThreadState& state = *args->state;
  // Linux accepts at most 16 bytes including the terminator and rejects longer names, hence the
  // cut to 15.
  pthread_setname_np(pthread_self(), args->name.substr(0, 15).c_str());
  INTERNAL::ThreadState::SetCurrent(&state);
  std::unique_lock<std::mutex> guard(state.lock);
  while (!state.cancelled.load()) {
    if (!state.running) {
      state.wake.wait(guard, [&] { return state.running || state.cancelled.load(); });
      continue;
    }
    state.inBody = true;
    // Taken under the lock to notice a Run during the body. If `runs` is 3 here, Run makes it 4
    // and the body then returns false, the counts differ and `running` stays true, so the body is
    // called again.
    unsigned long const runsBefore = state.runs;
    guard.unlock();
    // Called again without taking the lock for as long as the body asks for
    // it and nobody pauses or cancels the thread.
    bool again = true;
    do {
      again = args->body();
    } while (again && state.running.load(std::memory_order_relaxed) &&
             !state.cancelled.load(std::memory_order_relaxed));
    guard.lock();
    state.inBody = false;
    // A Run() made while the body was running wins over its "stop".
    if (!again && state.runs == runsBefore) {
      state.running = false;
    }
    state.wake.notify_all();
  }
  INTERNAL::ThreadState::SetCurrent(nullptr);
  // Release the body (and whatever it holds) before reporting the end.
  guard.unlock();
  args->body = CFunctor<bool()>();
  guard.lock();
  state.finished = true;
  state.wake.notify_all();
  return nullptr;
}

void CThread::Run() {
  std::lock_guard<std::mutex> guard(m_state->lock);
  m_state->running = true;
  ++m_state->runs;
  m_state->wake.notify_all();
}

// Does not wait: a body call already under way completes first.
void CThread::Pause() {
  std::lock_guard<std::mutex> guard(m_state->lock);
  m_state->running = false;
}

void CThread::Cancel() {
  m_state->cancelled.store(true);
  m_state->WakeWaiter();
  if (INTERNAL::ThreadState::Current() == m_state.get()) {
    return; // cancelled from its own body: it ends when the body returns
  }
  std::unique_lock<std::mutex> guard(m_state->lock);
  // Main drops the body before it sets `finished`, so after this wait whatever the functor held
  // has been released.
  m_state->wake.wait(guard, [&] { return m_state->finished; });
}

bool CThread::IsCancelled() const { return m_state->cancelled.load(); }

bool CThread::IsCurrentCancelled() {
  INTERNAL::ThreadState* state = INTERNAL::ThreadState::Current();
  return state != nullptr && state->cancelled.load();
}

void CThread::Sleep(unsigned long milliseconds) {
  INTERNAL::ThreadState* state = INTERNAL::ThreadState::Current();
  if (state == nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return;
  }
  // On a CThread the sleep uses the state's condition variable, so cancellation can cut it short;
  // the wake-up from Run does not, because the predicate tests `cancelled` alone.
  std::unique_lock<std::mutex> guard(state->lock);
  state->wake.wait_for(guard, std::chrono::milliseconds(milliseconds), [&] { return state->cancelled.load(); });
}

int CThread::GetPriority() {
  int policy = 0;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &policy, &param);
  return param.sched_priority;
}

int CThread::GetPolicy() {
  int policy = 0;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &policy, &param);
  return policy;
}

} // namespace Tz
