// The synchronous sample-rate converter: pass-through, conversion with a
// continuous time line, rebuilding on a new layout or rate, and the sounds
// it cannot deliver.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AudioEncoderTestSupport.h"
#include "Tz/MyPrintf.h"
#include "audio/FfmpegSoundSampleRateConverter.h"

namespace {

using AudioEncoderTest::MakeSound;
using Info = Oru::SoundInfo_t;

// Sounds delivered, with the address each arrived at.
struct Delivered {
  // PutSound hands subscribers a reference, so the sound is copied here to stay readable after the
  // call.
  std::vector<Oru::Sound> sounds;
  // Kept for comparison only and never dereferenced, since a converted sound need not exist any
  // longer once the call is over.
  std::vector<Oru::Sound const*> addresses;

  // The functor captures this, so a Delivered must stay at its address for as long as sounds may
  // arrive.
  Tz::CFunctor<void(Oru::Sound const&)> Functor() {
    return Tz::CFunctor<void(Oru::Sound const&)>::FromCallable([this](Oru::Sound const& sound) {
      sounds.push_back(sound);
      addresses.push_back(&sound);
    });
  }
};

// `count` samples of a tone per channel (channel c at 300 * (c + 1) Hz),
// continuing from sample `first`, with the time of that sample.
// A sound of unknown rate holds silence at time 0.
Oru::Sound Tone(Info const& info, uint64_t first, uint64_t count) {
  // A rate of 0 would divide by zero in the time calculation below, so this case gets a fixed time
  // and silence.
  if (info.sampleFrequency == 0) {
    return MakeSound(count, info, Oru::Pcr(0, 0), [](unsigned, uint64_t) { return 0.0f; });
  }
  // Multiplying before dividing keeps the precision: sample 1024 at 48000 Hz lies at 1024 / 48000
  // s, about 21.33 ms, cut to a whole clock tick.
  Oru::Pcr const pts(static_cast<int64_t>(first) * Oru::Pcr::CLOCK_FREQUENCY / info.sampleFrequency);
  return MakeSound(count, info, pts, [&](unsigned channel, uint64_t i) {
    // The tone is taken at the absolute index first + i, so a sound starting at 1024 continues the
    // phase of one that ended at 1023. A restart at 0 would put a jump into each seam and spoil
    // the frequency and level measurements.
    return AudioEncoderTest::Sine(300.0 * (channel + 1), 0.5, info.sampleFrequency, first + i);
  });
}

struct PassCase {
  char const* name;
  unsigned outputRate; // 0: ConfigureOutput is not called
  uint32_t inputRate;
};

class FfmpegSoundSampleRateConverterPassTest : public ::testing::TestWithParam<PassCase> {};

// Pass-through is checked by address: a copy with the same samples would fail. The same sound goes
// in twice to show that the second delivery is no different from the first.
TEST_P(FfmpegSoundSampleRateConverterPassTest, TheSoundItselfIsDelivered) {
  PassCase const& c = GetParam();
  FfmpegSoundSampleRateConverter converter;
  Delivered delivered;
  converter.Subscribe(delivered.Functor());
  if (c.outputRate != 0) {
    converter.ConfigureOutput(c.outputRate);
  }
  Oru::Sound const sound = Tone(Info{Info::CHANNEL_CONFIG_STEREO, c.inputRate}, 0, 1024);
  converter.PutSound(sound);
  converter.PutSound(sound);
  // ASSERT rather than EXPECT, because the lines below index the vector.
  ASSERT_EQ(delivered.addresses.size(), 2u);
  EXPECT_EQ(delivered.addresses[0], &sound);
  EXPECT_EQ(delivered.addresses[1], &sound);
}

// The three ways to reach pass-through: no output rate set yet, nothing to convert, and an input
// rate from which no ratio can be formed. The last argument turns the name field into the test
// name, so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FfmpegSoundSampleRateConverterPassTest,
                         ::testing::Values(PassCase{"BeforeConfigureOutput", 0, 44100},
                                           PassCase{"EqualRates", 48000, 48000},
                                           PassCase{"UnknownInputRate", 48000, 0}),
                         [](auto const& test) { return std::string(test.param.name); });

struct ConversionCase {
  uint32_t inputRate;
  unsigned outputRate;
};

class FfmpegSoundSampleRateConverterConversionTest : public ::testing::TestWithParam<ConversionCase> {};

