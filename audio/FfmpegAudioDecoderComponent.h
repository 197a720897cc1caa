#pragma once

#include <cstdint>

#include "Oru/AudioCodecInfo.h"
#include "audio/FfmpegAudioDecoder.h"

// What the four audio decoder components share: an FfmpegAudioDecoder engine
// behind the framework's decoder interface. A component names the FFmpeg
// codec it decodes and the codec value it reports, and stops the worker
// first thing in its own destructor (StopWorker), so that no subscriber runs
// while the object is partly destroyed.
template <class Interface> class FfmpegAudioDecoderComponent : public Interface {
public:
  // The engine goes first (its worker stopped already), then the base with its (empty) list.
  ~FfmpegAudioDecoderComponent() override { StopWorker(); }

  void PutAu(Oru::AudioAccessUnit const& unit) override { m_decoder.PutFrame(unit); }
  uint64_t Subscribe(typename Interface::SoundFunctor_t const& functor) override {
    return m_decoder.Subscribe(functor);
  }
  uint64_t Unsubscribe(typename Interface::SoundFunctor_t const& functor) override {
    return m_decoder.Unsubscribe(functor);
  }
  // Answers at once, on the caller's thread, and keeps nothing.
  uint64_t SubscribeDecodedCodec(typename Interface::DecodedCodecFunctor_t const& functor) override {
    functor(m_decodedCodec);
    return 0;
  }
  uint64_t UnsubscribeDecodedCodec(typename Interface::DecodedCodecFunctor_t const&) override { return 0; }
  void Drain() override { m_decoder.Drain(); }

protected:
  FfmpegAudioDecoderComponent(AVCodecID codec, Oru::AudioCodecInfo_t::Codec_e decodedCodec)
      : m_decoder(codec), m_decodedCodec(decodedCodec) {}

  void StopWorker() { m_decoder.Stop(); }

  FfmpegAudioDecoder m_decoder;

private:
  Oru::AudioCodecInfo_t::Codec_e const m_decodedCodec;
};
