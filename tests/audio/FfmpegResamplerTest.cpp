// The encoders' format and frame-size stage: frames of exactly the frame size
// in the configured format, the short last frame of a drain, fresh graphs
// after a drain or new settings, and what happens without settings.

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "AudioEncoderTestSupport.h"
#include "Tz/CSemaphore.h"
#include "Tz/MyPrintf.h"
#include "audio/FfmpegResampler.h"

namespace {

using AudioEncoderTest::FrameCollector;
using AudioEncoderTest::MakeSound;

Oru::SoundInfo_t const STEREO_48K{Oru::SoundInfo_t::CHANNEL_CONFIG_STEREO, 48000};

// Sound number k (from 1) holds k / 64 on the left and -k / 64 on the right,
// so every output sample tells which sound it came from.
float Marker(unsigned sound, unsigned channel) {
  float const value = static_cast<float>(sound) / 64.0f;
  return channel == 0 ? value : -value;
}

Oru::Sound MarkedSound(unsigned number, uint64_t count, Oru::SoundInfo_t const& info = STEREO_48K,
                       Oru::Pcr const& pts = Oru::Pcr()) {
  return MakeSound(count, info, pts, [number](unsigned channel, uint64_t) { return Marker(number, channel); });
}

// The sound each output sample came from, over all frames (0 for a sample
// that matches no sound).
std::vector<unsigned> SourcesOf(std::vector<Ffmpeg::FramePtr> const& frames) {
  std::vector<unsigned> sources;
  for (auto const& frame : frames) {
    for (int i = 0; i < frame->nb_samples; ++i) {
      double const left = AudioEncoderTest::ReadSample(frame.get(), 0, i);
      double const right = AudioEncoderTest::ReadSample(frame.get(), 1, i);
      auto const number = static_cast<unsigned>(std::lround(left * 64.0));
      bool const matches = std::abs(left - Marker(number, 0)) < 1e-4 && std::abs(right - Marker(number, 1)) < 1e-4;
      sources.push_back(matches ? number : 0);
    }
  }
  return sources;
}

std::vector<unsigned> Expected(std::vector<uint64_t> const& soundSizes) {
  std::vector<unsigned> sources;
  for (size_t k = 0; k < soundSizes.size(); ++k) {
    sources.insert(sources.end(), soundSizes[k], static_cast<unsigned>(k + 1));
  }
  return sources;
}

class FfmpegResamplerTest : public ::testing::Test {
protected:
  void SetUp() override { resampler.Subscribe(collector.Functor()); }

  FrameCollector collector;
  FfmpegResampler resampler;
};

struct CutCase {
  char const* name;
  AVSampleFormat format;
  int frameSize;
  std::vector<uint64_t> soundSizes;
  std::vector<int> frameSizes; // all frames, the drain's included
};

class FfmpegResamplerCutTest : public FfmpegResamplerTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(FfmpegResamplerCutTest, CutsSoundsIntoFramesOfTheFrameSizeAndDrainsTheRest) {
  CutCase const& c = GetParam();
  resampler.ConfigureOutput(c.format, c.frameSize);
  for (size_t k = 0; k < c.soundSizes.size(); ++k) {
    resampler.PutSound(MarkedSound(static_cast<unsigned>(k + 1), c.soundSizes[k]));
  }
  resampler.Drain();
  EXPECT_EQ(collector.Sizes(), c.frameSizes);
  auto frames = collector.Take();
  for (auto const& frame : frames) {
    EXPECT_EQ(frame->format, c.format);
    EXPECT_EQ(frame->sample_rate, 48000);
    EXPECT_EQ(frame->ch_layout.nb_channels, 2);
  }
  // Every sample arrives once, in order, converted to the output format.
  EXPECT_EQ(SourcesOf(frames), Expected(c.soundSizes));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FfmpegResamplerCutTest,
    ::testing::Values(CutCase{"ThreeSoundsOf480", AV_SAMPLE_FMT_FLTP, 1024, {480, 480, 480}, {1024, 416}},
                      CutCase{"Drain1500", AV_SAMPLE_FMT_S16, 1024, {1500}, {1024, 476}},
                      CutCase{"ExactlyOneFrame", AV_SAMPLE_FMT_FLTP, 1024, {1024}, {1024}},
                      CutCase{"LessThanAFrame", AV_SAMPLE_FMT_S16, 512, {100, 100}, {200}},
                      CutCase{
                          "FiveSoundsPacked", AV_SAMPLE_FMT_FLT, 1024, {480, 480, 480, 480, 480}, {1024, 1024, 352}},
                      CutCase{"Heaac2048", AV_SAMPLE_FMT_S32, 2048, {1000, 1000, 1000}, {2048, 952}},
                      CutCase{"NoSound", AV_SAMPLE_FMT_S16, 1024, {}, {}}),
    [](auto const& test) { return std::string(test.param.name); });

TEST_F(FfmpegResamplerTest, AFullFrameComesWithoutADrainOnceTheThirdSoundArrives) {
  resampler.ConfigureOutput(AV_SAMPLE_FMT_S16, 1024);
  for (unsigned k = 1; k <= 3; ++k) {
    resampler.PutSound(MarkedSound(k, 480));
  }
  ASSERT_TRUE(AudioEncoderTest::WaitFor([&] { return collector.Count() == 1; }));
  EXPECT_EQ(collector.Sizes(), std::vector<int>{1024});
  resampler.Drain();
  EXPECT_EQ(collector.Sizes(), (std::vector<int>{1024, 416}));
}

struct TimeCase {
  uint32_t rate;
  int64_t firstPts; // in 1/rate
};

class FfmpegResamplerTimeTest : public FfmpegResamplerTest, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(FfmpegResamplerTimeTest, OutputTimesCountSamplesAtTheSoundRate) {
  Oru::SoundInfo_t const info{Oru::SoundInfo_t::CHANNEL_CONFIG_STEREO, GetParam().rate};
  resampler.ConfigureOutput(AV_SAMPLE_FMT_FLTP, 1024);
  resampler.PutSound(MarkedSound(1, 1500, info, Oru::Pcr(90000, 0))); // 1 s
  resampler.PutSound(
      MarkedSound(2, 1500, info, Oru::Pcr(90000, 0) + Oru::Pcr(1500 * 27000000LL / info.sampleFrequency)));
  resampler.Drain();
  auto const frames = collector.Take();
  ASSERT_EQ(frames.size(), 3u);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i]->pts, GetParam().firstPts + static_cast<int64_t>(i) * 1024) << "frame " << i;
    EXPECT_EQ(frames[i]->sample_rate, static_cast<int>(info.sampleFrequency));
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, FfmpegResamplerTimeTest,
                         ::testing::Values(TimeCase{48000, 48000}, TimeCase{44100, 44100}, TimeCase{32000, 32000}));