// Feeds 40 adjoining sounds through one converter, then checks three things: the length and time
// of the first output, the time of each output against the samples delivered before it, and the
// pitch and level of the joined output.
TEST_P(FfmpegSoundSampleRateConverterConversionTest, ConvertsWithAContinuousTimeLineAndKeepsTheTones) {
  ConversionCase const& c = GetParam();
  Info const info{Info::CHANNEL_CONFIG_STEREO, c.inputRate};
  FfmpegSoundSampleRateConverter converter;
  Delivered delivered;
  converter.Subscribe(delivered.Functor());
  converter.ConfigureOutput(c.outputRate);
  int const sounds = 40;
  for (int k = 0; k < sounds; ++k) {
    converter.PutSound(Tone(info, static_cast<uint64_t>(k) * 1024, 1024));
  }
  // One output per input: the delay shortens the first sound but does not swallow it.
  ASSERT_EQ(delivered.sounds.size(), static_cast<size_t>(sounds));

  // The first sound loses the resamplers' delay: fewer samples than the
  // rate ratio gives, and the same time as its input.
  Oru::Sound const& first = delivered.sounds.front();
  // For 44100 to 48000 this is 1024 * 48000 / 44100 = 1114.56, rounded up to 1115. The first sound
  // must then hold between 1052 and 1114 samples.
  auto const ratioCount = static_cast<uint64_t>(std::ceil(1024.0 * c.outputRate / c.inputRate));
  EXPECT_LT(first.GetSampleCount(), ratioCount);
  EXPECT_GT(first.GetSampleCount(), ratioCount - 64);
  EXPECT_EQ(first.GetPts(), Oru::Pcr(0, 0));

  uint64_t total = 0;
  // One joined sample row per channel, so that the measurements at the end also run across the
  // seams between sounds.
  std::vector<std::vector<float>> output(2);
  for (size_t k = 0; k < delivered.sounds.size(); ++k) {
    Oru::Sound const& sound = delivered.sounds[k];
    EXPECT_EQ(sound.GetSampleFrequency(), c.outputRate);
    EXPECT_EQ(sound.GetInfo().channelConfig, Info::CHANNEL_CONFIG_STEREO);
    // The loop below reads two channels, so another count has to end the test here.
    ASSERT_EQ(sound.GetChannelCount(), 2u);
    // Each sound starts where the previous one ended (within the rounding
    // of the 90 kHz base): its time is moved back by the delay still held.
    int64_t const expected = static_cast<int64_t>(total) * Oru::Pcr::BASE_FREQUENCY / c.outputRate;
    // The expected time is cut to a whole tick: 1100 samples delivered at 48000 Hz give 1100 *
    // 90000 / 48000 = 2062.5, so 2062. The tolerance of 1.5 ticks does not grow with k, so an
    // error that adds up from sound to sound is caught.
    EXPECT_NEAR(static_cast<double>(sound.GetPts().GetBase()), static_cast<double>(expected), 1.5) << "sound " << k;
    // Added only after the time check, which needs the count of samples before this sound.
    total += sound.GetSampleCount();
    for (unsigned channel = 0; channel < 2; ++channel) {
      output[channel].insert(output[channel].end(), sound.GetChannel(channel).begin(), sound.GetChannel(channel).end());
    }
  }
  // All but the delay comes out.
  double const ideal = static_cast<double>(sounds) * 1024.0 * c.outputRate / c.inputRate;
  // For 44100 to 48000 the ideal is 40960 * 48000 / 44100, about 44582. The 64 samples are allowed
  // for the whole run, not per sound, so losing a delay at every seam would fail.
  EXPECT_NEAR(static_cast<double>(total), ideal, 64.0);
  for (unsigned channel = 0; channel < 2; ++channel) {
    // total is unsigned and has to exceed 4000 here, or the subtraction wraps. The shortest case,
    // 48000 to 44100, gives about 37632 samples.
    double const frequency = AudioEncoderTest::EstimateFrequency(output[channel], c.outputRate, 2000, total - 4000);
    EXPECT_NEAR(frequency, 300.0 * (channel + 1), 0.5) << "channel " << channel;
    // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354, so this catches a changed
    // gain that the frequency check would not notice.
    EXPECT_NEAR(AudioEncoderTest::Rms(output[channel], 2000, total - 4000), 0.5 / std::sqrt(2.0), 0.005);
  }
}

// Covers a rising and a falling rate with the awkward ratios 160/147 and 147/160, and the simple
// ratio 3/2.
INSTANTIATE_TEST_SUITE_P(Rates, FfmpegSoundSampleRateConverterConversionTest,
                         ::testing::Values(ConversionCase{44100, 48000}, ConversionCase{48000, 44100},
                                           ConversionCase{32000, 48000}));

