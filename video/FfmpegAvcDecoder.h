#pragma once

#include "Oru/AvcDecoder.h"
#include "video/FfmpegVideoDecoder.h"

// AVC (H.264) access units to pictures, with FFmpeg's H.264 decoder.
class FfmpegAvcDecoder final : public FfmpegVideoDecoder<Oru::AvcDecoder> {
public:
  static constexpr uint32_t MAX_QUEUE_SIZE = 90;

  FfmpegAvcDecoder();
  ~FfmpegAvcDecoder() override;
};
