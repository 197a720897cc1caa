/*
 * Carries a shared semaphore inside a frame without buffers. Make stores a heap copy of the
 * pointer in opaque_ref, Signal raises the semaphore, and Release deletes the copy with the
 * buffer's last reference.
 */
#include "video/FfmpegDrainMarker.h"

extern "C" {
#include <libavutil/buffer.h>
}

namespace {

using Holder_t = std::shared_ptr<Tz::CSemaphore>;

} // namespace

void FfmpegDrainMarker::Release(void* /*opaque*/, uint8_t* data) { delete reinterpret_cast<Holder_t*>(data); }

AVFrame* FfmpegDrainMarker::Make(std::shared_ptr<Tz::CSemaphore> const& done) {
  AVFrame* frame = av_frame_alloc();
  if (frame == nullptr) {
    return nullptr;
  }
  auto* holder = new Holder_t(done);
  frame->opaque_ref =
      av_buffer_create(reinterpret_cast<uint8_t*>(holder), sizeof(Holder_t), &FfmpegDrainMarker::Release, nullptr, 0);
  if (frame->opaque_ref == nullptr) {
    delete holder;
    av_frame_free(&frame);
    return nullptr;
  }
  return frame;
}

bool FfmpegDrainMarker::IsMarker(AVFrame const* frame) {
  // The size is checked before Signal reads the bytes as a Holder_t; null frames and frames with a
  // data buffer are no markers.
  return frame != nullptr && frame->buf[0] == nullptr && frame->opaque_ref != nullptr &&
         frame->opaque_ref->size == sizeof(Holder_t);
}

void FfmpegDrainMarker::Signal(AVFrame const* frame) {
  if (!IsMarker(frame)) {
    return;
  }
  Holder_t const& done = *reinterpret_cast<Holder_t const*>(frame->opaque_ref->data);
  if (done) {
    done->Signal();
  }
}
