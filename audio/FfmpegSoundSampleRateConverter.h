#pragma once

#include <cstdint>
#include <vector>

#include "Oru/Sound.h"
#include "Oru/SoundSampleRateConverter.h"
#include "Tz/CDelegate.h"
#include "common/FfmpegPtr.h"

// Converts sounds to the output rate on the caller's thread, one
// single-channel libswresample context per channel, and hands each converted
// sound to the subscribers before PutSound returns. Sounds already at the
// output rate, or arriving while either rate is unknown, pass unchanged.
class FfmpegSoundSampleRateConverter : public Oru::SoundSampleRateConverter {
public:
  FfmpegSoundSampleRateConverter() = default;
  ~FfmpegSoundSampleRateConverter() override;

  void PutSound(Oru::Sound const& sound) override;
  // All work is done when PutSound returns; samples still held by the
  // resamplers are never flushed.
  void Drain() override;
  uint64_t Subscribe(SoundFunctor_t const& functor) override;
  uint64_t Unsubscribe(SoundFunctor_t const& functor) override;
  void ConfigureOutput(unsigned int rate) override;

  void ConfigureConverter();

private:
  std::vector<Ffmpeg::SwrContextPtr> m_resamplers;
  uint32_t m_outputRate = 0;
  uint32_t m_inputRate = 0;
  uint64_t m_channelCount = 0;
  Tz::CDelegate<void(Oru::Sound const&)> m_subscribers;
};
