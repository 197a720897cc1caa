#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Tz/CMessageQueue.h"
#include "Tz/CThread.h"
#include "Tz/Time.h"

namespace {

TEST(CMessageQueue, AFullQueueRefusesAPutAfterItsTimeLimit) {
  Tz::CMessageQueue<int> queue(2);
  EXPECT_TRUE(queue.Put(1, 2000));
  EXPECT_TRUE(queue.Put(2, 2000));
  uint64_t const start = Tz::Time::GetTicks1M();
  EXPECT_FALSE(queue.Put(3, 2000));
  uint64_t const elapsed = Tz::Time::GetTicks1M() - start;
  EXPECT_GE(elapsed, 2000000u);
  EXPECT_LT(elapsed, 3000000u);
  int item = 0;
  ASSERT_TRUE(queue.Get(item));
  EXPECT_EQ(item, 1);
  EXPECT_TRUE(queue.Put(3, 0));
  EXPECT_EQ(queue.Count(), 2u);
}

TEST(CMessageQueue, ItemsKeepTheirOrderAcrossTheWrapOfTheRing) {
  Tz::CMessageQueue<int> queue(3);
  int next = 0;
  int expected = 0;
  for (int round = 0; round < 10; ++round) {
    ASSERT_TRUE(queue.Put(next++, 0));
    ASSERT_TRUE(queue.Put(next++, 0));
    int item = -1;
    ASSERT_TRUE(queue.TryGet(item));
    EXPECT_EQ(item, expected++);
    ASSERT_TRUE(queue.TryGet(item));
    EXPECT_EQ(item, expected++);
  }
  int item = -1;
  EXPECT_FALSE(queue.TryGet(item));
}

TEST(CMessageQueue, AFailedPutLeavesAMovableItemWithTheCaller) {
  Tz::CMessageQueue<std::unique_ptr<int>> queue(1);
  ASSERT_TRUE(queue.Put(std::make_unique<int>(1), 0));
  auto kept = std::make_unique<int>(2);
  EXPECT_FALSE(queue.Put(std::move(kept), 10));
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(*kept, 2);
}

TEST(CMessageQueue, PointerQueuesHandWhatIsLeftToTheirReleaseAction) {
  Tz::CMessageQueue<int*> queue(4);
  queue.Put(new int(1), 0);
  queue.Put(new int(2), 0);
  int released = 0;
  queue.Clear([&](int* item) {
    ++released;
    delete item;
  });
  EXPECT_EQ(released, 2);
  EXPECT_EQ(queue.Count(), 0u);
}

TEST(CMessageQueue, OneConsumerThreadGetsEverythingInOrder) {
  Tz::CMessageQueue<int> queue(8);
  std::vector<int> received;
  auto body = Tz::CFunctor<bool()>::FromCallable([&] {
    int item = 0;
    if (queue.Get(item)) {
      received.push_back(item);
    }
    return true;
  });
  {
    Tz::CThread consumer(body, "ORU-Consumer", 0, 0);
    consumer.Run();
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(queue.Put(i, 2000));
    }
    while (queue.Count() != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Cancel wakes the consumer out of its wait for a next item.
  }
  ASSERT_EQ(received.size(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(received[static_cast<size_t>(i)], i);
  }
}

// Voluntary context switches of the calling thread so far.
long ThreadSleeps() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

// A queue filled to capacity, then one item taken: the freed slot is kept
// back from the producers (the queue is above its low-water mark).
void FillAndTakeOne(Tz::CMessageQueue<int>& queue) {
  for (uint32_t i = 0; i < queue.GetCapacity(); ++i) {
    ASSERT_TRUE(queue.Put(static_cast<int>(i), 0));
  }
  int item = -1;
  ASSERT_TRUE(queue.Get(item));
  EXPECT_EQ(item, 0);
}

// The consumer does not wake a blocked producer for every slot it frees, but
// a freed slot never stays out of a producer's reach: neither a put with a
// short limit nor one without a limit is left waiting while the consumer is
// busy elsewhere.
TEST(CMessageQueue, AFreedSlotReachesAWaitingProducerWhileTheConsumerIsBusy) {
  struct Case {
    char const* what;
    long timeoutMs;
    bool startBeforeTake; // the producer is already asleep when the slot is freed
  };
  for (Case const& c : {Case{"no wait", 0, false}, Case{"1 ms limit", 1, false}, Case{"2000 ms limit", 2000, false},
                        Case{"asleep, 2000 ms limit", 2000, true}, Case{"asleep, no limit", -1, true}}) {
    Tz::CMessageQueue<int> queue(8);
    for (uint32_t i = 0; i < queue.GetCapacity(); ++i) {
      ASSERT_TRUE(queue.Put(static_cast<int>(i), 0));
    }
    std::atomic<bool> done{false};
    std::atomic<bool> queued{false};
    std::unique_ptr<std::thread> producer;
    auto put = [&] {
      queued = queue.Put(100, c.timeoutMs);
      done = true;
    };
    if (c.startBeforeTake) {
      producer = std::make_unique<std::thread>(put);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_FALSE(done) << c.what;
    }
    uint64_t const start = Tz::Time::GetTicks1M();
    int item = -1;
    ASSERT_TRUE(queue.Get(item));
    if (!c.startBeforeTake) {
      producer = std::make_unique<std::thread>(put);
    }
    // The consumer takes nothing more until the producer is through.
    while (!done && Tz::Time::GetTicks1M() - start < 1000000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    uint64_t const waited = Tz::Time::GetTicks1M() - start;
    producer->join();
    EXPECT_TRUE(queued) << c.what;
    EXPECT_LT(waited, 500000u) << c.what;
    EXPECT_EQ(queue.Count(), 8u) << c.what;
    for (int expected : {1, 2, 3, 4, 5, 6, 7, 100}) {
      ASSERT_TRUE(queue.TryGet(item)) << c.what;
      EXPECT_EQ(item, expected) << c.what;
    }
  }
}

TEST(CMessageQueue, AFullQueueStillRefusesAPutWhenNoSlotWasFreed) {
  Tz::CMessageQueue<int> queue(8);
  FillAndTakeOne(queue);
  ASSERT_TRUE(queue.Put(8, 0)); // the kept slot
  EXPECT_FALSE(queue.Put(9, 0));
  uint64_t const start = Tz::Time::GetTicks1M();
  EXPECT_FALSE(queue.Put(9, 50));
  EXPECT_GE(Tz::Time::GetTicks1M() - start, 50000u);
  EXPECT_EQ(queue.Count(), 8u);
}

// A producer faster than its consumer, through a full queue: with a wake
// per freed slot the producer would sleep once per item.
TEST(CMessageQueue, AProducerOnAFullQueueIsNotWokenForEveryItem) {
  constexpr int ITEMS = 600;
  Tz::CMessageQueue<int> queue(64);
  std::atomic<int> received{0};
  std::atomic<bool> ordered{true};
  std::thread consumer([&] {
    for (int expected = 0; expected < ITEMS; ++expected) {
      int item = -1;
      if (!queue.Get(item)) {
        ordered = false;
        return;
      }
      if (item != expected) {
        ordered = false;
      }
      ++received;
      // Work per item, longer than a wait spins before it sleeps, so that
      // the producer keeps the queue full and has to sleep.
      uint64_t const until = Tz::Time::GetTicks1M() + 100;
      while (Tz::Time::GetTicks1M() < until) {
      }
    }
  });
  long const sleeps = ThreadSleeps();
  for (int i = 0; i < ITEMS; ++i) {
    ASSERT_TRUE(queue.Put(i, 2000));
  }
  long const producerSleeps = ThreadSleeps() - sleeps;
  consumer.join();
  EXPECT_EQ(received, ITEMS);
  EXPECT_TRUE(ordered);
  EXPECT_LT(producerSleeps, ITEMS / 8);
}

// Several producers, with and without time limits, and one consumer thread
// through a queue of two slots: nothing is lost, doubled or reordered per
// producer, and no put fails although the consumer keeps taking.
TEST(CMessageQueue, ManyProducersThroughASmallQueueLoseNoItemAndNoWake) {
  constexpr int PRODUCERS = 4;
  constexpr int PER_PRODUCER = 3000;
  Tz::CMessageQueue<int> queue(2);
  std::vector<int> next(PRODUCERS, 0);
  std::atomic<int> received{0};
  std::atomic<bool> ordered{true};
  auto body = Tz::CFunctor<bool()>::FromCallable([&] {
    int item = 0;
    if (queue.Get(item)) {
      int const producer = item / PER_PRODUCER;
      if (item % PER_PRODUCER != next[static_cast<size_t>(producer)]++) {
        ordered = false;
      }
      ++received;
    }
    return true;
  });
  std::atomic<int> failed{0};
  {
    Tz::CThread consumer(body, "ORU-Consumer", 0, 0);
    consumer.Run();
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < PER_PRODUCER; ++i) {
          long const limit = p % 2 == 0 ? Tz::CMessageQueue<int>::WAIT_FOREVER : 2000;
          if (!queue.Put(p * PER_PRODUCER + i, limit)) {
            ++failed;
          }
        }
      });
    }
    for (auto& producer : producers) {
      producer.join();
    }
    uint64_t const start = Tz::Time::GetTicks1M();
    while (received != PRODUCERS * PER_PRODUCER && Tz::Time::GetTicks1M() - start < 5000000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(received, PRODUCERS * PER_PRODUCER);
  EXPECT_TRUE(ordered);
}

// A producer thread cancelled while it waits on a full queue leaves its put
// at once, whether it is in its first short wait or in the long one, and
// queues nothing.
TEST(CMessageQueue, ACancelledProducerLeavesItsWaitWithoutQueueing) {
  for (int sleepMs : {0, 30}) {
    Tz::CMessageQueue<int> queue(2);
    ASSERT_TRUE(queue.Put(1, 0));
    ASSERT_TRUE(queue.Put(2, 0));
    std::atomic<int> puts{0};
    std::atomic<bool> refused{false};
    auto body = Tz::CFunctor<bool()>::FromCallable([&] {
      ++puts;
      refused = !queue.Put(3);
      return false;
    });
    Tz::CThread producer(body, "ORU-Producer", 0, 0);
    producer.Run();
    while (puts == 0) {
      std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    uint64_t const start = Tz::Time::GetTicks1M();
    producer.Cancel();
    EXPECT_LT(Tz::Time::GetTicks1M() - start, 500000u) << sleepMs;
    EXPECT_TRUE(refused) << sleepMs;
    EXPECT_EQ(queue.Count(), 2u) << sleepMs;
  }
}

} // namespace
