#pragma once

#include "Oru/AdtsDecoder.h"
#include "audio/FfmpegAudioDecoderComponent.h"

// Decodes AAC in ADTS framing (value 2).
class FfmpegAdtsDecoder : public FfmpegAudioDecoderComponent<Oru::AdtsDecoder> {
public:
  FfmpegAdtsDecoder();
  ~FfmpegAdtsDecoder() override;
};
