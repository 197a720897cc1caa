#pragma once

#include "Oru/AacDecoder.h"
#include "audio/FfmpegAudioDecoder.h"

// Decodes raw AAC whose configuration travels in each unit's codec description (value 1): the engine reopens its
// decoder when that description changes.
class FfmpegAacDecoder : public Oru::AacDecoder {
public:
  FfmpegAacDecoder();
  ~FfmpegAacDecoder() override;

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
