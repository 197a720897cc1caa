#pragma once

#include <cstdint>

#include "Oru/Pcr.h"
#include "Tz/CDelegate.h"
#include "Tz/CFunctor.h"

namespace Oru {

class Picture;
class VideoAccessUnit;

// Base of the framework's video decoders. It owns three delegates: pictures
// (which implementations may route elsewhere by overriding Subscribe and
// Unsubscribe), the decoding delay, and reports of dropped input.
class VideoDecoder {
public:
  static constexpr char const* INTERFACE_NAME = "VideoDecoder";

  struct Config_t {
    int64_t reserved = 0;    // kept for the host's own use
    int64_t threadCount = 0; // decoding threads; 0 lets the decoder choose
  };

  using PictureFunctor_t = Tz::CFunctor<void(Picture const&)>;
  using DelayFunctor_t = Tz::CFunctor<void(Pcr const&)>;
  using DroppedFramesFunctor_t = Tz::CFunctor<void()>;

  VideoDecoder() = default;
  VideoDecoder(VideoDecoder const&) = delete;
  VideoDecoder& operator=(VideoDecoder const&) = delete;
  virtual ~VideoDecoder() = default;

  virtual void Configure(Config_t const& config) = 0;
  virtual void PutAu(VideoAccessUnit const& unit) = 0;
  // Each subscription operation returns the number of subscribers left.
  virtual uint64_t Subscribe(PictureFunctor_t const& functor) { return m_pictureDelegate.Subscribe(functor); }
  virtual uint64_t Unsubscribe(PictureFunctor_t const& functor) { return m_pictureDelegate.Unsubscribe(functor); }
  virtual uint64_t SubscribeDelay(DelayFunctor_t const& functor) { return m_delayDelegate.Subscribe(functor); }
  virtual uint64_t UnsubscribeDelay(DelayFunctor_t const& functor) { return m_delayDelegate.Unsubscribe(functor); }
  virtual uint64_t SubscribeDroppedFrames(DroppedFramesFunctor_t const& functor) {
    return m_droppedFramesDelegate.Subscribe(functor);
  }
  virtual uint64_t UnsubscribeDroppedFrames(DroppedFramesFunctor_t const& functor) {
    return m_droppedFramesDelegate.Unsubscribe(functor);
  }
  // Returns once everything put before has been decoded and delivered.
  virtual bool Drain() = 0;
  // True (the default): a full input queue makes PutAu wait. False: input is
  // dropped (and reported) instead of waiting.
  virtual void AllowInputBlocking(bool allow) = 0;

protected:
  Tz::CDelegate<void(Picture const&)> m_pictureDelegate;
  Tz::CDelegate<void(Pcr const&)> m_delayDelegate;
  Tz::CDelegate<void()> m_droppedFramesDelegate;
};

} // namespace Oru
