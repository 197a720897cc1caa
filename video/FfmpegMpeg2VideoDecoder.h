#pragma once

#include <cstdint>
#include <mutex>

#include "Oru/Mpeg2VideoDecoder.h"
#include "video/FfmpegVideoDecoder.h"

// MPEG-2 video access units to pictures. Pictures coded 1088 lines high (the
// macroblock-aligned form of 1080-line video) are labelled 1080. A sequence
// end code goes to FFmpeg as a packet of its own: that is what makes FFmpeg
// give out the picture it still holds before the next sequence (which may
// have another size) starts.
class FfmpegMpeg2VideoDecoder final : public FfmpegVideoDecoder<Oru::Mpeg2VideoDecoder> {
public:
  static constexpr uint32_t MAX_QUEUE_SIZE = 90;

  static constexpr uint8_t SEQUENCE_END_CODE = 0xB7;

  FfmpegMpeg2VideoDecoder();
  ~FfmpegMpeg2VideoDecoder() override;

  void PutAu(Oru::VideoAccessUnit const& unit) override;

private:
  void AdjustFrame(AVFrame* clone) override;

  std::mutex m_putLock;
};
