#pragma once

#include <cstdint>
#include <string>

extern "C" {
#include <libavutil/dict.h>
}

#include "Oru/AudioCodecInfo.h"
#include "Oru/AudioEncoder.h"
#include "Oru/Sound.h"
#include "Tz/CFunctor.h"
#include "audio/FfmpegAudioEncoder.h"
#include "audio/FfmpegResampler.h"
#include "common/FfmpegConvert.h"

// What the four AAC encoder components share: an FfmpegAudioEncoder engine
// fed by an FfmpegResampler. Sounds go into the resampler, its frames (in the
// encoder's sample format, cut to its frame size) into the engine, and the
// engine's units to the subscribers, on the engine's thread. A component
// names its FFmpeg encoder, its codec value and its extra options.
template <class Interface> class FfmpegAacEncoderBase : public Interface {
public:
  ~FfmpegAacEncoderBase() override = default;

  void Configure(Oru::AudioEncoder::Config_t const& config) override {
    AVDictionary* options = nullptr;
    av_dict_set_int(&options, "ar", config.sampleRate, 0);
    av_dict_set_int(&options, "ab", config.bitRate, 0);
    av_dict_set_int(&options, "profile", TranslateProfileToFfmpeg(config.profile), 0);
    av_dict_set_int(&options, "ch_layout", static_cast<int64_t>(TranslateChannelLayoutToFfmpeg(config.channelConfig)),
                    0);
    AddOptions(&options);
    m_resampler.ConfigureOutput(m_engine.GetSampleFormat(), m_engine.GetFrameSize(options));
    m_engine.Configure(options);
  }

  void PutSound(Oru::Sound const& sound) override { m_resampler.PutSound(sound); }

  uint64_t Subscribe(Oru::AudioEncoder::AuFunctor_t const& functor) override { return m_engine.Subscribe(functor); }
  uint64_t Unsubscribe(Oru::AudioEncoder::AuFunctor_t const& functor) override { return m_engine.Unsubscribe(functor); }

  // The resampler's last, possibly short, frame reaches the engine before
  // the engine flushes.
  bool Drain() override {
    m_resampler.Drain();
    return m_engine.Drain();
  }

protected:
  FfmpegAacEncoderBase(Oru::AudioCodecInfo_t::Codec_e codec, std::string const& encoderName)
      : m_codec(codec), m_encoderName(encoderName), m_engine(codec, encoderName) {
    m_resampler.Subscribe(Tz::MakeMemberFunctor<&FfmpegAudioEncoder::PutAvFrame>(&m_engine));
  }

  // The component's own encoder options, added after the common ones.
  virtual void AddOptions(AVDictionary** /*options*/) const {}

private:
  Oru::AudioCodecInfo_t::Codec_e m_codec;
  std::string m_encoderName;
  FfmpegAudioEncoder m_engine;
  // Declared last, destroyed first: its worker (the engine's only producer)
  // has stopped before the engine goes.
  FfmpegResampler m_resampler;
};
