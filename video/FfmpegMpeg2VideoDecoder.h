#pragma once

#include "Oru/Mpeg2VideoDecoder.h"
#include "video/FfmpegVideoDecoder.h"

// MPEG-2 video access units to pictures. Pictures coded 1088 lines high (the
// macroblock-aligned form of 1080-line video) are labelled 1080.
class FfmpegMpeg2VideoDecoder final : public FfmpegVideoDecoder<Oru::Mpeg2VideoDecoder> {
public:
  static constexpr uint32_t MAX_QUEUE_SIZE = 90;

  FfmpegMpeg2VideoDecoder();
  ~FfmpegMpeg2VideoDecoder() override;

private:
  void AdjustFrame(AVFrame* clone) override;
};
