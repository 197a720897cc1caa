/*
 * Submits jobs to Oru::SharedThreadPool and checks through the returned futures that they ran,
 * that two can run at once, and that an empty job needs no waiting. The jobs capture locals by
 * reference, so the futures are waited on before the results are read.
 */
#include "Oru/SharedThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(SharedThreadPool, RunsEachJobOnceAndItsFutureBecomesReady) {
  std::atomic<int> runs{0};
  std::vector<std::future<void>> futures;
  for (int i = 0; i < 100; ++i) {
    std::function<void()> job = [&] { ++runs; };
    futures.push_back(Oru::SharedThreadPool::SubmitJob(job));
  }
  for (auto& future : futures) {
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  }
  EXPECT_EQ(runs.load(), 100);
}

// Two jobs that each wait for the other only finish when they run at once.
TEST(SharedThreadPool, RunsAtLeastTwoJobsInParallel) {
  EXPECT_GE(Oru::SharedThreadPool::GetThreadCount(), 2u);
  std::promise<void> firstStarted;
  std::promise<void> secondStarted;
  std::shared_future<void> first = firstStarted.get_future().share();
  std::shared_future<void> second = secondStarted.get_future().share();
  std::function<void()> a = [&] {
    firstStarted.set_value();
    // The limit keeps a pool with one thread from hanging: the first job would wait its full 10 s
    // before the second could start, and the test would then fail the 5 s bound below.
    second.wait_for(10s);
  };
  std::function<void()> b = [&] {
    secondStarted.set_value();
    first.wait_for(10s);
  };
  auto start = std::chrono::steady_clock::now();
  std::future<void> fa = Oru::SharedThreadPool::SubmitJob(a);
  std::future<void> fb = Oru::SharedThreadPool::SubmitJob(b);
  fa.wait();
  fb.wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(SharedThreadPool, AnEmptyJobIsReadyAtOnce) {
  std::function<void()> empty;
  std::future<void> future = Oru::SharedThreadPool::SubmitJob(empty);
  // A wait of 0 s only asks for the state, so the future must be ready by the time SubmitJob
  // returns.
  EXPECT_EQ(future.wait_for(0s), std::future_status::ready);
}

} // namespace
