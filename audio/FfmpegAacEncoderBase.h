#pragma once

#include <cstdint>
#include <string>

extern "C" {
#include <libavutil/channel_layout.h>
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
// engine's units to the subscribers, on the engine's thread. The resampler
// converts every sound to the format, layout and rate the encoder was opened
// with, so a sound of any layout or rate reaches the encoder as it expects.
// A component names its FFmpeg encoder, its codec value and its extra
// options, and stops both workers first thing in its own destructor
// (StopWorkers), so that no subscriber runs while the object is partly
// destroyed.
template <class Interface> class FfmpegAacEncoderBase : public Interface {
public:
  ~FfmpegAacEncoderBase() override { StopWorkers(); }

  void Configure(Oru::AudioEncoder::Config_t const& config) override {
    AVDictionary* options = nullptr;
    av_dict_set_int(&options, "ar", config.sampleRate, 0);
    av_dict_set_int(&options, "ab", config.bitRate, 0);
    av_dict_set_int(&options, "profile", TranslateProfileToFfmpeg(config.profile), 0);
    av_dict_set_int(&options, "ch_layout", static_cast<int64_t>(EncoderLayout(config.channelConfig)), 0);
    AddOptions(&options);
    // The trial open tells what the frames must be like; a failure is logged
    // there, and with no frame size the resampler passes nothing on.
    FfmpegAudioEncoder::Trial_t const trial = m_engine.TryOpen(options);
    m_resampler.ConfigureOutput(trial.frameSize > 0 ? trial.format : AV_SAMPLE_FMT_NONE, trial.frameSize, trial.layout,
                                trial.sampleRate);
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

  // The resampler first (it feeds the engine), then the engine.
  void StopWorkers() {
    m_resampler.Stop();
    m_engine.Stop();
  }

private:
  uint64_t EncoderLayout(Oru::AudioCodecInfo_t::ChannelConfig_e config) const {
    uint64_t layout = TranslateChannelLayoutToFfmpeg(config);
    // Six channels go with back surrounds: the layout of AAC's channel
    // configuration 6, which both encoders take and signal by that number.
    // With side surrounds libfdk refuses to open, and FFmpeg's encoder
    // describes them in a program config element that a decoder working
    // from the configuration number alone (ADTS with configuration 6, a raw
    // stream opened from a channel count) cannot place.
    if (layout == AV_CH_LAYOUT_5POINT1) {
      layout = AV_CH_LAYOUT_5POINT1_BACK;
    }
    return m_engine.GetSupportedLayout(layout);
  }

  Oru::AudioCodecInfo_t::Codec_e m_codec;
  std::string m_encoderName;
  FfmpegAudioEncoder m_engine;
  // Declared last, destroyed first: its worker (the engine's only producer)
  // has stopped before the engine goes.
  FfmpegResampler m_resampler;
};
