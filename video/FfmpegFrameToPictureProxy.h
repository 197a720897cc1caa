#pragma once

#include <cstdint>

#include "Tz/CDelegate.h"
#include "Tz/CMessageQueue.h"
#include "Tz/CThread.h"
#include "Tz/CUncopyable.h"
#include "common/FfmpegPtr.h"
#include "video/FfmpegDrainMarker.h"

namespace Oru {
class Picture;
}

// Last stage of the video decoders and of several picture processors: turns
// FFmpeg frames into pictures on a thread of its own, weaves single fields
// into interlaced pictures and calls the picture subscribers.
//
// Subscribe and Unsubscribe take no lock: call them before frames flow or
// after a drain. A subscriber must not drain this proxy from its callback,
// but it may destroy the proxy's owner: the worker touches nothing of the
// proxy once a delivery returns.
class FfmpegFrameToPictureProxy : private Tz::CUncopyable {
public:
  static constexpr uint32_t MAX_QUEUE_SIZE = 100;

  using PictureFunctor_t = Tz::CFunctor<void(Oru::Picture const&)>;

  FfmpegFrameToPictureProxy();
  ~FfmpegFrameToPictureProxy();

  // Takes ownership of `frame` and queues it, waiting for a free slot as long
  // as it takes. If the wait fails (the calling thread is being cancelled)
  // the frame is freed and false is returned.
  bool PutFrame(AVFrame* frame);
  // Returns once every frame queued before has been delivered or discarded.
  // A field waiting for its partner stays held. Several threads may drain at
  // once: each waits for its own marker.
  bool Drain();
  uint64_t Subscribe(PictureFunctor_t const& functor);
  uint64_t Unsubscribe(PictureFunctor_t const& functor);
  // Calls the subscribers with `picture` at once, on the calling thread.
  void Bypass(Oru::Picture const& picture);

private:
  // A frame, or a drain marker (frame null).
  struct Item_t {
    AVFrame* frame = nullptr;
    FfmpegDrainMarkerPtr marker;
  };

  bool Convert();
  void ConvertWholeFrame(Ffmpeg::FramePtr frame);
  void WeaveWithHeld(Ffmpeg::FramePtr second);

  Tz::CDelegate<void(Oru::Picture const&)> m_subscribers;
  Tz::CMessageQueue<Item_t> m_queue;
  Tz::CThread m_worker;
  Ffmpeg::FramePtr m_heldField; // touched by the worker only while the proxy lives
};
