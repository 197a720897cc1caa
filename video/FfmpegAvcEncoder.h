#pragma once

#include "Oru/AvcEncoder.h"
#include "video/FfmpegVideoEncoder.h"

// Pictures to AVC (H.264) with FFmpeg's H.264 encoder (libx264), closed captions carried as A/53 user data.
class FfmpegAvcEncoder final : public FfmpegVideoEncoder<Oru::AvcEncoder> {
public:
  FfmpegAvcEncoder();
  ~FfmpegAvcEncoder() override;
};
