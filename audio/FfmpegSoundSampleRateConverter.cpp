#include "audio/FfmpegSoundSampleRateConverter.h"

#include <algorithm>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "Tz/MyPrintf.h"

FfmpegSoundSampleRateConverter::~FfmpegSoundSampleRateConverter() {
  Drain();
  m_resamplers.clear();
  m_subscribers.Clear();
}

void FfmpegSoundSampleRateConverter::Drain() {}

uint64_t FfmpegSoundSampleRateConverter::Subscribe(SoundFunctor_t const& functor) {
  return m_subscribers.Subscribe(functor);
}

uint64_t FfmpegSoundSampleRateConverter::Unsubscribe(SoundFunctor_t const& functor) {
  return m_subscribers.Unsubscribe(functor);
}

void FfmpegSoundSampleRateConverter::ConfigureOutput(unsigned int rate) {
  if (rate != m_outputRate) {
    m_outputRate = rate;
    ConfigureConverter();
  }
}

void FfmpegSoundSampleRateConverter::ConfigureConverter() {
  if (m_inputRate == 0 || m_outputRate == 0) {
    return;
  }
  Drain();
  m_resamplers.clear();
  if (m_inputRate == m_outputRate) {
    return;
  }
  m_resamplers.resize(m_channelCount);
  AVChannelLayout mono{};
  av_channel_layout_default(&mono, 1);
  for (auto& resampler : m_resamplers) {
    SwrContext* context = nullptr;
    swr_alloc_set_opts2(&context, &mono, AV_SAMPLE_FMT_FLTP, static_cast<int>(m_outputRate), &mono, AV_SAMPLE_FMT_FLTP,
                        static_cast<int>(m_inputRate), 0, nullptr);
    if (context == nullptr) {
      Tz::MyPrintf("Unable to create swr context");
      return;
    }
    resampler.reset(context);
    if (swr_init(context) < 0) {
      Tz::MyPrintf("Unable to initialize swr context");
      resampler.reset();
      return;
    }
  }
}

void FfmpegSoundSampleRateConverter::PutSound(Oru::Sound const& sound) {
  // An invalid sound is handed on as it is; it is no change of rate or
  // layout, so the resamplers (and the samples they hold back) stay.
  if (!sound.IsValid()) {
    m_subscribers(sound);
    return;
  }
  if (sound.GetSampleFrequency() != m_inputRate || sound.GetChannelCount() != m_channelCount) {
    m_inputRate = sound.GetSampleFrequency();
    m_channelCount = sound.GetChannelCount();
    ConfigureConverter();
  }
  if (m_inputRate == 0 || m_outputRate == 0 || m_inputRate == m_outputRate) {
    m_subscribers(sound);
    return;
  }
  // A resampler that could not be built leaves a gap: such sounds are not
  // converted and not delivered (the failure was logged when building).
  if (m_resamplers.empty() || m_resamplers.size() != m_channelCount ||
      std::any_of(m_resamplers.begin(), m_resamplers.end(), [](auto const& resampler) { return !resampler; })) {
    return;
  }
  SwrContext* first = m_resamplers.front().get();
  int const inputCount = static_cast<int>(sound.GetSampleCount());
  int const capacity = swr_get_out_samples(first, inputCount);
  if (capacity < 0) {
    Tz::MyPrintf("Unable to calculate output sample count: %d\n", capacity);
    return;
  }
  // The output starts with samples the resamplers held back, so its time is
  // earlier than the input's by their delay.
  Oru::Pcr const delay(swr_get_delay(first, Oru::Pcr::BASE_FREQUENCY), 0);
  Oru::Pcr const pts = sound.GetPts() - delay;
  Oru::SoundInfo_t info = sound.GetInfo();
  info.sampleFrequency = m_outputRate;
  // One output channel per input channel, whatever the configuration claims.
  std::vector<Tz::CSlice<float>> channels;
  channels.reserve(m_channelCount);
  for (uint64_t channel = 0; channel < m_channelCount; ++channel) {
    channels.push_back(Tz::CSlice<float>::Allocate(static_cast<uint64_t>(capacity)));
  }
  Oru::Sound output(info, pts, std::move(channels));

  int produced = capacity;
  for (uint64_t channel = 0; channel < m_channelCount; ++channel) {
    uint8_t* out = reinterpret_cast<uint8_t*>(output.GetChannel(channel).GetData());
    uint8_t const* in = reinterpret_cast<uint8_t const*>(sound.GetChannel(channel).GetData());
    produced = swr_convert(m_resamplers[channel].get(), &out, produced, &in, inputCount);
    if (produced < 0) {
      Tz::MyPrintf("swr_convert error: %d\n", produced);
      return;
    }
  }
  if (produced == 0) {
    Tz::MyPrintf("SWR: No samples out");
    return;
  }
  m_subscribers(output.Slice(0, static_cast<uint64_t>(produced)));
}
