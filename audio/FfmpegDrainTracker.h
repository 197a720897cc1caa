#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

// Pairs each Drain() of a worker component with its own end marker. The
// markers of one queue are alike, so they are numbered in the order they are
// queued: a caller waits until the worker has passed as many markers as its
// own number, so a drain on one host thread never ends another's wait early.
class FfmpegDrainTracker {
public:
  FfmpegDrainTracker() = default;
  FfmpegDrainTracker(FfmpegDrainTracker const&) = delete;
  FfmpegDrainTracker& operator=(FfmpegDrainTracker const&) = delete;

  // Queues a marker with `put` (true when queued) and waits until the worker
  // has passed it. False when it could not be queued, when the worker ended
  // first, or when the calling thread (a Tz::CThread) was cancelled.
  template <typename Put> bool Drain(Put&& put) {
    uint64_t ticket = 0;
    {
      // Numbers follow the queue order only if numbering and queuing are one step.
      std::lock_guard<std::mutex> order(m_orderLock);
      if (!put()) {
        return false;
      }
      ticket = ++m_queued;
    }
    return WaitFor(ticket);
  }

  // Worker: one more marker has passed.
  void Pass();
  // Worker: it ends; every waiting and later Drain() returns false.
  void Close();

private:
  bool WaitFor(uint64_t ticket);

  std::mutex m_orderLock;
  uint64_t m_queued = 0; // guarded by m_orderLock

  std::mutex m_lock;
  std::condition_variable m_passedChanged;
  uint64_t m_passed = 0; // guarded by m_lock
  bool m_closed = false; // guarded by m_lock
};
