#pragma once

#include "Oru/LoasEncoder.h"
#include "audio/FfmpegAacEncoderBase.h"

// Encodes sounds to AAC in LATM/LOAS framing ("libfdk_aac").
class FfmpegLoasEncoder : public FfmpegAacEncoderBase<Oru::LoasEncoder> {
public:
  FfmpegLoasEncoder();
  ~FfmpegLoasEncoder() override;

protected:
  void AddOptions(AVDictionary** options) const override;
};
