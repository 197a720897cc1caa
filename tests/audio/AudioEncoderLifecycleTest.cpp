// Lifecycle of the encoders, the resampler and the sample-rate converter as
// a host drives them: destroyed from inside their own callbacks, destroyed
// while a callback calls back in, destroyed with every queue full, and
// drained from two threads at once. The sanitizer builds check what a test
// cannot see (freed state touched, a call through a half-destroyed object).

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "AudioEncoderTestSupport.h"
#include "Oru/AacEncoder.h"
#include "Oru/AacMainEncoder.h"
#include "Oru/AdtsEncoder.h"
#include "Oru/LoasEncoder.h"
#include "Oru/Plugin.h"
#include "Oru/PluginRegistry.h"
#include "Oru/SoundSampleRateConverter.h"
#include "Tz/CSemaphore.h"
#include "Tz/MyPrintf.h"
#include "audio/FfmpegResampler.h"

namespace {

using Encoder = Oru::AudioEncoder;
using Codec = Oru::AudioCodecInfo_t;

constexpr uint32_t RATE = 48000;
constexpr uint64_t SOUND_SIZE = 1000;

Oru::SoundInfo_t const STEREO{Oru::SoundInfo_t::CHANNEL_CONFIG_STEREO, RATE};

Oru::Sound Tone(uint64_t number) {
  Oru::Pcr const pts(static_cast<int64_t>(number * SOUND_SIZE) * Oru::Pcr::BASE_FREQUENCY / RATE, 0);
  return AudioEncoderTest::MakeSound(SOUND_SIZE, STEREO, pts, [number](unsigned channel, uint64_t i) {
    return AudioEncoderTest::Sine(channel == 0 ? 1000.0 : 750.0, 0.4, RATE, number * SOUND_SIZE + i);
  });
}

template <class I> Encoder* Create() { return Oru::PluginFactory<I>::Instance().Create("ffmpeg").release(); }

struct EncoderCase {
  char const* name;
  std::function<Encoder*()> create;
  Encoder::Profile_e profile;
};

std::vector<EncoderCase> const ENCODERS = {
    {"Aac", &Create<Oru::AacEncoder>, Encoder::PROFILE_AAC_LC},
    {"AacMain", &Create<Oru::AacMainEncoder>, Encoder::PROFILE_AAC_MAIN},
    {"Adts", &Create<Oru::AdtsEncoder>, Encoder::PROFILE_AAC_LC},
    {"Loas", &Create<Oru::LoasEncoder>, Encoder::PROFILE_AAC_LC},
};

Encoder::Config_t Stereo(Encoder::Profile_e profile) {
  Encoder::Config_t config;
  config.profile = profile;
  config.channelConfig = Codec::CHANNEL_CONFIG_STEREO;
  config.sampleRate = RATE;
  config.bitRate = 128000;
  return config;
}

// A callback that destroys its component the first time it runs, once the
// host has let it (so that the host is done feeding), and counts its calls.
class DestroyingCallback {
public:
  template <class Component> void Arm(Component* component) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_destroy = [component] { delete component; };
  }
  void Allow() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_allowed = true;
    m_changed.notify_all();
  }
  void Call() {
    std::unique_lock<std::mutex> lock(m_lock);
    ++m_calls;
    if (!m_destroy) {
      return;
    }
    m_changed.wait(lock, [this] { return m_allowed; });
    auto const destroy = std::exchange(m_destroy, nullptr);
    lock.unlock();
    destroy();
    lock.lock();
    m_destroyed = true;
    m_changed.notify_all();
  }
  // Waits until the component is gone, then a little for its worker to
  // finish what it was doing; the calls made in all.
  int Settle() {
    std::unique_lock<std::mutex> lock(m_lock);
    EXPECT_TRUE(m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_destroyed; }));
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    lock.lock();
    return m_calls;
  }

private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::function<void()> m_destroy;
  bool m_allowed = false;
  bool m_destroyed = false;
  int m_calls = 0;
};

