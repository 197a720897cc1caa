#pragma once

// Media fixtures of the audio decoder tests and helpers around the plug-in's
// audio decoders. Every fixture is made by the project's ffmpeg program at
// test time (OruTest::Fixture caches it under <build>/fixtures); the exact
// arguments are the ones written here.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Oru/AudioAccessUnit.h"
#include "Oru/AudioDecoder.h"
#include "Oru/Plugin.h"
#include "Oru/Sound.h"
#include "support/Fixture.h"
#include "tools/HostDemuxer.h"

namespace AudioTest {

// Two tones, left 440 Hz and right 660 Hz, at moderate level.
inline std::string const STEREO_TONES = "aevalsrc=0.5*sin(2*PI*440*t)|0.4*sin(2*PI*660*t)";

// AAC-LC in ADTS, 3 s of two tones:
//   ffmpeg -f lavfi -i "aevalsrc=...:s=RATE:d=3" -c:a aac -b:a 128k -f adts adts-RATE-stereo.aac
inline std::string AdtsStereo(int rate) {
  return OruTest::Fixture("adts-" + std::to_string(rate) + "-stereo.aac",
                          {"-f", "lavfi", "-i", STEREO_TONES + ":s=" + std::to_string(rate) + ":d=3", "-c:a", "aac",
                           "-b:a", "128k", "-f", "adts"});
}

// AAC-LC in ADTS at 48 kHz, 5.1, a different tone on each channel, 2 s:
//   ffmpeg -f lavfi -i "aevalsrc=...:c=5.1:s=48000:d=2" -c:a aac -b:a 256k -f adts adts-48000-5.1.aac
inline std::string AdtsSurround() {
  return OruTest::Fixture(
      "adts-48000-5.1.aac",
      {"-f", "lavfi", "-i",
       "aevalsrc=0.3*sin(2*PI*300*t)|0.3*sin(2*PI*400*t)|0.3*sin(2*PI*500*t)|0.3*sin(2*PI*60*t)|0.3*sin(2*PI*700*t)|"
       "0.3*sin(2*PI*800*t):c=5.1:s=48000:d=2",
       "-c:a", "aac", "-b:a", "256k", "-f", "adts"});
}

// AAC-LC in LATM/LOAS framing, 48 kHz stereo, 3 s:
//   ffmpeg -f lavfi -i "aevalsrc=...:s=48000:d=3" -c:a aac -b:a 128k -f latm loas-48000-stereo.latm
inline std::string LoasStereo() {
  return OruTest::Fixture("loas-48000-stereo.latm", {"-f", "lavfi", "-i", STEREO_TONES + ":s=48000:d=3", "-c:a", "aac",
                                                     "-b:a", "128k", "-f", "latm"});
}

// MPEG-1 Layer II, stereo, 3 s:
//   ffmpeg -f lavfi -i "aevalsrc=...:s=RATE:d=3" -c:a mp2 -b:a 192k -f mp2 mp2-RATE-stereo.mp2
inline std::string Mpeg2Stereo(int rate = 48000) {
  return OruTest::Fixture("mp2-" + std::to_string(rate) + "-stereo.mp2",
                          {"-f", "lavfi", "-i", STEREO_TONES + ":s=" + std::to_string(rate) + ":d=3", "-c:a", "mp2",
                           "-b:a", "192k", "-f", "mp2"});
}

// Decoded samples interleaved (f32le) as the ffmpeg program gives them; for
// MPEG audio with the float decoder, which the plug-in uses too.
inline std::vector<float> OracleSamples(std::string const& path, bool mpegAudio = false) {
  std::vector<std::string> arguments;
  if (mpegAudio) {
    arguments = {"-c:a", "mp2float"};
  }
  arguments.insert(arguments.end(), {"-i", path, "-f", "f32le", "pipe:1"});
  return OruTest::AsFloats(OruTest::FfmpegOutput(arguments));
}

// A new component from the factory of I under "ffmpeg", as a host gets it.
template <class I> std::unique_ptr<I> MakeDecoder() {
  std::unique_ptr<I> decoder = Oru::PluginFactory<I>::Instance().Create("ffmpeg");
  EXPECT_NE(decoder, nullptr) << I::INTERFACE_NAME << " is not registered under \"ffmpeg\"";
  return decoder;
}

// Collects the sounds a decoder delivers (on its worker). Optionally holds the
// worker in the first delivery until Open() is called.
class SoundCollector {
public:
  explicit SoundCollector(Oru::AudioDecoder& decoder, bool gated = false) : m_decoder(decoder), m_gated(gated) {
    m_functor = Tz::CFunctor<void(Oru::Sound const&)>::FromCallable([this](Oru::Sound const& sound) { Add(sound); });
    m_decoder.Subscribe(m_functor);
  }
  ~SoundCollector() {
    Open();
    m_decoder.Unsubscribe(m_functor);
  }

