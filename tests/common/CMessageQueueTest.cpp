#include <thread>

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

} // namespace
