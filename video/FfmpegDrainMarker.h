#pragma once

#include <atomic>
#include <memory>

#include "Tz/CSemaphore.h"

// One caller's drain request as it travels through a worker's queue. Each
// caller waits on its own marker, so drains from several threads never
// release each other. Shared between the caller and the queue entry: whoever
// lets go last frees it, so the worker may signal a caller that has already
// given up.
class FfmpegDrainMarker {
public:
  // Wakes the caller; `completed` false tells it the marker was discarded
  // (the component is going away) instead of reached.
  void Reach(bool completed) {
    m_completed.store(completed);
    m_reached.Signal();
  }
  // True once the worker has reached the marker.
  bool Wait() { return m_reached.Wait() && m_completed.load(); }

private:
  Tz::CSemaphore m_reached{0};
  std::atomic<bool> m_completed{false};
};

using FfmpegDrainMarkerPtr = std::shared_ptr<FfmpegDrainMarker>;
