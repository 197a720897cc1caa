#include "video/FfmpegFrameToPictureProxy.h"

#include "Oru/Picture.h"
#include "Oru/PictureInfo.h"
#include "common/FfmpegConvert.h"

FfmpegFrameToPictureProxy::FfmpegFrameToPictureProxy()
    : m_queue(MAX_QUEUE_SIZE), m_worker(Tz::MakeMemberFunctor<&FfmpegFrameToPictureProxy::Convert>(this),
                                        "ORU-FfF2PicProx", Tz::CThread::GetPriority(), Tz::CThread::GetPolicy()),
      m_drained(0) {
  m_worker.Run();
}

FfmpegFrameToPictureProxy::~FfmpegFrameToPictureProxy() {
  m_worker.Cancel();
  // Frames queued but not converted are discarded without delivery; the
  // drain marker is a null entry and frees nothing.
  m_queue.Clear([](AVFrame* frame) { av_frame_free(&frame); });
}

bool FfmpegFrameToPictureProxy::PutFrame(AVFrame* frame) {
  if (!m_queue.Put(frame)) {
    av_frame_free(&frame);
    return false;
  }
  return true;
}

bool FfmpegFrameToPictureProxy::Drain() {
  if (!m_queue.Put(static_cast<AVFrame*>(nullptr))) {
    return false;
  }
  return m_drained.Wait();
}

uint64_t FfmpegFrameToPictureProxy::Subscribe(PictureFunctor_t const& functor) {
  return m_subscribers.Subscribe(functor);
}

uint64_t FfmpegFrameToPictureProxy::Unsubscribe(PictureFunctor_t const& functor) {
  return m_subscribers.Unsubscribe(functor);
}

void FfmpegFrameToPictureProxy::Bypass(Oru::Picture const& picture) { m_subscribers(picture); }

bool FfmpegFrameToPictureProxy::Convert() {
  AVFrame* taken = nullptr;
  if (!m_queue.Get(taken)) {
    return false;
  }
  if (taken == nullptr) {
    m_drained.Signal();
    return true;
  }
  Ffmpeg::FramePtr frame(taken);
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
