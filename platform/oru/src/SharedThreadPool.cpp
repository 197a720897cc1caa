/*
 * Runs submitted jobs on a process-wide set of worker threads that starts with the first real job
 * or count query. Jobs wait in one queue under a mutex; a worker takes the oldest and runs it
 * unlocked, and the submitter learns of its end through a future. On destruction the workers first
 * drain the queue and are then joined.
 */
#include "Oru/SharedThreadPool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace Oru {

namespace {

class Pool {
public:
  Pool() {
    // hardware_concurrency() may return 0 when the number is unknown, so at least two workers
    // start.
    std::size_t const count = std::max<std::size_t>(2, std::thread::hardware_concurrency());
    m_threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      m_threads.emplace_back([this] { Work(); });
    }
  }

  ~Pool() {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread& thread : m_threads) {
      thread.join();
    }
  }

  Pool(Pool const&) = delete;
  Pool& operator=(Pool const&) = delete;

  std::future<void> Submit(std::function<void()> job) {
    std::packaged_task<void()> task(std::move(job));
    std::future<void> result = task.get_future();
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_jobs.push_back(std::move(task));
    }
    m_wake.notify_one();
    return result;
  }

  std::size_t Count() const { return m_threads.size(); }

private:
  void Work() {
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
      m_wake.wait(guard, [this] { return m_stopping || !m_jobs.empty(); });
      if (m_jobs.empty()) {
        return; // stopping and nothing left to run
      }
      std::packaged_task<void()> task = std::move(m_jobs.front());
      m_jobs.pop_front();
      guard.unlock();
      // An exception from the job is stored in its future and does not end the worker.
      task();
      guard.lock();
    }
  }

  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<std::packaged_task<void()>> m_jobs;
  bool m_stopping = false;
  std::vector<std::thread> m_threads;
};

Pool& Instance() {
  static Pool pool;
  return pool;
}

} // namespace

std::future<void> SharedThreadPool::SubmitJob(std::function<void()>& job) {
  if (!job) {
    // An empty job counts as done: its future is ready at once and no pool is needed.
    std::promise<void> done;
    done.set_value();
    return done.get_future();
  }
  return Instance().Submit(job);
}

std::size_t SharedThreadPool::GetThreadCount() { return Instance().Count(); }

} // namespace Oru