TEST(FfmpegSoundSampleRateConverter, ANewChannelCountRebuildsTheResamplers) {
  FfmpegSoundSampleRateConverter converter;
  Delivered delivered;
  converter.Subscribe(delivered.Functor());
  converter.ConfigureOutput(48000);
  converter.PutSound(Tone(Info{Info::CHANNEL_CONFIG_STEREO, 44100}, 0, 4096));
  // Starts at sample 0 again, so a converter that still held stereo samples would give itself away
  // by another count or time than the first sound had.
  converter.PutSound(Tone(Info{Info::CHANNEL_CONFIG_3_0, 44100}, 0, 4096));
  ASSERT_EQ(delivered.sounds.size(), 2u);
  Oru::Sound const& second = delivered.sounds[1];
  ASSERT_EQ(second.GetChannelCount(), 3u);
  EXPECT_EQ(second.GetInfo().channelConfig, Info::CHANNEL_CONFIG_3_0);
  // A fresh start: the same count and time as a first sound, and every
  // channel carries its own tone.
  EXPECT_EQ(second.GetSampleCount(), delivered.sounds[0].GetSampleCount());
  EXPECT_EQ(second.GetPts(), Oru::Pcr(0, 0));
  for (unsigned channel = 0; channel < 3; ++channel) {
    std::vector<float> const samples(second.GetChannel(channel).begin(), second.GetChannel(channel).end());
    // Only about 4458 samples, less than a tenth of a second, are at hand, and the tolerance is
    // wider than in the long run above.
    EXPECT_NEAR(AudioEncoderTest::EstimateFrequency(samples, 48000, 100, samples.size() - 200), 300.0 * (channel + 1),
                1.0);
  }
}

// An invalid sound between two halves of a stream is handed on as it is and
// leaves the conversion alone: the samples around it come out exactly as
// without it (no rebuilt resamplers, no samples lost from their delay).
TEST(FfmpegSoundSampleRateConverter, AnInvalidSoundMidStreamIsPassedOnAndChangesNoSample) {
  Info const stereo{Info::CHANNEL_CONFIG_STEREO, 48000};
  // Each run builds its own converter, so both start from the same state and differ only in the
  // invalid sound.
  auto const convert = [&](bool withInvalid) {
    FfmpegSoundSampleRateConverter converter;
    Delivered delivered;
    converter.Subscribe(delivered.Functor());
    converter.ConfigureOutput(44100);
    for (uint64_t n = 0; n < 8; ++n) {
      converter.PutSound(Tone(stereo, n * 1000, 1000));
      // The invalid sound follows the fourth valid one, which puts it at index 4 of the delivered
      // sounds. The checks below rely on that index.
      if (withInvalid && n == 3) {
        converter.PutSound(Oru::Sound());
      }
    }
    return delivered.sounds;
  };
  std::vector<Oru::Sound> const plain = convert(false);
  std::vector<Oru::Sound> const interrupted = convert(true);
  ASSERT_EQ(interrupted.size(), plain.size() + 1);
  EXPECT_FALSE(interrupted[4].IsValid());
  std::vector<Oru::Sound> valid = interrupted;
  // With the extra entry removed, index i means the same input in both runs.
  valid.erase(valid.begin() + 4);
  for (size_t i = 0; i < plain.size(); ++i) {
    SCOPED_TRACE("sound " + std::to_string(i));
    ASSERT_EQ(valid[i].GetSampleCount(), plain[i].GetSampleCount());
    EXPECT_EQ(valid[i].GetPts(), plain[i].GetPts());
    for (unsigned channel = 0; channel < 2; ++channel) {
      std::vector<float> const a(plain[i].GetChannel(channel).begin(), plain[i].GetChannel(channel).end());
      std::vector<float> const b(valid[i].GetChannel(channel).begin(), valid[i].GetChannel(channel).end());
      // Exact equality is intended: both runs do the same arithmetic, so even a tiny difference
      // means the resampler state was touched.
      EXPECT_EQ(a, b) << "channel " << channel;
    }
  }
}

TEST(FfmpegSoundSampleRateConverter, ANewOutputRateRebuildsTheResamplers) {
  FfmpegSoundSampleRateConverter converter;
  Delivered delivered;
  converter.Subscribe(delivered.Functor());
  converter.ConfigureOutput(48000);
  Info const info{Info::CHANNEL_CONFIG_STEREO, 44100};
  converter.PutSound(Tone(info, 0, 1024));
  converter.ConfigureOutput(32000);
  converter.PutSound(Tone(info, 1024, 1024));
  converter.ConfigureOutput(44100); // now equal: the sound passes
  // Named rather than passed as a temporary, because its address is compared at the end.
  Oru::Sound const last = Tone(info, 2048, 1024);
  converter.PutSound(last);
  ASSERT_EQ(delivered.sounds.size(), 3u);
  EXPECT_EQ(delivered.sounds[0].GetSampleFrequency(), 48000u);
  EXPECT_EQ(delivered.sounds[1].GetSampleFrequency(), 32000u);
  // Nothing held over from the 48 kHz resamplers: the time is the input's.
  EXPECT_EQ(delivered.sounds[1].GetPts(), Tone(info, 1024, 1).GetPts());
  // In whole numbers 1024 * 32000 / 44100 is 743. Fewer samples than that show that the new
  // resamplers begin with their own delay.
  EXPECT_LT(delivered.sounds[1].GetSampleCount(), 1024u * 32000 / 44100);
  EXPECT_EQ(delivered.addresses[2], &last);
}

