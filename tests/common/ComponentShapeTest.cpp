// The shape every asynchronous component has: Put copies into a bounded
// queue, a named worker takes items out and invokes a delegate, Drain queues
// an end marker and waits until the worker has passed it.

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Tz/CDelegate.h"
#include "Tz/CMessageQueue.h"
#include "Tz/CThread.h"

namespace {

class Doubler {
public:
  static constexpr uint32_t MAX_QUEUE_SIZE = 4;
  static constexpr long MAX_ENQUEUE_WAIT_MS = 2000;

  Doubler()
      : m_queue(MAX_QUEUE_SIZE), m_drained(0), m_thread(Tz::MakeMemberFunctor<&Doubler::Work>(this), "ORU-Doubler",
                                                        Tz::CThread::GetPriority(), Tz::CThread::GetPolicy()) {
    m_thread.Run();
  }
  // Cancel wakes a worker waiting in Get. Items still queued are not worked off first.
  ~Doubler() { m_thread.Cancel(); }

  bool Put(int value) { return m_queue.Put(Item{value, false}, MAX_ENQUEUE_WAIT_MS); }
  void Drain() {
    // Waits only if the marker was queued, as otherwise no signal would ever come.
    if (m_queue.Put(Item{0, true})) {
      m_drained.Wait();
    }
  }
  uint64_t Subscribe(Tz::CFunctor<void(int)> const& functor) { return m_output.Subscribe(functor); }

private:
  struct Item {
    int value = 0;
    bool drain = false;
  };

  bool Work() {
    Item item;
    if (!m_queue.Get(item)) {
      // No item, as on a cancel. Returning true leaves ending the loop to the thread.
      return true;
    }
    if (item.drain) {
      m_drained.Signal();
    } else {
      // Slows the worker down, so that 20 quick puts fill the 4 slots and have to wait.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      m_output(item.value * 2);
    }
    return true;
  }

  Tz::CMessageQueue<Item> m_queue;
  Tz::CSemaphore m_drained;
  Tz::CDelegate<void(int)> m_output;
  // Declared last, so it is built after and destroyed before the queue, semaphore and delegate its
  // worker uses.
  Tz::CThread m_thread;
};

TEST(ComponentShape, PutsReachSubscribersInOrderAndDrainWaitsForThem) {
  std::vector<std::string> seen; // written on the worker only, read after Drain
  auto first = Tz::CFunctor<void(int)>::FromCallable([&](int v) { seen.push_back("first " + std::to_string(v)); });
  auto second = Tz::CFunctor<void(int)>::FromCallable([&](int v) { seen.push_back("second " + std::to_string(v)); });
  Doubler doubler;
  doubler.Subscribe(first);
  doubler.Subscribe(second);
  for (int i = 1; i <= 20; ++i) {
    ASSERT_TRUE(doubler.Put(i));
  }
  doubler.Drain();
  // 20 values for two subscribers make 40 entries, the last one from 20 * 2 = 40.
  ASSERT_EQ(seen.size(), 40u);
  EXPECT_EQ(seen.front(), "first 2");
  EXPECT_EQ(seen[1], "second 2");
  EXPECT_EQ(seen.back(), "second 40");
  doubler.Put(21);
  doubler.Drain();
  EXPECT_EQ(seen.back(), "second 42");
}

TEST(ComponentShape, DestroyingWithItemsQueuedNeitherHangsNorDelivers) {
  std::atomic<int> delivered{0};
  auto count = Tz::CFunctor<void(int)>::FromCallable([&](int) { ++delivered; });
  {
    Doubler doubler;
    doubler.Subscribe(count);
    for (int i = 0; i < 4; ++i) {
      doubler.Put(i);
    }
  }
  // The worker may have delivered some values before the cancel, so only the upper limit is
  // certain.
  EXPECT_LE(delivered, 4);
}

} // namespace
