#pragma once

#include <atomic>
#include <cstdint>

#include "Oru/PicDecoder.h"
#include "common/FfmpegPtr.h"
#include "video/FfmpegFrameToPictureProxy.h"

// Still images (PNG, JPEG, BMP, GIF, chosen by the configuration) to
// pictures. Decodes on the caller's thread; packed RGB and 4:4:4 images are
// converted to full-range 4:2:2. The proxy's thread delivers the pictures.
// PutAu must not be called concurrently with itself or with Configure.
class FfmpegPicDecoder final : public Oru::PicDecoder {
public:
  static constexpr int MAX_RECEIVE_FAILURES = 64;

  FfmpegPicDecoder();
  ~FfmpegPicDecoder() override;

  void Configure(Oru::PicDecoder::Config_t const& config) override;
  void PutAu(Oru::VideoAccessUnit const& unit) override;
  uint64_t Subscribe(PictureFunctor_t const& functor) override;
  uint64_t Unsubscribe(PictureFunctor_t const& functor) override;

private:
  AVCodecID GetCodecIdForExt() const;
  bool AllocateDecoderContext();
  void DeleteDecoderContext();
  // The frame to hand on for a decoded `clone`: itself, or its full-range
  // 4:2:2 conversion; null (and logged) when the conversion fails.
  AVFrame* ConvertFormat(AVFrame* clone);

  std::atomic<int32_t> m_imageType{0};
  Ffmpeg::CodecContextPtr m_context;
  Ffmpeg::FramePtr m_frame;
  std::atomic<bool> m_contextValid{false};
  FfmpegFrameToPictureProxy m_proxy;
};