TEST_F(FfmpegResamplerTest, ASoundAfterADrainStartsAFreshGraph) {
  resampler.ConfigureOutput(AV_SAMPLE_FMT_FLTP, 1024);
  resampler.PutSound(MarkedSound(1, 1500, STEREO_48K, Oru::Pcr(0, 0)));
  resampler.Drain();
  ASSERT_EQ(collector.Sizes(), (std::vector<int>{1024, 476}));
  collector.Take();

  resampler.PutSound(MarkedSound(2, 600, STEREO_48K, Oru::Pcr(900000, 0))); // 10 s
  resampler.Drain();
  auto const frames = collector.Take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]->nb_samples, 600);
  EXPECT_EQ(frames[0]->pts, 480000);
  EXPECT_EQ(SourcesOf(frames), std::vector<unsigned>(600, 2u));
}

struct SettingsCase {
  char const* name;
  AVSampleFormat format;
  int frameSize;
  std::vector<int> framesAfter; // frames once the new settings are in place
  unsigned leftoverSamples;     // samples of the first sound that survive the change
};

class FfmpegResamplerSettingsTest : public FfmpegResamplerTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(FfmpegResamplerSettingsTest, OnlyNewOutputSettingsRebuildTheGraph) {
  SettingsCase const& c = GetParam();
  resampler.ConfigureOutput(AV_SAMPLE_FMT_FLTP, 1024);
  resampler.PutSound(MarkedSound(1, 1100));
  // The first frame shows the sound went through the graph; 76 samples wait in it.
  ASSERT_TRUE(AudioEncoderTest::WaitFor([&] { return collector.Count() == 1; }));
  collector.Take();

