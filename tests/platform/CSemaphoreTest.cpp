#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Tz/CSemaphore.h"
#include "Tz/Time.h"

namespace {

TEST(CSemaphore, CountsSignalsAndWaits) {
  Tz::CSemaphore semaphore(2);
  EXPECT_TRUE(semaphore.TryWait());
  EXPECT_TRUE(semaphore.Wait());
  EXPECT_FALSE(semaphore.TryWait());
  semaphore.Signal();
  EXPECT_TRUE(semaphore.Wait(0));
  EXPECT_FALSE(semaphore.Wait(0));
}

TEST(CSemaphore, TimedWaitGivesUpAfterItsLimit) {
  Tz::CSemaphore semaphore(0);
  uint64_t const start = Tz::Time::GetTicks1M();
  EXPECT_FALSE(semaphore.Wait(100));
  uint64_t const elapsed = Tz::Time::GetTicks1M() - start;
  EXPECT_GE(elapsed, 100000u);
  EXPECT_LT(elapsed, 2000000u);
}

TEST(CSemaphore, SignalFromAnotherThreadWakesEveryKindOfWait) {
  for (int kind = 0; kind < 2; ++kind) {
    Tz::CSemaphore semaphore(0);
    std::atomic<bool> woke{false};
    std::thread waiter([&] { woke = kind == 0 ? semaphore.Wait() : semaphore.Wait(10000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(woke);
    semaphore.Signal();
    waiter.join();
    EXPECT_TRUE(woke) << "kind " << kind;
  }
}

TEST(CSemaphore, ManyProducersAndConsumersLoseNoCount) {
  Tz::CSemaphore semaphore(0);
  constexpr int PER_THREAD = 2000;
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < PER_THREAD; ++n) {
        semaphore.Signal();
      }
    });
    threads.emplace_back([&] {
      for (int n = 0; n < PER_THREAD; ++n) {
        if (semaphore.Wait()) {
          ++taken;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(taken, 4 * PER_THREAD);
  EXPECT_FALSE(semaphore.TryWait());
}

// Signal(n) hands out n counts at once: as many sleeping waiters wake, and
// the others sleep on until a later signal.
TEST(CSemaphore, ASignalOfSeveralCountsWakesAsManySleepers) {
  struct Case {
    int sleepers;
    unsigned long count;
  };
  for (Case const& c : {Case{1, 1}, Case{3, 3}, Case{3, 2}, Case{2, 5}}) {
    Tz::CSemaphore semaphore(0);
    std::atomic<int> woke{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < c.sleepers; ++i) {
      waiters.emplace_back([&] {
        if (semaphore.Wait(5000)) {
          ++woke;
        }
      });
    }
    // Long enough for every waiter to be asleep, not merely looking.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    semaphore.Signal(c.count);
    int const expected = std::min<int>(c.sleepers, static_cast<int>(c.count));
    uint64_t const start = Tz::Time::GetTicks1M();
    while (woke < expected && Tz::Time::GetTicks1M() - start < 2000000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(woke, expected) << c.sleepers << " sleepers, " << c.count;
    semaphore.Signal(static_cast<unsigned long>(c.sleepers - expected));
    for (auto& waiter : waiters) {
      waiter.join();
    }
    EXPECT_EQ(woke, c.sleepers);
    // What nobody took is still there.
    unsigned long left = 0;
    while (semaphore.TryWait()) {
      ++left;
    }
    EXPECT_EQ(left, c.count > static_cast<unsigned long>(c.sleepers) ? c.count - c.sleepers : 0) << c.count;
  }
}

// At a live rate (a count every few milliseconds) a waiter must not spin
// before each sleep: that holds a processor, often the signalling thread's
// own, for nothing. Once a spin has found nothing, waits sleep at once.
TEST(CSemaphore, WaitsAtALiveRateSleepWithoutSpinningEachTime) {
  constexpr int WAITS = 40;
  Tz::CSemaphore semaphore;
  std::atomic<bool> waiting{false};
  double cpuMicroseconds = 0;
  std::thread consumer([&] {
    timespec start{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    for (int i = 0; i < WAITS; ++i) {
      waiting = true;
      ASSERT_TRUE(semaphore.Wait(5000));
    }
    timespec end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    cpuMicroseconds =
        static_cast<double>(end.tv_sec - start.tv_sec) * 1e6 + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e3;
  });
  for (int i = 0; i < WAITS; ++i) {
    while (!waiting.exchange(false)) {
      std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    semaphore.Signal();
  }
  consumer.join();
  // Spinning before every sleep costs WAITS * SPIN_US (60 us) of processor
  // time on top of the wake-ups; sleeping at once costs the wake-ups alone
  // (under 30 us each even with a thread sanitizer).
  EXPECT_LT(cpuMicroseconds, WAITS * 60 * 0.75);
}

} // namespace