class AudioEncoderLifecycleTest : public ::testing::TestWithParam<EncoderCase> {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(Oru::LoadPlugin(ORU_PLUGIN_PATH)); }
};

// A host that tears its chain down from inside the unit callback (on the
// encoder's worker) while frames are still queued: the worker finishes that
// call without touching freed state, is not joined from itself, calls
// nobody afterwards, and the teardown logs nothing.
TEST_P(AudioEncoderLifecycleTest, DestroyingTheEncoderFromItsOwnCallbackIsSafe) {
  auto callback = std::make_shared<DestroyingCallback>();
  Encoder* const encoder = GetParam().create();
  ASSERT_NE(encoder, nullptr);
  callback->Arm(encoder);
  encoder->Subscribe(Tz::CFunctor<void(Oru::AudioAccessUnit const&)>::FromCallable(
      [callback](Oru::AudioAccessUnit const&) { callback->Call(); }));
  Tz::CLogCapture capture;
  encoder->Configure(Stereo(GetParam().profile));
  for (uint64_t k = 0; k < 40; ++k) {
    encoder->PutSound(Tone(k));
  }
  callback->Allow();
  EXPECT_EQ(callback->Settle(), 1);
  EXPECT_TRUE(capture.Lines().empty()) << capture.Lines().front();
}

// A unit callback that calls back into the encoder while the host destroys
// it on another thread: the workers stop before any part of the object goes.
TEST_P(AudioEncoderLifecycleTest, ACallbackCallingBackInDuringDestructionSeesAWholeObject) {
  for (int round = 0; round < 5; ++round) {
    std::unique_ptr<Encoder> encoder(GetParam().create());
    Encoder* const raw = encoder.get();
    std::atomic<int> calls{0};
    auto const other =
        Tz::CFunctor<void(Oru::AudioAccessUnit const&)>::FromCallable([](Oru::AudioAccessUnit const&) {});
    encoder->Subscribe(
        Tz::CFunctor<void(Oru::AudioAccessUnit const&)>::FromCallable([&, raw](Oru::AudioAccessUnit const&) {
          raw->Unsubscribe(other); // a virtual call into the component, not subscribed: no change
          ++calls;
        }));
    encoder->Configure(Stereo(GetParam().profile));
    for (uint64_t k = 0; k < 10; ++k) {
      encoder->PutSound(Tone(k));
    }
    ASSERT_TRUE(AudioEncoderTest::WaitFor([&] { return calls.load() > 0; }));
    encoder.reset();
  }
}

