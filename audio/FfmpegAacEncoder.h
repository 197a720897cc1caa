#pragma once

#include "Oru/AacEncoder.h"
#include "audio/FfmpegAacEncoderBase.h"

// Encodes sounds to raw AAC frames, the configuration in the encoder's extradata ("libfdk_aac").
class FfmpegAacEncoder : public FfmpegAacEncoderBase<Oru::AacEncoder> {
public:
  FfmpegAacEncoder();
  ~FfmpegAacEncoder() override;

protected:
  void AddOptions(AVDictionary** options) const override;
};
