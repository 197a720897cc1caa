#pragma once

#include "Oru/AdtsEncoder.h"
#include "audio/FfmpegAacEncoderBase.h"

// Encodes sounds to AAC in ADTS framing ("libfdk_aac").
class FfmpegAdtsEncoder : public FfmpegAacEncoderBase<Oru::AdtsEncoder> {
public:
  FfmpegAdtsEncoder();
  ~FfmpegAdtsEncoder() override;
};