// Destroyed while its worker is held in a delivery, the engine's queue full
// and the resampler's worker waiting for a slot in it: that wait ends with
// the teardown and says nothing (it had logged a lost frame), and nothing
// hangs or leaks.
TEST_P(AudioEncoderLifecycleTest, DestroyingWithEveryQueueFullLogsNothing) {
  std::unique_ptr<Encoder> encoder(GetParam().create());
  Tz::CSemaphore held(0);
  Tz::CSemaphore never(0);
  std::atomic<bool> first{true};
  encoder->Subscribe(Tz::CFunctor<void(Oru::AudioAccessUnit const&)>::FromCallable([&](Oru::AudioAccessUnit const&) {
    if (first.exchange(false)) {
      held.Signal();
      never.Wait(); // ends when the engine's worker is cancelled
    }
  }));
  encoder->Configure(Stereo(GetParam().profile));
  uint64_t k = 0;
  for (; k < 4; ++k) {
    encoder->PutSound(Tone(k));
  }
  ASSERT_TRUE(held.Wait(10000));
  // 150 frames fill the engine's queue, the next holds the resampler, and
  // the resampler's queue takes a few more without blocking this thread.
  for (; k < 4 + 150 + 1 + 5; ++k) {
    encoder->PutSound(Tone(k));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Tz::CLogCapture capture;
  auto const start = std::chrono::steady_clock::now();
  encoder.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(capture.Lines().empty()) << capture.Lines().front();
}

INSTANTIATE_TEST_SUITE_P(Encoders, AudioEncoderLifecycleTest, ::testing::ValuesIn(ENCODERS),
                         [](auto const& test) { return std::string(test.param.name); });

// ---- The resampler ----

// Its subscriber (the engine, in a component) destroying it on its worker.
TEST(FfmpegResamplerLifecycle, DestroyingTheResamplerFromItsOwnCallbackIsSafe) {
  auto callback = std::make_shared<DestroyingCallback>();
  auto* resampler = new FfmpegResampler;
  callback->Arm(resampler);
  resampler->Subscribe(Tz::CFunctor<void(AVFrame*)>::FromCallable([callback](AVFrame* frame) {
    av_frame_free(&frame);
    callback->Call();
  }));
  resampler->ConfigureOutput(AV_SAMPLE_FMT_S16, 256);
  for (uint64_t k = 0; k < 10; ++k) {
    resampler->PutSound(Tone(k)); // four frames per sound
  }
  callback->Allow();
  EXPECT_EQ(callback->Settle(), 1);
}

// Two threads drain one resampler, each after a sound of its own: when a
// Drain() returns, its own sound has come out (one thread's marker released
// the other's wait). Sound k holds the value k / 256 throughout.
TEST(FfmpegResamplerLifecycle, DrainsOnTwoThreadsEachWaitForTheirOwnSamples) {
  FfmpegResampler resampler;
  std::mutex lock;
  std::set<long> seen; // sound numbers found in the output
  resampler.Subscribe(Tz::CFunctor<void(AVFrame*)>::FromCallable([&](AVFrame* frame) {
    {
      std::lock_guard<std::mutex> guard(lock);
      for (int i = 0; i < frame->nb_samples; ++i) {
        seen.insert(std::lround(AudioEncoderTest::ReadSample(frame, 0, i) * 256.0));
      }
    }
    av_frame_free(&frame);
  }));
  resampler.ConfigureOutput(AV_SAMPLE_FMT_FLTP, 1024, AV_CH_LAYOUT_STEREO, RATE);
  std::atomic<int> early{0};
  auto const run = [&](long parity) {
    for (long k = 1 + parity; k < 200; k += 2) {
      resampler.PutSound(AudioEncoderTest::MakeSound(
          SOUND_SIZE, STEREO, Oru::Pcr(0, 0), [k](unsigned, uint64_t) { return static_cast<float>(k) / 256.0f; }));
      resampler.Drain();
      std::lock_guard<std::mutex> guard(lock);
      if (seen.count(k) == 0) {
        ++early;
      }
    }
  };
  std::thread even(run, 0);
  std::thread odd(run, 1);
  even.join();
  odd.join();
  EXPECT_EQ(early.load(), 0) << "drains returned before their own samples came out";
}

// ---- The sample-rate converter ----

// Synchronous: its subscriber runs inside PutSound, on the host's thread,
// and may destroy it there, converting or passing through.
TEST(FfmpegSoundSampleRateConverterLifecycle, DestroyingTheConverterFromItsOwnCallbackIsSafe) {
  ASSERT_TRUE(Oru::LoadPlugin(ORU_PLUGIN_PATH));
  for (unsigned const rate : {44100u, RATE}) {
    SCOPED_TRACE(rate);
    auto converter = Oru::PluginFactory<Oru::SoundSampleRateConverter>::Instance().Create("ffmpeg").release();
    ASSERT_NE(converter, nullptr);
    int calls = 0;
    converter->Subscribe(Tz::CFunctor<void(Oru::Sound const&)>::FromCallable([&](Oru::Sound const&) {
      ++calls;
      delete converter;
    }));
    converter->ConfigureOutput(rate);
    converter->PutSound(Tone(0));
    EXPECT_EQ(calls, 1);
  }
}

} // namespace
