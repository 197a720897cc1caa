#pragma once

#include "Oru/AacDecoder.h"
#include "audio/FfmpegAudioDecoderComponent.h"

// Decodes raw AAC whose configuration travels in each unit's codec description (value 1): the engine reopens its
// decoder when that description changes.
class FfmpegAacDecoder : public FfmpegAudioDecoderComponent<Oru::AacDecoder> {
public:
  FfmpegAacDecoder();
  ~FfmpegAacDecoder() override;
};
