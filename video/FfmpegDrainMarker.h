#pragma once

#include <memory>

extern "C" {
#include <libavutil/frame.h>
}

#include "Tz/CSemaphore.h"

// The drain marker of the encoders' frame queues: an empty frame (no
// buffers, format -1) whose opaque reference holds the semaphore of the one
// Drain call that queued it. The worker signals that semaphore when the
// marker has passed, so concurrent drains each wait for their own marker,
// and a drain that stops waiting early leaves no dangling semaphore behind.
// A picture frame always has buffers and is never taken for a marker.
class FfmpegDrainMarker {
public:
  // A new marker frame signalling `done`; null when it cannot be allocated.
  static AVFrame* Make(std::shared_ptr<Tz::CSemaphore> const& done);
  static bool IsMarker(AVFrame const* frame);
  // Signals the semaphore of a marker; does nothing for another frame.
  static void Signal(AVFrame const* frame);

private:
  static void Release(void* opaque, uint8_t* data);
};