  // Waits until the worker is held in the first delivery.
  bool WaitUntilHeld(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, limit, [this] { return m_held; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_gated = false;
    m_changed.notify_all();
  }

  std::vector<Oru::Sound> Sounds() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_sounds;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_sounds.size();
  }

private:
  void Add(Oru::Sound const& sound) {
    std::unique_lock<std::mutex> lock(m_lock);
    m_sounds.push_back(sound);
    m_held = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return !m_gated; });
  }

  Oru::AudioDecoder& m_decoder;
  Tz::CFunctor<void(Oru::Sound const&)> m_functor;
  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<Oru::Sound> m_sounds;
  bool m_gated;
  bool m_held = false;
};

// Counts the reset-defragmenter requests of a decoder.
class ResetCounter {
public:
  explicit ResetCounter(Oru::AudioDecoder& decoder) : m_decoder(decoder) {
    m_functor = Tz::CFunctor<void(bool)>::FromCallable([this](bool value) {
      std::lock_guard<std::mutex> lock(m_lock);
      m_values.push_back(value);
    });
    m_decoder.SubscribeResetDefragmenter(m_functor);
  }
  ~ResetCounter() { m_decoder.UnsubscribeResetDefragmenter(m_functor); }
  std::vector<bool> Values() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_values;
  }

private:
  Oru::AudioDecoder& m_decoder;
  Tz::CFunctor<void(bool)> m_functor;
  mutable std::mutex m_lock;
  std::vector<bool> m_values;
};

// The channels of the sounds interleaved, as "-f f32le" writes them.
inline std::vector<float> Interleave(std::vector<Oru::Sound> const& sounds) {
  std::vector<float> samples;
  for (Oru::Sound const& sound : sounds) {
    for (uint64_t i = 0; i < sound.GetSampleCount(); ++i) {
      for (unsigned channel = 0; channel < sound.GetChannelCount(); ++channel) {
        samples.push_back(sound.GetChannel(channel)[i]);
      }
    }
  }
  return samples;
}

// Bit-exact comparison that names the first differing sample.
inline ::testing::AssertionResult SameSamples(std::vector<float> const& actual, std::vector<float> const& expected) {
  if (actual.size() != expected.size()) {
    return ::testing::AssertionFailure() << actual.size() << " samples, expected " << expected.size();
  }
  for (size_t i = 0; i < actual.size(); ++i) {
    if (std::memcmp(&actual[i], &expected[i], sizeof(float)) != 0) {
      return ::testing::AssertionFailure() << "sample " << i << " is " << actual[i] << ", expected " << expected[i];
    }
  }
  return ::testing::AssertionSuccess();
}

inline float Peak(std::vector<Oru::Sound> const& sounds) {
  float peak = 0;
  for (float sample : Interleave(sounds)) {
    peak = std::max(peak, std::fabs(sample));
  }
  return peak;
}

} // namespace AudioTest
