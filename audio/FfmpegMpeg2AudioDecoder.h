#pragma once

#include "Oru/Mpeg2AudioDecoder.h"
#include "audio/FfmpegAudioDecoderComponent.h"

// Decodes MPEG-1/2 audio layer II (value 5).
class FfmpegMpeg2AudioDecoder : public FfmpegAudioDecoderComponent<Oru::Mpeg2AudioDecoder> {
public:
  FfmpegMpeg2AudioDecoder();
  ~FfmpegMpeg2AudioDecoder() override;

  // Its subscribers hear the engine's requests to resynchronise the framing.
  uint64_t SubscribeResetDefragmenter(ResetDefragmenterFunctor_t const& functor) override {
    return m_decoder.SubscribeResetDefragmenter(functor);
  }
  uint64_t UnsubscribeResetDefragmenter(ResetDefragmenterFunctor_t const& functor) override {
    return m_decoder.UnsubscribeResetDefragmenter(functor);
  }
};