  resampler.ConfigureOutput(c.format, c.frameSize);
  resampler.PutSound(MarkedSound(2, 600));
  resampler.Drain();
  EXPECT_EQ(collector.Sizes(), c.framesAfter);
  std::vector<unsigned> expected(c.leftoverSamples, 1u);
  expected.insert(expected.end(), 600, 2u);
  EXPECT_EQ(SourcesOf(collector.Take()), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, FfmpegResamplerSettingsTest,
                         ::testing::Values(SettingsCase{"Unchanged", AV_SAMPLE_FMT_FLTP, 1024, {676}, 76},
                                           SettingsCase{"NewFrameSize", AV_SAMPLE_FMT_FLTP, 512, {512, 88}, 0},
                                           SettingsCase{"NewFormat", AV_SAMPLE_FMT_S16, 1024, {600}, 0}),
                         [](auto const& test) { return std::string(test.param.name); });

struct UnconfiguredCase {
  char const* name;
  bool configure;
  AVSampleFormat format;
  int frameSize;
};

class FfmpegResamplerUnconfiguredTest : public FfmpegResamplerTest,
                                        public ::testing::WithParamInterface<UnconfiguredCase> {};

TEST_P(FfmpegResamplerUnconfiguredTest, SoundsAreDroppedAndDrainStillReturns) {
  UnconfiguredCase const& c = GetParam();
  if (c.configure) {
    resampler.ConfigureOutput(c.format, c.frameSize);
  }
  Tz::CLogCapture capture;
  resampler.PutSound(MarkedSound(1, 2000));
  resampler.PutSound(MarkedSound(2, 2000));
  resampler.Drain();
  resampler.Drain();
  EXPECT_EQ(collector.Count(), 0u);
  EXPECT_TRUE(capture.Lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, FfmpegResamplerUnconfiguredTest,
                         ::testing::Values(UnconfiguredCase{"NeverConfigured", false, AV_SAMPLE_FMT_NONE, 0},
                                           UnconfiguredCase{"NoFormat", true, AV_SAMPLE_FMT_NONE, 1024},
                                           UnconfiguredCase{"NoFrameSize", true, AV_SAMPLE_FMT_S16, 0}),
                         [](auto const& test) { return std::string(test.param.name); });

TEST_F(FfmpegResamplerTest, OutputSettingsRemovedMidStreamStopTheFlow) {
  resampler.ConfigureOutput(AV_SAMPLE_FMT_FLTP, 1024);
  resampler.PutSound(MarkedSound(1, 1100));
  ASSERT_TRUE(AudioEncoderTest::WaitFor([&] { return collector.Count() == 1; }));
  resampler.ConfigureOutput(AV_SAMPLE_FMT_NONE, 0); // the encoder could not be opened
  resampler.PutSound(MarkedSound(2, 2048));
  resampler.Drain();
  EXPECT_EQ(collector.Sizes(), std::vector<int>{1024});
}

TEST_F(FfmpegResamplerTest, ASoundOfAnotherRateOrLayoutGetsAGraphOfItsOwn) {
  Tz::CLogCapture capture;
  resampler.ConfigureOutput(AV_SAMPLE_FMT_S16, 1024);
  resampler.PutSound(MarkedSound(1, 1024, STEREO_48K));
  resampler.PutSound(MarkedSound(2, 1024, Oru::SoundInfo_t{Oru::SoundInfo_t::CHANNEL_CONFIG_STEREO, 44100}));
  resampler.PutSound(MarkedSound(3, 1024, Oru::SoundInfo_t{Oru::SoundInfo_t::CHANNEL_CONFIG_MONO, 44100}));
  resampler.Drain();
  auto const frames = collector.Take();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]->sample_rate, 48000);
  EXPECT_EQ(frames[1]->sample_rate, 44100);
  EXPECT_EQ(frames[1]->ch_layout.nb_channels, 2);
  EXPECT_EQ(frames[2]->sample_rate, 44100);
  EXPECT_EQ(frames[2]->ch_layout.nb_channels, 1);
  EXPECT_NEAR(AudioEncoderTest::ReadSample(frames[2].get(), 0, 100), Marker(3, 0), 1e-4);
  EXPECT_TRUE(capture.Lines().empty()) << capture.Lines().front();
}

// A sound of a new rate or layout mid-stream, into fixed output settings (as
// an encoder sets them): the old graph's remainder is not lost but joins the
// next frame; every frame but the drain's last is whole, and times count on.
struct ChangeCase {
  char const* name;
  Oru::SoundInfo_t second;
  uint64_t secondCount; // samples of the second sound
  size_t outputSamples; // at the output rate
};

class FfmpegResamplerChangeTest : public FfmpegResamplerTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(FfmpegResamplerChangeTest, AGraphReplacedMidStreamHandsOnItsRemainder) {
  ChangeCase const& c = GetParam();
  Tz::CLogCapture capture;
  resampler.ConfigureOutput(AV_SAMPLE_FMT_FLTP, 1024, AV_CH_LAYOUT_STEREO, 48000);
  resampler.PutSound(MarkedSound(1, 3000, STEREO_48K, Oru::Pcr(0, 0)));
  resampler.PutSound(
      MakeSound(c.secondCount, c.second, Oru::Pcr(3000 * 90000 / 48000, 0), [](unsigned, uint64_t) { return 0.25f; }));
  resampler.Drain();
  auto const frames = collector.Take();
  ASSERT_FALSE(frames.empty());
  size_t total = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i]->sample_rate, 48000);
    EXPECT_EQ(frames[i]->ch_layout.nb_channels, 2);
    EXPECT_EQ(frames[i]->pts, static_cast<int64_t>(total)) << "frame " << i;
    if (i + 1 < frames.size()) {
      EXPECT_EQ(frames[i]->nb_samples, 1024) << "frame " << i;
    }
    total += static_cast<size_t>(frames[i]->nb_samples);
  }
  EXPECT_EQ(total, c.outputSamples);
  // The first sound's 3000 samples all came out, marked as they went in.
  std::vector<unsigned> const sources = SourcesOf(frames);
  EXPECT_EQ(std::count(sources.begin(), sources.end(), 1u), 3000);
  EXPECT_TRUE(capture.Lines().empty()) << capture.Lines().front();
}

