/*
 * Runs Tz::CThread on real threads and checks when its body is called, under which system name,
 * and how Run, Pause, Cancel and destruction start and stop the calls. Most tests hand the thread
 * Body::Step as a functor, then poll Body's atomics from the test's own thread. An event that must
 * happen is awaited with WaitFor and a limit; one that must not happen gets a short fixed sleep,
 * after which the count is compared. Each Body is declared before its thread, so the thread is
 * destroyed first and cannot call into a dead object.
 */
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "Tz/CSemaphore.h"
#include "Tz/CThread.h"
#include "Tz/Time.h"

namespace {

using namespace std::chrono_literals;

// A body whose behaviour each test sets; counts its calls.
struct Body {
  std::atomic<int> calls{0};
  // What Step returns. False ends the calls until the next Run().
  std::atomic<bool> again{true};
  // True from the start of Step until just before it returns, so a test can tell a call in
  // progress from a finished one.
  std::atomic<bool> inside{false};
  Tz::CSemaphore* blockOn = nullptr;
  // Not atomic: written in the first call only, and read by the tests after Cancel() has returned.
  std::string threadName;

  bool Step() {
    inside = true;
    ++calls;
    if (calls == 1) {
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof(name));
      threadName = name;
    }
    if (blockOn != nullptr) {
      // Blocks until the test signals or the thread is cancelled. In both cases Step goes on and
      // clears inside.
      blockOn->Wait();
    } else {
      std::this_thread::sleep_for(1ms);
    }
    inside = false;
    return again;
  }

  Tz::CFunctor<bool()> Functor() { return Tz::MakeMemberFunctor<&Body::Step>(this); }
};

