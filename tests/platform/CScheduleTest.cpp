/*
 * Checks that a schedule runs events by due time, and what cancelling or destroying does to events
 * that are waiting or running. The events run beside the test thread, so results pass through a
 * mutex or atomics.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "Tz/CSchedule.h"
#include "Tz/Time.h"

namespace {

using namespace std::chrono_literals;

TEST(CSchedule, RunsEventsInTimeOrderAndCancelWithdrawsAPendingOne) {
  Tz::CSchedule schedule;
  std::mutex lock;
  std::vector<int> ran;
  auto record = [&](int id) {
    // `id` is captured by value because record() has returned long before the event runs.
    return Tz::CFunctor<void()>::FromCallable([&, id] {
      std::lock_guard<std::mutex> guard(lock);
      ran.push_back(id);
    });
  };
  // Scheduled out of order on purpose. The handles of these two are dropped, and the events must
  // run all the same.
  schedule.Schedule(record(2), 40);
  schedule.Schedule(record(1), 10);
  Tz::CSchedule::CEvent withdrawn = schedule.Schedule(record(3), 60);
  EXPECT_TRUE(withdrawn.Cancel());
  // Nothing is left to withdraw the second time, so the answer changes to false.
  EXPECT_FALSE(withdrawn.Cancel());
  std::this_thread::sleep_for(150ms);
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(CSchedule, CancelDuringTheEventWaitsForItsEnd) {
  Tz::CSchedule schedule;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  Tz::CSchedule::CEvent event = schedule.Schedule(Tz::CFunctor<void()>::FromCallable([&] {
                                                    started = true;
                                                    std::this_thread::sleep_for(50ms);
                                                    finished = true;
                                                  }),
                                                  0);
  // Cancelling before the event has begun would withdraw it and miss the case under test.
  while (!started) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(event.Cancel());
  EXPECT_TRUE(finished);
}

TEST(CSchedule, DestructionDropsEventsNotYetDue) {
  std::atomic<int> runs{0};
  {
    Tz::CSchedule schedule;
    schedule.Schedule(Tz::CFunctor<void()>::FromCallable([&] { ++runs; }), 60000);
  }
  EXPECT_EQ(runs, 0);
}

} // namespace