INSTANTIATE_TEST_SUITE_P(
    Changes, FfmpegResamplerChangeTest,
    ::testing::Values(ChangeCase{"Layout", Oru::SoundInfo_t{Oru::SoundInfo_t::CHANNEL_CONFIG_MONO, 48000}, 1000, 4000},
                      ChangeCase{"Rate", Oru::SoundInfo_t{Oru::SoundInfo_t::CHANNEL_CONFIG_STEREO, 24000}, 1000, 5000}),
    [](auto const& test) { return std::string(test.param.name); });

// Invalid sounds between valid ones are not drain markers: no short frame
// mid-stream, and the drain that follows still waits for all the samples.
TEST_F(FfmpegResamplerTest, InvalidSoundsAreIgnored) {
  resampler.ConfigureOutput(AV_SAMPLE_FMT_S16, 1024);
  for (unsigned k = 1; k <= 5; ++k) {
    resampler.PutSound(Oru::Sound());
    resampler.PutSound(MarkedSound(k, 600));
  }
  resampler.Drain();
  EXPECT_EQ(collector.Sizes(), (std::vector<int>{1024, 1024, 952}));
  EXPECT_EQ(SourcesOf(collector.Take()), Expected({600, 600, 600, 600, 600}));
}

// A sound the conversion refuses (labelled 5.1, two channels) costs its one
// line and nothing else: the graph it would have replaced carries on, or is
// built again for the next good sound, whichever came first.
TEST_F(FfmpegResamplerTest, ASoundTheConversionRefusesCostsOneLineAndNothingElse) {
  resampler.ConfigureOutput(AV_SAMPLE_FMT_S16, 1024);
  std::vector<Tz::CSlice<float>> two = {Tz::CSlice<float>::Allocate(600), Tz::CSlice<float>::Allocate(600)};
  Oru::Sound const refused(Oru::SoundInfo_t{Oru::SoundInfo_t::CHANNEL_CONFIG_5_1, 48000}, Oru::Pcr(), two);
  Tz::CLogCapture log;
  resampler.PutSound(refused); // before any graph: the settings are still new
  resampler.PutSound(MarkedSound(1, 600));
  resampler.PutSound(refused); // another input description: the graph is flushed for it
  resampler.PutSound(MarkedSound(2, 600));
  resampler.PutSound(MarkedSound(3, 600));
  resampler.Drain();
  std::vector<std::string> ours;
  for (auto const& line : log.Lines()) {
    if (line.rfind("[", 0) != 0) {
      ours.push_back(line);
    }
  }
  EXPECT_EQ(ours, std::vector<std::string>(2, "ConvertSoundToAvFrame(): A sound of configuration 6 has 2 of its 6 "
                                              "channels"));
  EXPECT_EQ(SourcesOf(collector.Take()), Expected({600, 600, 600}));
}

TEST(FfmpegResamplerLifetime, FramesWithoutASubscriberAreNotKept) {
  // Under the leak checker: a clone nobody takes over would be reported.
  FfmpegResampler resampler;
  resampler.ConfigureOutput(AV_SAMPLE_FMT_S16, 256);
  resampler.PutSound(MarkedSound(1, 1000));
  resampler.Drain();
}

TEST(FfmpegResamplerLifetime, DestroyingWithSoundsQueuedNeitherHangsNorLeaks) {
  Oru::Sound const first = MarkedSound(1, 256);
  Tz::CPtrRef* const holder = first.GetChannel(0).GetHolder();
  Tz::CSemaphore entered(0);
  Tz::CSemaphore never(0);
  {
    FfmpegResampler resampler;
    // The subscriber holds the worker until the resampler is destroyed.
    resampler.Subscribe(Tz::CFunctor<void(AVFrame*)>::FromCallable([&](AVFrame* frame) {
      av_frame_free(&frame);
      entered.Signal();
      never.Wait();
    }));
    resampler.ConfigureOutput(AV_SAMPLE_FMT_S16, 256);
    resampler.PutSound(first);
    ASSERT_TRUE(entered.Wait(10000));
    for (uint32_t i = 0; i < FfmpegResampler::MAX_QUEUE_SIZE; ++i) {
      resampler.PutSound(first); // the queue fills up with shares of the same memory
    }
    EXPECT_GT(holder->GetCount(), FfmpegResampler::MAX_QUEUE_SIZE);
  }
  // Only our own sound still refers to the samples.
  EXPECT_EQ(holder->GetCount(), 1u);
}

} // namespace
