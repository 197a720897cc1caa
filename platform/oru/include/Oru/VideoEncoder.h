#pragma once

#include <cstdint>

#include "Oru/CcPacket.h"
#include "Oru/Pcr.h"
#include "Oru/PictureInfo.h"
#include "Oru/VideoAccessUnit.h"
#include "Oru/VideoCodecInfo.h"
#include "Tz/CFunctor.h"

namespace Oru {

class Picture;

// Base of the framework's video encoders: pictures (and closed captions
// beside them) in, coded video access units out, on the encoder's own thread.
class VideoEncoder {
public:
  static constexpr char const* INTERFACE_NAME = "VideoEncoder";

  struct VideoEncoderConfig_t {
    VideoEncoderConfig_t() = default;
    VideoEncoderConfig_t(VideoEncoderConfig_t const&) = default;
    VideoEncoderConfig_t& operator=(VideoEncoderConfig_t const&) = default;
    virtual ~VideoEncoderConfig_t() = default;

    int64_t threadCount = 0;      // encoding threads; 0 lets the encoder choose
    int32_t displayAspectNum = 0; // display aspect ratio; both non-zero to apply
    int32_t displayAspectDen = 0;
    int64_t bitRate = 0;    // target, bit/s; 0 leaves rate control to the encoder
    int32_t maxBitRate = 0; // peak, bit/s; equal to bitRate for a constant rate
    bool openGop = false;
    int32_t gopSize = 0; // distance between key frames; 0 leaves the encoder's default
    VideoCodecInfo_t::Profile_e profile = VideoCodecInfo_t::PROFILE_NONE;
    VideoCodecInfo_t::Level_e level = VideoCodecInfo_t::LEVEL_NONE;
    PictureInfo_t picture; // kept for the host; the encoders take the pictures' own description
  };

  using AuFunctor_t = Tz::CFunctor<void(VideoAccessUnit const&)>;
  using DelayFunctor_t = Tz::CFunctor<void(Pcr const&)>;

  VideoEncoder() = default;
  VideoEncoder(VideoEncoder const&) = delete;
  VideoEncoder& operator=(VideoEncoder const&) = delete;
  virtual ~VideoEncoder() = default;

  // Settings for the pictures that follow.
  virtual void Configure(VideoEncoderConfig_t const& config) = 0;
  virtual void PutPicture(Picture const& picture) = 0;
  // A caption packet to carry in the bitstream with the picture of its time.
  virtual void ReceiveCc(CcPacket_t const& packet) = 0;
  // Units are delivered on the encoder's thread; the bytes of a unit stay
  // valid for as long as the subscriber keeps a copy of it. Each returns the
  // number of subscribers after the change.
  virtual uint64_t Subscribe(AuFunctor_t const& functor) = 0;
  virtual uint64_t Unsubscribe(AuFunctor_t const& functor) = 0;
  // The encoder's delay, published when it becomes known or changes.
  virtual uint64_t SubscribeDelay(DelayFunctor_t const& functor) = 0;
  virtual uint64_t UnsubscribeDelay(DelayFunctor_t const& functor) = 0;
  // Accepts pictures again after a Drain.
  virtual void Start() = 0;
  // Returns once every picture put before has been encoded and its units
  // delivered.
  virtual bool Drain() = 0;
  // True (the default): a full input queue makes PutPicture wait. False:
  // the picture is dropped instead.
  virtual void AllowInputBlocking(bool allow) = 0;
};

} // namespace Oru
