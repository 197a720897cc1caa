#include <atomic>
#include <thread>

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

} // namespace
