#pragma once

#include "Oru/Mpeg2AudioDecoder.h"
#include "audio/FfmpegAudioDecoder.h"

// Decodes MPEG-1/2 audio layer II (value 5).
class FfmpegMpeg2AudioDecoder : public Oru::Mpeg2AudioDecoder {
public:
  FfmpegMpeg2AudioDecoder();
  ~FfmpegMpeg2AudioDecoder() override;

  void PutAu(Oru::AudioAccessUnit const& unit) override { m_decoder.PutFrame(unit); }
  uint64_t Subscribe(SoundFunctor_t const& functor) override { return m_decoder.Subscribe(functor); }
  uint64_t Unsubscribe(SoundFunctor_t const& functor) override { return m_decoder.Unsubscribe(functor); }
  // Answers at once, on the caller's thread, and keeps nothing.
  uint64_t SubscribeDecodedCodec(DecodedCodecFunctor_t const& functor) override;
  uint64_t UnsubscribeDecodedCodec(DecodedCodecFunctor_t const&) override { return 0; }
  void Drain() override { m_decoder.Drain(); }
  // Its subscribers hear the engine's requests to resynchronise the framing.
  uint64_t SubscribeResetDefragmenter(ResetDefragmenterFunctor_t const& functor) override {
    return m_decoder.SubscribeResetDefragmenter(functor);
  }
  uint64_t UnsubscribeResetDefragmenter(ResetDefragmenterFunctor_t const& functor) override {
    return m_decoder.UnsubscribeResetDefragmenter(functor);
  }

private:
  FfmpegAudioDecoder m_decoder;
};
