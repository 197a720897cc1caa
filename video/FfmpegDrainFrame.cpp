/*
 * Wraps a shared drain marker in a frame without buffers, so that it can pass through a frame
 * queue among the pictures. Make puts a heap copy of the pointer into opaque_ref, Reach reads it
 * back, and FFmpeg calls Release when the last reference to that buffer goes.
 */
#include "video/FfmpegDrainFrame.h"

extern "C" {
#include <libavutil/buffer.h>
}

void FfmpegDrainFrame::Release(void* /*opaque*/, uint8_t* data) {
  delete reinterpret_cast<FfmpegDrainMarkerPtr*>(data);
}

AVFrame* FfmpegDrainFrame::Make(FfmpegDrainMarkerPtr const& marker) {
  AVFrame* frame = av_frame_alloc();
  if (frame == nullptr) {
    return nullptr;
  }
  auto* holder = new FfmpegDrainMarkerPtr(marker);
  frame->opaque_ref = av_buffer_create(reinterpret_cast<uint8_t*>(holder), sizeof(FfmpegDrainMarkerPtr),
                                       &FfmpegDrainFrame::Release, nullptr, 0);
  if (frame->opaque_ref == nullptr) {
    // No buffer took ownership of the holder, so it is deleted here.
    delete holder;
    av_frame_free(&frame);
    return nullptr;
  }
  return frame;
}

bool FfmpegDrainFrame::IsMarker(AVFrame const* frame) {
  return frame != nullptr && frame->buf[0] == nullptr && frame->opaque_ref != nullptr &&
         frame->opaque_ref->size == sizeof(FfmpegDrainMarkerPtr);
}

void FfmpegDrainFrame::Reach(AVFrame const* frame, bool completed) {
  if (!IsMarker(frame)) {
    return;
  }
  FfmpegDrainMarkerPtr const& marker = *reinterpret_cast<FfmpegDrainMarkerPtr const*>(frame->opaque_ref->data);
  if (marker) {
    marker->Reach(completed);
  }
}