// Polls about once a millisecond. The predicate is tried before the clock, so a condition that
// already holds succeeds without a sleep; false means the limit passed first.
template <typename Predicate> bool WaitFor(Predicate predicate, std::chrono::milliseconds limit = 5000ms) {
  auto const end = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(CThread, IdleUntilRunThenCallsBodyRepeatedlyUnderItsName) {
  Body body;
  Tz::CThread thread(body.Functor(), "ORU-TestThread", Tz::CThread::GetPriority(), Tz::CThread::GetPolicy());
  // Time for a thread that wrongly started on construction to show itself by a call.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(body.calls, 0);
  thread.Run();
  ASSERT_TRUE(WaitFor([&] { return body.calls >= 3; }));
  thread.Cancel();
  EXPECT_EQ(body.threadName, "ORU-TestThread");
  EXPECT_EQ(thread.GetName(), "ORU-TestThread");
}

TEST(CThread, LongNamesAreCutForTheSystemButKeptWhole) {
  Body body;
  Tz::CThread thread(body.Functor(), "ORU-FfmpegMemRead", 0, 0);
  thread.Run();
  ASSERT_TRUE(WaitFor([&] { return body.calls >= 1; }));
  thread.Cancel();
  // Linux keeps 15 characters of a thread name plus the terminator, so the 17 characters given
  // lose their last two, "ad". GetName() below still returns all 17.
  EXPECT_EQ(body.threadName, "ORU-FfmpegMemRe");
  EXPECT_EQ(thread.GetName(), "ORU-FfmpegMemRead");
}

TEST(CThread, BodyReturningFalseStopsTheCallsUntilTheNextRun) {
  Body body;
  body.again = false;
  Tz::CThread thread(body.Functor(), "ORU-Test", 0, 0);
  thread.Run();
  ASSERT_TRUE(WaitFor([&] { return body.calls == 1; }));
  // A body call takes about 1 ms, so a thread that ignored the false would make several more calls
  // in this time.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(body.calls, 1);
  thread.Run();
  ASSERT_TRUE(WaitFor([&] { return body.calls == 2; }));
}

// A Run() made while the body is running, which then returns false, is not
// lost: the body is called again.
TEST(CThread, ARunDuringABodyThatReturnsFalseCallsItAgain) {
  Body body;
  body.again = false;
  // Starts at 0, so each call of Step waits for a Signal() of its own.
  Tz::CSemaphore hold(0);
  body.blockOn = &hold;
  Tz::CThread thread(body.Functor(), "ORU-Test", 0, 0);
  thread.Run();
  ASSERT_TRUE(WaitFor([&] { return body.inside.load(); }));
  thread.Run(); // the body has not returned yet
  hold.Signal();
  ASSERT_TRUE(WaitFor([&] { return body.calls == 2; }, 2000ms)) << body.calls;
  // Releases the second call, which also returns false. The one Run() made during the first call
  // is used up by then, so no third call may follow.
  hold.Signal();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(body.calls, 2);
  thread.Cancel();
}

TEST(CThread, PauseStopsTheCalls) {
  Body body;
  Tz::CThread thread(body.Functor(), "ORU-Test", 0, 0);
  thread.Run();
  ASSERT_TRUE(WaitFor([&] { return body.calls >= 2; }));
  thread.Pause();
  std::this_thread::sleep_for(20ms); // let a call in progress end
  int const paused = body.calls;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(body.calls, paused);
  thread.Run();
  ASSERT_TRUE(WaitFor([&] { return body.calls > paused; }));
}

TEST(CThread, CancelEndsABodyBlockedInASemaphoreWaitAndReturnsAfterIt) {
  Tz::CSemaphore never(0);
  Body body;
  body.blockOn = &never;
  auto thread = std::make_unique<Tz::CThread>(body.Functor(), "ORU-Test", 0, 0);
  thread->Run();
  ASSERT_TRUE(WaitFor([&] { return body.inside.load(); }));
  // inside is set before Step reaches Wait(); the pause gives the thread time to be really blocked
  // there.
  std::this_thread::sleep_for(10ms);
  uint64_t const start = Tz::Time::GetTicks1M();
  thread->Cancel();
  // Step clears inside after Wait(), so false here shows that the wait returned and the body ran
  // to its end before Cancel() came back.
  EXPECT_FALSE(body.inside);
  EXPECT_EQ(body.calls, 1);
  EXPECT_LT(Tz::Time::GetTicks1M() - start, 1000000u);
  thread.reset(); // the destructor cancels again without blocking
}

TEST(CThread, CancelWithoutRunAndDestructionOfARunningThread) {
  Body idle;
  { Tz::CThread thread(idle.Functor(), "ORU-Idle", 0, 0); }
  EXPECT_EQ(idle.calls, 0);

  Body busy;
  {
    Tz::CThread thread(busy.Functor(), "ORU-Busy", 0, 0);
    thread.Run();
    std::this_thread::sleep_for(5ms);
  }
  // The destructor has run at the end of the block above, so this count must be final although
  // Cancel() was not called.
  int const calls = busy.calls;
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(busy.calls, calls);
}

TEST(CThread, SleepReturnsEarlyOnceTheThreadIsCancelled) {
  std::atomic<bool> started{false};
  std::atomic<uint64_t> slept{0};
  auto body = Tz::CFunctor<bool()>::FromCallable([&] {
    // Set before the sleep begins, so the cancel may arrive just before Sleep or during it; the
    // time slept must be short in both cases.
    started = true;
    uint64_t const start = Tz::Time::GetTicks1M();
    Tz::CThread::Sleep(60000);
    slept = Tz::Time::GetTicks1M() - start;
    return true;
  });
  Tz::CThread thread(body, "ORU-Sleeper", 0, 0);
  thread.Run();
  ASSERT_TRUE(WaitFor([&] { return started.load(); }));
  thread.Cancel();
  EXPECT_LT(slept.load(), 5000000u);
}

TEST(CThread, ABodyMayCancelItsOwnThread) {
  // Declared before the functor, which captures it by reference, and filled before Run(), so the
  // body finds a valid pointer.
  std::unique_ptr<Tz::CThread> thread;
  std::atomic<int> calls{0};
  auto body = Tz::CFunctor<bool()>::FromCallable([&] {
    ++calls;
    // Made on the thread being cancelled, so it has to return without waiting for the body to end.
    // The true returned afterwards must not lead to another call.
    thread->Cancel();
    return true;
  });
  thread = std::make_unique<Tz::CThread>(body, "ORU-Self", 0, 0);
  thread->Run();
  ASSERT_TRUE(WaitFor([&] { return thread->IsCancelled(); }));
  thread.reset();
  EXPECT_EQ(calls, 1);
}

TEST(CThread, PriorityAndPolicyAreThoseOfTheCallingThread) {
  int policy = -1;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &policy, &param);
  EXPECT_EQ(Tz::CThread::GetPolicy(), policy);
  EXPECT_EQ(Tz::CThread::GetPriority(), param.sched_priority);
}

} // namespace
