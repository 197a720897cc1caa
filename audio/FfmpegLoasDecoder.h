#pragma once

#include "Oru/LoasDecoder.h"
#include "audio/FfmpegAudioDecoderComponent.h"

// Decodes AAC in LATM/LOAS framing (value 3).
class FfmpegLoasDecoder : public FfmpegAudioDecoderComponent<Oru::LoasDecoder> {
public:
  FfmpegLoasDecoder();
  ~FfmpegLoasDecoder() override;
};
