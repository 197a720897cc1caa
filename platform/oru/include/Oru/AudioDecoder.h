#pragma once

#include <cstdint>

#include "Oru/AudioCodecInfo.h"
#include "Tz/CDelegate.h"
#include "Tz/CFunctor.h"

namespace Oru {

class AudioAccessUnit;
class Sound;

// Base of the framework's audio decoders: access units in, PCM sounds out.
// Besides the sounds a decoder reports the codec it decodes and may ask
// upstream to resynchronise its access-unit framing (reset the defragmenter)
// when the decoded sound stays out of range.
class AudioDecoder {
public:
  static constexpr char const* INTERFACE_NAME = "AudioDecoder";

  using SoundFunctor_t = Tz::CFunctor<void(Sound const&)>;
  using DecodedCodecFunctor_t = Tz::CFunctor<void(AudioCodecInfo_t::Codec_e)>;
  using ResetDefragmenterFunctor_t = Tz::CFunctor<void(bool)>;

  AudioDecoder() = default;
  AudioDecoder(AudioDecoder const&) = delete;
  AudioDecoder& operator=(AudioDecoder const&) = delete;
  virtual ~AudioDecoder() = default;

  virtual void PutAu(AudioAccessUnit const& unit) = 0;
  // Sound subscriptions; each returns the number of subscribers.
  virtual uint64_t Subscribe(SoundFunctor_t const& functor) = 0;
  virtual uint64_t Unsubscribe(SoundFunctor_t const& functor) = 0;
  // Reports the decoded codec to the functor; returns the number of functors kept.
  virtual uint64_t SubscribeDecodedCodec(DecodedCodecFunctor_t const& functor) {
    return m_decodedCodecDelegate.Subscribe(functor);
  }
  virtual uint64_t UnsubscribeDecodedCodec(DecodedCodecFunctor_t const& functor) {
    return m_decodedCodecDelegate.Unsubscribe(functor);
  }
  // Returns once every unit put before has been decoded and delivered.
  virtual void Drain() = 0;
  // Requests to reset the upstream defragmenter. A decoder that never asks
  // keeps these versions: they keep nothing and return 0.
  virtual uint64_t SubscribeResetDefragmenter(ResetDefragmenterFunctor_t const&) { return 0; }
  virtual uint64_t UnsubscribeResetDefragmenter(ResetDefragmenterFunctor_t const&) { return 0; }

protected:
  // Decoded-codec subscribers of decoders that report the codec later on.
  Tz::CDelegate<void(AudioCodecInfo_t::Codec_e)> m_decodedCodecDelegate;
};

} // namespace Oru
