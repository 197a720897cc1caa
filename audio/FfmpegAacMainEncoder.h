#pragma once

#include "Oru/AacMainEncoder.h"
#include "audio/FfmpegAacEncoderBase.h"

// Encodes sounds to raw AAC with FFmpeg's own encoder ("aac").
class FfmpegAacMainEncoder : public FfmpegAacEncoderBase<Oru::AacMainEncoder> {
public:
  FfmpegAacMainEncoder();
  ~FfmpegAacMainEncoder() override;
};
