#pragma once

extern "C" {
#include <libavutil/frame.h>
}

#include "video/FfmpegDrainMarker.h"

// The drain marker of the encoders' frame queues: an empty frame (no
// buffers, format -1) whose opaque reference holds the marker of the one
// Drain call that queued it, so concurrent drains each wait for their own.
// A picture frame always has buffers and is never taken for a marker.
class FfmpegDrainFrame {
public:
  // A new marker frame for `marker`; null when it cannot be allocated.
  static AVFrame* Make(FfmpegDrainMarkerPtr const& marker);
  static bool IsMarker(AVFrame const* frame);
  // Wakes the drain of a marker frame (`completed` false: it was discarded);
  // does nothing for another frame.
  static void Reach(AVFrame const* frame, bool completed);

private:
  static void Release(void* opaque, uint8_t* data);
};