struct BrokenCase {
  char const* name;
  uint32_t inputRate;
  // The one log line expected, which tells at which step building the resamplers failed.
  char const* line;
};

class FfmpegSoundSampleRateConverterBrokenTest : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(FfmpegSoundSampleRateConverterBrokenTest, ARateTheResamplersRefuseDeliversNothingUntilTheRateChanges) {
  BrokenCase const& c = GetParam();
  // Has to exist before the first PutSound, which is where the resamplers are built and the
  // failure is logged.
  Tz::CLogCapture capture;
  FfmpegSoundSampleRateConverter converter;
  Delivered delivered;
  converter.Subscribe(delivered.Functor());
  converter.ConfigureOutput(48000);
  Info const broken{Info::CHANNEL_CONFIG_STEREO, c.inputRate};
  converter.PutSound(Tone(broken, 0, 1024));
  // The same refused rate again: it must neither deliver nor log a second time, so the failed
  // build is not repeated for each sound.
  converter.PutSound(Tone(broken, 1024, 1024));
  EXPECT_TRUE(delivered.sounds.empty());
  EXPECT_EQ(capture.Lines(), std::vector<std::string>{c.line}); // logged when building, once
  // A usable rate builds working resamplers again.
  converter.PutSound(Tone(Info{Info::CHANNEL_CONFIG_STEREO, 44100}, 0, 1024));
  ASSERT_EQ(delivered.sounds.size(), 1u);
  EXPECT_EQ(delivered.sounds[0].GetSampleFrequency(), 48000u);
}

// 3000000000 fits uint32_t but not int, whose maximum is 2147483647, and fails at creation.
// 2147483647 itself still fits, gets past creation and fails at initialization.
INSTANTIATE_TEST_SUITE_P(Cases, FfmpegSoundSampleRateConverterBrokenTest,
                         ::testing::Values(BrokenCase{"RateBeyondInt", 3000000000u, "Unable to create swr context"},
                                           BrokenCase{"RateTooHighToInitialize", 2147483647u,
                                                      "Unable to initialize swr context"}),
                         [](auto const& test) { return std::string(test.param.name); });

TEST(FfmpegSoundSampleRateConverter, ASoundThatYieldsNoSampleIsLoggedAndNotDelivered) {
  Tz::CLogCapture capture;
  FfmpegSoundSampleRateConverter converter;
  Delivered delivered;
  converter.Subscribe(delivered.Functor());
  converter.ConfigureOutput(48000);
  // One sample at 44100 Hz is worth about 1.09 samples at 48000 Hz, less than the resamplers hold
  // back, so nothing comes out.
  converter.PutSound(Tone(Info{Info::CHANNEL_CONFIG_STEREO, 44100}, 0, 1));
  EXPECT_TRUE(delivered.sounds.empty());
  EXPECT_EQ(capture.Lines(), std::vector<std::string>{"SWR: No samples out"});
}

TEST(FfmpegSoundSampleRateConverter, DrainDeliversNothingAndSubscribersRunInOrder) {
  FfmpegSoundSampleRateConverter converter;
  std::vector<std::string> calls;
  auto first =
      Tz::CFunctor<void(Oru::Sound const&)>::FromCallable([&](Oru::Sound const&) { calls.push_back("first"); });
  auto second =
      Tz::CFunctor<void(Oru::Sound const&)>::FromCallable([&](Oru::Sound const&) { calls.push_back("second"); });
  // Subscribe returns the number of subscribers after the call, and Unsubscribe below likewise
  // returns how many remain.
  EXPECT_EQ(converter.Subscribe(first), 1u);
  EXPECT_EQ(converter.Subscribe(second), 2u);
  converter.ConfigureOutput(48000);
  converter.PutSound(Tone(Info{Info::CHANNEL_CONFIG_STEREO, 44100}, 0, 1024));
  // The resamplers still hold their delay at this point, but Drain does not flush it: the journal
  // keeps the two calls made by PutSound.
  converter.Drain();
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(converter.Unsubscribe(first), 1u);
  converter.PutSound(Tone(Info{Info::CHANNEL_CONFIG_STEREO, 44100}, 1024, 1024));
  EXPECT_EQ(calls.back(), "second");
  // Two calls from the first sound and one from the second, which only the remaining subscriber
  // received.
  EXPECT_EQ(calls.size(), 3u);
}

} // namespace
