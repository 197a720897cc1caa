#pragma once

#include <cstdint>

#include "Oru/AudioAccessUnit.h"
#include "Oru/AudioCodecInfo.h"
#include "Tz/CFunctor.h"

namespace Oru {

class Sound;

// AAC encoder interface of the framework: sounds in, audio access units out.
class AudioEncoder {
public:
  static constexpr char const* INTERFACE_NAME = "AudioEncoder";

  enum Profile_e : int32_t {
    PROFILE_AAC_MAIN = 0,
    PROFILE_AAC_LC = 1,
    PROFILE_HE_AAC = 2,
    PROFILE_HE_AAC_V2 = 3,
  };

  struct Config_t {
    Profile_e profile = PROFILE_AAC_LC;
    AudioCodecInfo_t::ChannelConfig_e channelConfig = AudioCodecInfo_t::CHANNEL_CONFIG_STEREO;
    uint32_t sampleRate = 48000; // Hz
    uint32_t bitRate = 128000;   // bits per second
  };

  using AuFunctor_t = Tz::CFunctor<void(AudioAccessUnit const&)>;

  AudioEncoder() = default;
  AudioEncoder(AudioEncoder const&) = delete;
  AudioEncoder& operator=(AudioEncoder const&) = delete;
  virtual ~AudioEncoder() = default;

  // Settings for the sounds that follow; configure before sounds flow.
  virtual void Configure(Config_t const& config) = 0;
  virtual void PutSound(Sound const& sound) = 0;
  // Units are delivered on the encoder's own thread. Each returns the number
  // of subscribers after the change.
  virtual uint64_t Subscribe(AuFunctor_t const& functor) = 0;
  virtual uint64_t Unsubscribe(AuFunctor_t const& functor) = 0;
  // Returns once every sound put before has been encoded and its units delivered.
  virtual bool Drain() = 0;
};

} // namespace Oru
