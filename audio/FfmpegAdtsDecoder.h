#pragma once

#include "Oru/AdtsDecoder.h"
#include "audio/FfmpegAudioDecoder.h"

// Decodes AAC in ADTS framing (value 2).
class FfmpegAdtsDecoder : public Oru::AdtsDecoder {
public:
  FfmpegAdtsDecoder();
  ~FfmpegAdtsDecoder() override;

  void PutAu(Oru::AudioAccessUnit const& unit) override { m_decoder.PutFrame(unit); }
  uint64_t Subscribe(SoundFunctor_t const& functor) override { return m_decoder.Subscribe(functor); }
  uint64_t Unsubscribe(SoundFunctor_t const& functor) override { return m_decoder.Unsubscribe(functor); }
  // Answers at once, on the caller's thread, and keeps nothing.
  uint64_t SubscribeDecodedCodec(DecodedCodecFunctor_t const& functor) override;
  uint64_t UnsubscribeDecodedCodec(DecodedCodecFunctor_t const&) override { return 0; }
  void Drain() override { m_decoder.Drain(); }

private:
  FfmpegAudioDecoder m_decoder;
};
