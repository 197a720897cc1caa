#include "video/FfmpegFrameToPictureProxy.h"

#include "Oru/Picture.h"
#include "Oru/PictureInfo.h"
#include "common/FfmpegConvert.h"

#include <cstring>

namespace {

// FFmpeg's MPEG-2 decoder stores the transfer characteristics of the stream
// as the raw 8-bit code, which may be a value the enumeration lacks. The
// field is read as an integer and such a value becomes "unspecified" before
// anything reads it as the enumeration.
void NormaliseTransfer(AVFrame* frame) {
  int raw = 0;
  static_assert(sizeof(raw) == sizeof(frame->color_trc), "color_trc is stored as an int");
  std::memcpy(&raw, &frame->color_trc, sizeof(raw));
  if (raw < AVCOL_TRC_RESERVED0 || raw >= AVCOL_TRC_NB) {
    raw = AVCOL_TRC_UNSPECIFIED;
    std::memcpy(&frame->color_trc, &raw, sizeof(raw));
  }
}

} // namespace

FfmpegFrameToPictureProxy::FfmpegFrameToPictureProxy()
    : m_queue(MAX_QUEUE_SIZE), m_worker(Tz::MakeMemberFunctor<&FfmpegFrameToPictureProxy::Convert>(this),
                                        "ORU-FfF2PicProx", Tz::CThread::GetPriority(), Tz::CThread::GetPolicy()) {
  m_worker.Run();
}

FfmpegFrameToPictureProxy::~FfmpegFrameToPictureProxy() {
  m_worker.Cancel();
  // Frames queued but not converted are discarded without delivery; a
  // drain still waiting is woken with a failure.
  m_queue.Clear([](Item_t& item) {
    av_frame_free(&item.frame);
    if (item.marker) {
      item.marker->Reach(false);
    }
  });
}

bool FfmpegFrameToPictureProxy::PutFrame(AVFrame* frame) {
  if (frame == nullptr) {
    return false;
  }
  NormaliseTransfer(frame);
  if (!m_queue.Put(Item_t{frame, nullptr})) {
    av_frame_free(&frame);
    return false;
  }
  return true;
}

bool FfmpegFrameToPictureProxy::Drain() {
  auto marker = std::make_shared<FfmpegDrainMarker>();
  if (!m_queue.Put(Item_t{nullptr, marker})) {
    return false;
  }
  return marker->Wait();
}

uint64_t FfmpegFrameToPictureProxy::Subscribe(PictureFunctor_t const& functor) {
  return m_subscribers.Subscribe(functor);
}

uint64_t FfmpegFrameToPictureProxy::Unsubscribe(PictureFunctor_t const& functor) {
  return m_subscribers.Unsubscribe(functor);
}

void FfmpegFrameToPictureProxy::Bypass(Oru::Picture const& picture) { m_subscribers(picture); }

bool FfmpegFrameToPictureProxy::Convert() {
  Item_t taken;
  if (!m_queue.Get(taken)) {
    return false;
  }
  if (taken.frame == nullptr) {
    if (taken.marker) {
      taken.marker->Reach(true);
    }
    return true;
  }
  Ffmpeg::FramePtr frame(taken.frame);
  if (!IsAvFrameField(frame.get())) {
    ConvertWholeFrame(std::move(frame));
  } else if ((frame->flags & AV_FRAME_FLAG_INTERLACED) != 0) {
    // A field of half height; the top field opens a pair, a bottom field
    // without its top field is dropped.
    if ((frame->flags & AV_FRAME_FLAG_TOP_FIELD_FIRST) != 0) {
      m_heldField = std::move(frame);
    } else if (m_heldField) {
      WeaveWithHeld(std::move(frame));
    }
  } else if (!m_heldField) {
    // Each field in a full-height frame: the earlier frame of a pair gives
    // the first field, whatever its parity.
    m_heldField = std::move(frame);
  } else {
    WeaveWithHeld(std::move(frame));
  }
  return true;
}

void FfmpegFrameToPictureProxy::ConvertWholeFrame(Ffmpeg::FramePtr frame) {
  m_heldField.reset(); // an unpaired field is discarded
  if (frame->repeat_pict != 0) {
    frame->flags |= AV_FRAME_FLAG_INTERLACED;
  }
  Oru::Picture picture(ConvertAvFrameToPicture(frame.get()), false, false);
  Oru::PictureInfo_t& info = *picture.GetInfo();
  if ((frame->flags & AV_FRAME_FLAG_INTERLACED) == 0) {
    info.topFieldFirst = true;
  } else {
    info.topFieldFirst = (frame->flags & AV_FRAME_FLAG_TOP_FIELD_FIRST) != 0;
    info.repeatFirstField = frame->repeat_pict != 0;
  }
  m_subscribers(picture);
}

void FfmpegFrameToPictureProxy::WeaveWithHeld(Ffmpeg::FramePtr second) {
  Oru::Picture const picture = ConvertAvFramesToInterlacedPicture(m_heldField.get(), second.get());
  m_heldField.reset();
  m_subscribers(picture);
}
