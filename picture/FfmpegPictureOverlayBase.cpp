#include "picture/FfmpegPictureOverlayBase.h"

extern "C" {
#include <libavutil/buffer.h>
}

namespace {

void UnrefInnerBuffer(void* opaque, uint8_t* /*data*/) {
  auto* inner = static_cast<AVBufferRef*>(opaque);
  av_buffer_unref(&inner);
}

} // namespace

FfmpegPictureOverlayBase::~FfmpegPictureOverlayBase() = default;

bool FfmpegPictureOverlayBase::MakeBuffersReadOnly(AVFrame* frame) {
  for (AVBufferRef*& buffer : frame->buf) {
    if (buffer == nullptr) {
      continue;
    }
    AVBufferRef* view =
        av_buffer_create(buffer->data, buffer->size, &UnrefInnerBuffer, buffer, AV_BUFFER_FLAG_READONLY);
    if (view == nullptr) {
      return false;
    }
    buffer = view; // the view now owns the reference `buffer` held
  }
  return true;
}

bool FfmpegPictureOverlayBase::MakeBuffersPrivate(AVFrame* frame) { return av_frame_make_writable(frame) >= 0; }
