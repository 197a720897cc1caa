// The four AAC encoders as a host gets them (from the factories, after
// loading the plug-in): codec values and framing of their units, round trips
// through the ffmpeg program, frame sizes that follow the profile, and sounds
// that arrive before any configuration.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "AudioEncoderTestSupport.h"
#include "Oru/AacDecoder.h"
#include "Oru/AacEncoder.h"
#include "Oru/AacMainEncoder.h"
#include "Oru/AdtsDecoder.h"
#include "Oru/AdtsEncoder.h"
#include "Oru/LoasDecoder.h"
#include "Oru/LoasEncoder.h"
#include "Oru/Plugin.h"
#include "Oru/PluginRegistry.h"
#include "Oru/SoundSampleRateConverter.h"
#include "Tz/MyPrintf.h"
#include "support/Fixture.h"

namespace {

using Codec = Oru::AudioCodecInfo_t;
using Encoder = Oru::AudioEncoder;

constexpr uint32_t RATE = 48000;
constexpr uint64_t LENGTH = RATE;     // one second of tone
constexpr uint64_t SOUND_SIZE = 1000; // not a multiple of any frame size
constexpr double LEFT_HZ = 1000.0;
constexpr double RIGHT_HZ = 750.0;
constexpr double LEFT_LEVEL = 0.5;
constexpr double RIGHT_LEVEL = 0.3;

class FfmpegAacEncodersTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(Oru::LoadPlugin(ORU_PLUGIN_PATH)); }
};

template <class I> std::unique_ptr<Encoder> Create() {
  return std::unique_ptr<Encoder>(Oru::PluginFactory<I>::Instance().Create("ffmpeg").release());
}

enum class Framing_e { RAW, ADTS, LOAS };

struct EncoderCase {
  char const* name;
  std::function<std::unique_ptr<Encoder>()> create;
  Codec::Codec_e codec;
  Framing_e framing;
  Encoder::Profile_e profile;
  int adtsObjectType;                     // for wrapping raw frames so that ffmpeg can read them
  double minSnrDb;                        // round trip of the test tones at 128 kbit/s
  std::vector<std::string> ffmpegEncoder; // the same encoding with the ffmpeg program
};

// FFmpeg's own encoder is far weaker on a loud pure tone in the Main profile
// (about 11 dB on the left channel, the same through the ffmpeg program);
// the byte comparison with the ffmpeg program shows the units are its output.
std::vector<EncoderCase> const ENCODERS = {
    {"Aac",
     &Create<Oru::AacEncoder>,
     Codec::CODEC_AAC,
     Framing_e::RAW,
     Encoder::PROFILE_AAC_LC,
     2,
     40.0,
     {"-c:a", "libfdk_aac", "-profile:a", "aac_low", "-flags", "+global_header"}},
    {"AacMain",
     &Create<Oru::AacMainEncoder>,
     Codec::CODEC_AAC_MAIN,
     Framing_e::RAW,
     Encoder::PROFILE_AAC_MAIN,
     1,
     10.0,
     {"-c:a", "aac", "-profile:a", "aac_main"}},
    {"Adts",
     &Create<Oru::AdtsEncoder>,
     Codec::CODEC_AAC_ADTS,
     Framing_e::ADTS,
     Encoder::PROFILE_AAC_LC,
     0,
     40.0,
     {"-c:a", "libfdk_aac", "-profile:a", "aac_low"}},
    {"Loas",
     &Create<Oru::LoasEncoder>,
     Codec::CODEC_AAC_LATM,
     Framing_e::LOAS,
     Encoder::PROFILE_AAC_LC,
     0,
     40.0,
     {"-c:a", "libfdk_aac", "-profile:a", "aac_low", "-latm", "1"}},
};

Encoder::Config_t Stereo(Encoder::Profile_e profile, uint32_t bitRate = 128000) {
  Encoder::Config_t config;
  config.profile = profile;
  config.channelConfig = Codec::CHANNEL_CONFIG_STEREO;
  config.sampleRate = RATE;
  config.bitRate = bitRate;
  return config;
}

float Reference(unsigned channel, uint64_t index) {
  return channel == 0 ? AudioEncoderTest::Sine(LEFT_HZ, LEFT_LEVEL, RATE, index)
                      : AudioEncoderTest::Sine(RIGHT_HZ, RIGHT_LEVEL, RATE, index);
}

// One second of the two tones in sounds of SOUND_SIZE samples, then a drain.
void EncodeTone(Encoder& encoder) {
  Oru::SoundInfo_t const info{Oru::SoundInfo_t::CHANNEL_CONFIG_STEREO, RATE};
  for (uint64_t first = 0; first < LENGTH; first += SOUND_SIZE) {
    Oru::Pcr const pts(static_cast<int64_t>(first) * Oru::Pcr::BASE_FREQUENCY / RATE, 0);
    encoder.PutSound(AudioEncoderTest::MakeSound(
        SOUND_SIZE, info, pts, [first](unsigned channel, uint64_t i) { return Reference(channel, first + i); }));
  }
  ASSERT_TRUE(encoder.Drain());
}

// Decoded channels against the two tones, the input's sample 0 at index `lag`.
void ExpectBothTones(std::vector<std::vector<float>> const& decoded, int lag, double minSnrDb, char const* name) {
  ASSERT_EQ(decoded.size(), 2u);
  ASSERT_GE(lag, 0);
  double const tones[] = {LEFT_HZ, RIGHT_HZ};
  for (unsigned channel = 0; channel < 2; ++channel) {
    SCOPED_TRACE("channel " + std::to_string(channel));
    std::vector<float> reference(LENGTH);
    for (uint64_t i = 0; i < LENGTH; ++i) {
      reference[i] = Reference(channel, i);
    }
    std::vector<float> const& got = decoded[channel];
    double const snr = AudioEncoderTest::SnrDb(reference, got, lag, 4096, LENGTH - 8192);
    std::printf("%s channel %u: delay %d samples, SNR %.1f dB\n", name, channel, lag, snr);
    EXPECT_GT(snr, minSnrDb);
    // The short last frame made it too: the end of the tone is there.
    ASSERT_GE(got.size(), LENGTH + static_cast<size_t>(lag));
    EXPECT_GT(AudioEncoderTest::SnrDb(reference, got, lag, LENGTH - 2000, 1900), minSnrDb - 3.0);
    std::vector<float> const aligned(got.begin() + lag, got.begin() + lag + LENGTH);
    EXPECT_NEAR(AudioEncoderTest::EstimateFrequency(aligned, RATE, 1000, LENGTH - 2000), tones[channel], 0.5);
    double const level = AudioEncoderTest::Rms(reference, 1000, LENGTH - 2000);
    EXPECT_NEAR(AudioEncoderTest::Rms(aligned, 1000, LENGTH - 2000), level, (minSnrDb > 20.0 ? 0.02 : 0.15) * level);
  }
}

bool StartsWithAdtsSync(Oru::AudioAccessUnit const& unit) {
  uint8_t const* data = unit.GetData().GetData();
  return unit.GetSize() >= 7 && data[0] == 0xFF && (data[1] & 0xF0) == 0xF0;
}

uint64_t AdtsFrameLength(Oru::AudioAccessUnit const& unit) {
  uint8_t const* data = unit.GetData().GetData();
  return (static_cast<uint64_t>(data[3] & 0x03) << 11) | (static_cast<uint64_t>(data[4]) << 3) | (data[5] >> 5);
}

// LOAS AudioSyncStream: 11-bit sync 0x2B7, then a 13-bit length of what follows.
bool StartsWithLoasSync(Oru::AudioAccessUnit const& unit) {
  uint8_t const* data = unit.GetData().GetData();
  return unit.GetSize() >= 3 && data[0] == 0x56 && (data[1] & 0xE0) == 0xE0;
}

uint64_t LoasLength(Oru::AudioAccessUnit const& unit) {
  uint8_t const* data = unit.GetData().GetData();
  return 3 + ((static_cast<uint64_t>(data[1] & 0x1F) << 8) | data[2]);
}

class FfmpegAacEncoderCaseTest : public FfmpegAacEncodersTest, public ::testing::WithParamInterface<EncoderCase> {};

TEST_P(FfmpegAacEncoderCaseTest, UnitsCarryTheCodecValueFramingAndTimes) {
  EncoderCase const& c = GetParam();
  auto encoder = c.create();
  ASSERT_NE(encoder, nullptr);
  AudioEncoderTest::UnitCollector units;
  EXPECT_EQ(encoder->Subscribe(units.Functor()), 1u);
  Tz::CLogCapture capture;
  encoder->Configure(Stereo(c.profile));
  EncodeTone(*encoder);
  // Every option the component sets is one its encoder knows.
  EXPECT_TRUE(capture.Lines().empty()) << capture.Lines().front();

  auto const all = units.Units();
  // One second in 1024-sample frames, plus the encoder's delay.
  ASSERT_GE(all.size(), (LENGTH + 1023) / 1024);
  for (size_t i = 0; i < all.size(); ++i) {
    Oru::AudioAccessUnit const& unit = all[i];
    EXPECT_EQ(unit.GetCodecInfo().codec, c.codec);
    EXPECT_EQ(unit.GetCodecInfo().sampleRate, RATE);
    EXPECT_EQ(unit.GetCodecInfo().channelConfig, Codec::CHANNEL_CONFIG_STEREO);
    if (i > 0) {
      EXPECT_EQ(unit.GetPts().GetBase() - all[i - 1].GetPts().GetBase(), 1920) << "unit " << i;
    }
    switch (c.framing) {
    case Framing_e::ADTS:
      ASSERT_TRUE(StartsWithAdtsSync(unit)) << "unit " << i;
      EXPECT_EQ(AdtsFrameLength(unit), unit.GetSize()) << "unit " << i;
      break;
    case Framing_e::LOAS:
      ASSERT_TRUE(StartsWithLoasSync(unit)) << "unit " << i;
      EXPECT_EQ(LoasLength(unit), unit.GetSize()) << "unit " << i;
      break;
    case Framing_e::RAW:
      EXPECT_FALSE(StartsWithAdtsSync(unit)) << "unit " << i;
      EXPECT_FALSE(StartsWithLoasSync(unit)) << "unit " << i;
      break;
    }
  }
}

TEST_P(FfmpegAacEncoderCaseTest, TheDecodedUnitsGiveBackBothTones) {
  EncoderCase const& c = GetParam();
  auto encoder = c.create();
  AudioEncoderTest::UnitCollector units;
  encoder->Subscribe(units.Functor());
  encoder->Configure(Stereo(c.profile));
  EncodeTone(*encoder);

  // The units as a file the ffmpeg program reads: raw frames get an ADTS header each.
  auto const all = units.Units();
  ASSERT_FALSE(all.empty());
  std::vector<uint8_t> stream;
  if (c.framing == Framing_e::RAW) {
    for (auto const& unit : all) {
      auto const header = AudioEncoderTest::AdtsHeader(c.adtsObjectType, RATE, 2, unit.GetSize());
      stream.insert(stream.end(), header.begin(), header.end());
      stream.insert(stream.end(), unit.GetData().begin(), unit.GetData().end());
    }
  } else {
    stream = units.Bytes();
  }
  std::string const path = AudioEncoderTest::WriteTemporary(std::string(c.name) + ".stream", stream);
  auto const decoded = AudioEncoderTest::DecodeWithFfmpeg(path, c.framing == Framing_e::LOAS ? "loas" : "aac", 2);
  std::remove(path.c_str());
  ASSERT_FALSE(decoded.empty());

  // The decoded samples start at the time of the first unit, the encoder's
  // delay before the first sound.
  int const lag = static_cast<int>(-all.front().GetPts().GetBase() * RATE / Oru::Pcr::BASE_FREQUENCY);
  ExpectBothTones({AudioEncoderTest::Channel(decoded, 2, 0), AudioEncoderTest::Channel(decoded, 2, 1)}, lag, c.minSnrDb,
                  c.name);
}

TEST_P(FfmpegAacEncoderCaseTest, UnitsAreTheBytesTheFfmpegProgramMakesFromTheSamePcm) {
  EncoderCase const& c = GetParam();
  auto encoder = c.create();
  AudioEncoderTest::UnitCollector units;
  encoder->Subscribe(units.Functor());
  encoder->Configure(Stereo(c.profile));
  EncodeTone(*encoder);

  // The same PCM, encoded by the ffmpeg program; "-f data" writes the
  // packets one after the other, as the encoder made them.
  std::vector<float> pcm;
  for (uint64_t i = 0; i < LENGTH; ++i) {
    pcm.push_back(Reference(0, i));
    pcm.push_back(Reference(1, i));
  }
  std::vector<uint8_t> bytes(pcm.size() * sizeof(float));
  std::memcpy(bytes.data(), pcm.data(), bytes.size());
  std::string const path = AudioEncoderTest::WriteTemporary(std::string(c.name) + ".f32", bytes);
  std::vector<std::string> arguments = {"-f",     "f32le", "-ar", "48000", "-ch_layout",
                                        "stereo", "-i",    path,  "-map",  "0:a"};
  arguments.insert(arguments.end(), c.ffmpegEncoder.begin(), c.ffmpegEncoder.end());
  arguments.insert(arguments.end(), {"-b:a", "128k", "-f", "data", "pipe:1"});
  auto const expected = OruTest::FfmpegOutput(arguments);
  std::remove(path.c_str());
  ASSERT_FALSE(expected.empty());
  EXPECT_TRUE(units.Bytes() == expected) << units.Bytes().size() << " bytes against " << expected.size();
}

INSTANTIATE_TEST_SUITE_P(Encoders, FfmpegAacEncoderCaseTest, ::testing::ValuesIn(ENCODERS),
                         [](auto const& test) { return std::string(test.param.name); });

struct DecoderCase {
  char const* name;
  std::function<std::unique_ptr<Encoder>()> createEncoder;
  std::function<std::unique_ptr<Oru::AudioDecoder>()> createDecoder;
};

template <class I> std::unique_ptr<Oru::AudioDecoder> CreateDecoder() {
  return std::unique_ptr<Oru::AudioDecoder>(Oru::PluginFactory<I>::Instance().Create("ffmpeg").release());
}

class FfmpegAacEncoderDecoderTest : public FfmpegAacEncodersTest, public ::testing::WithParamInterface<DecoderCase> {};

TEST_P(FfmpegAacEncoderDecoderTest, ThePlugInsDecoderGivesBackTheTonesAtTheirTimes) {
  DecoderCase const& c = GetParam();
  auto encoder = c.createEncoder();
  auto decoder = c.createDecoder();
  ASSERT_NE(encoder, nullptr);
  ASSERT_NE(decoder, nullptr);
  std::mutex lock;
  std::vector<Oru::Sound> sounds;
  decoder->Subscribe(Tz::CFunctor<void(Oru::Sound const&)>::FromCallable([&](Oru::Sound const& sound) {
    std::lock_guard<std::mutex> guard(lock);
    sounds.push_back(sound);
  }));
  // Chained the way a host chains components: units go straight into the decoder.
  Oru::AudioDecoder* target = decoder.get();
  encoder->Subscribe(Tz::CFunctor<void(Oru::AudioAccessUnit const&)>::FromCallable(
      [target](Oru::AudioAccessUnit const& unit) { target->PutAu(unit); }));
  encoder->Configure(Stereo(Encoder::PROFILE_AAC_LC));
  EncodeTone(*encoder);
  decoder->Drain();

  std::lock_guard<std::mutex> guard(lock);
  ASSERT_FALSE(sounds.empty());
  std::vector<std::vector<float>> decoded(2);
  for (Oru::Sound const& sound : sounds) {
    ASSERT_EQ(sound.GetChannelCount(), 2u);
    EXPECT_EQ(sound.GetSampleFrequency(), RATE);
    for (unsigned channel = 0; channel < 2; ++channel) {
      decoded[channel].insert(decoded[channel].end(), sound.GetChannel(channel).begin(),
                              sound.GetChannel(channel).end());
    }
  }
  // The decoded sounds carry the encoder's unit times: the first starts the
  // encoder's delay before the first input sample.
  int const lag = static_cast<int>(-sounds.front().GetPts().GetBase() * RATE / Oru::Pcr::BASE_FREQUENCY);
  ExpectBothTones(decoded, lag, 40.0, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Decoders, FfmpegAacEncoderDecoderTest,
    ::testing::Values(DecoderCase{"Aac", &Create<Oru::AacEncoder>, &CreateDecoder<Oru::AacDecoder>},
                      DecoderCase{"Adts", &Create<Oru::AdtsEncoder>, &CreateDecoder<Oru::AdtsDecoder>},
                      DecoderCase{"Loas", &Create<Oru::LoasEncoder>, &CreateDecoder<Oru::LoasDecoder>}),
    [](auto const& test) { return std::string(test.param.name); });

// ---- Sounds of another layout or rate than the encoder's ----

// The units as a file the decoders read: raw frames get an ADTS header each,
// with the channel configuration of `channels`.
std::string WriteStream(EncoderCase const& c, std::vector<Oru::AudioAccessUnit> const& all, unsigned channels,
                        std::string const& name) {
  std::vector<uint8_t> stream;
  for (auto const& unit : all) {
    if (c.framing == Framing_e::RAW) {
      auto const header = AudioEncoderTest::AdtsHeader(c.adtsObjectType, RATE, channels, unit.GetSize());
      stream.insert(stream.end(), header.begin(), header.end());
    }
    stream.insert(stream.end(), unit.GetData().begin(), unit.GetData().end());
  }
  return AudioEncoderTest::WriteTemporary(std::string(c.name) + "-" + name + ".stream", stream);
}

// A segment of input: `count` samples of a tone per channel (0 Hz: silence)
// in sounds of SOUND_SIZE, at the segment's rate and layout.
struct Segment_t {
  Oru::SoundInfo_t info;
  uint64_t count;
  std::vector<double> tones; // Hz, one per channel of the layout
};

struct InputCase {
  char const* name;
  std::vector<Segment_t> segments;
  double leftHz; // what the stereo encoder must carry on each side, all along
  double rightHz;
};

using Sound_t = Oru::SoundInfo_t;

std::vector<InputCase> const INPUTS = {
    {"MonoIntoStereo", {{{Sound_t::CHANNEL_CONFIG_MONO, RATE}, RATE / 2, {1000.0}}}, 1000.0, 1000.0},
    {"SurroundIntoStereo",
     {{{Sound_t::CHANNEL_CONFIG_5_1, RATE}, RATE / 2, {1000.0, 750.0, 0.0, 0.0, 0.0, 0.0}}},
     1000.0,
     750.0},
    {"RateFalls48To44",
     {{{Sound_t::CHANNEL_CONFIG_STEREO, RATE}, RATE / 2, {1000.0, 750.0}},
      {{Sound_t::CHANNEL_CONFIG_STEREO, 44100}, 44100 / 2, {1000.0, 750.0}}},
     1000.0,
     750.0},
    {"RateRises32To48",
     {{{Sound_t::CHANNEL_CONFIG_STEREO, 32000}, 32000 / 2, {1000.0, 750.0}},
      {{Sound_t::CHANNEL_CONFIG_STEREO, RATE}, RATE / 2, {1000.0, 750.0}}},
     1000.0,
     750.0},
};

// Puts the segments one after the other, with continuing times, then drains.
void EncodeSegments(Encoder& encoder, std::vector<Segment_t> const& segments) {
  int64_t start = 0; // 90 kHz base
  for (Segment_t const& segment : segments) {
    uint32_t const rate = segment.info.sampleFrequency;
    for (uint64_t first = 0; first < segment.count; first += SOUND_SIZE) {
      Oru::Pcr const pts(start + static_cast<int64_t>(first) * Oru::Pcr::BASE_FREQUENCY / rate, 0);
      encoder.PutSound(AudioEncoderTest::MakeSound(
          SOUND_SIZE, segment.info, pts, [&segment, first, rate](unsigned channel, uint64_t i) {
            double const hz = segment.tones.at(channel);
            return hz > 0.0 ? AudioEncoderTest::Sine(hz, 0.4, rate, first + i) : 0.0f;
          }));
    }
    start += static_cast<int64_t>(segment.count) * Oru::Pcr::BASE_FREQUENCY / rate;
  }
  ASSERT_TRUE(encoder.Drain());
}

class FfmpegAacEncoderInputTest : public FfmpegAacEncodersTest,
                                  public ::testing::WithParamInterface<std::tuple<EncoderCase, InputCase>> {};

// The encoder is opened for stereo at 48 kHz; whatever layout and rate the
// sounds have, the resampler converts them: the units decode to both tones
// at their pitch on both sides, in the whole stream, with times that only
// move forward. (Fed as they came, mono crashed FFmpeg's encoder, and libfdk
// read past the samples and played at the wrong pitch.)
TEST_P(FfmpegAacEncoderInputTest, AnySoundReachesTheEncoderInItsLayoutAndRate) {
  EncoderCase const& c = std::get<0>(GetParam());
  InputCase const& input = std::get<1>(GetParam());
  auto encoder = c.create();
  AudioEncoderTest::UnitCollector units;
  encoder->Subscribe(units.Functor());
  Tz::CLogCapture capture;
  encoder->Configure(Stereo(c.profile));
  EncodeSegments(*encoder, input.segments);
  EXPECT_TRUE(capture.Lines().empty()) << ::testing::PrintToString(capture.Lines());

  auto const all = units.Units();
  ASSERT_FALSE(all.empty());
  for (size_t i = 1; i < all.size(); ++i) {
    ASSERT_GT(all[i].GetPts(), all[i - 1].GetPts()) << "unit " << i;
  }
  std::string const path = WriteStream(c, all, 2, input.name);
  auto const decoded = AudioEncoderTest::DecodeWithFfmpeg(path, c.framing == Framing_e::LOAS ? "loas" : "aac", 2);
  std::remove(path.c_str());
  // Every input second becomes a second at 48 kHz.
  double seconds = 0.0;
  for (Segment_t const& segment : input.segments) {
    seconds += static_cast<double>(segment.count) / segment.info.sampleFrequency;
  }
  size_t const expected = static_cast<size_t>(seconds * RATE);
  ASSERT_GE(decoded.size() / 2, expected);
  EXPECT_LT(decoded.size() / 2, expected + 4096);
  double const sides[] = {input.leftHz, input.rightHz};
  for (unsigned channel = 0; channel < 2; ++channel) {
    std::vector<float> const samples = AudioEncoderTest::Channel(decoded, 2, channel);
    // Both halves of the output, so that a segment at the wrong pitch shows.
    for (size_t from : {size_t{4096}, expected / 2 + 4096}) {
      EXPECT_NEAR(AudioEncoderTest::EstimateFrequency(samples, RATE, from, expected / 2 - 8192), sides[channel], 2.0)
          << "channel " << channel << " from sample " << from;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, FfmpegAacEncoderInputTest,
                         ::testing::Combine(::testing::ValuesIn(ENCODERS), ::testing::ValuesIn(INPUTS)),
                         [](auto const& test) {
                           return std::string(std::get<0>(test.param).name) + "_" + std::get<1>(test.param).name;
                         });

// ---- 5.1 ----

constexpr double SURROUND_HZ[6] = {300.0, 400.0, 500.0, 60.0, 700.0, 800.0};

// The six channels of a decode, by frequency, in the decoder's output order
// (front left, right, centre, low frequency, left and right surround).
void ExpectSurroundTones(std::vector<float> const& decoded, char const* decoder) {
  ASSERT_GT(decoded.size(), 6u * RATE / 2) << decoder;
  for (unsigned channel = 0; channel < 6; ++channel) {
    std::vector<float> const samples = AudioEncoderTest::Channel(decoded, 6, channel);
    EXPECT_NEAR(AudioEncoderTest::EstimateFrequency(samples, RATE, 4096, samples.size() - 8192), SURROUND_HZ[channel],
                2.0)
        << decoder << ", channel " << channel;
    EXPECT_GT(AudioEncoderTest::Rms(samples, 4096, samples.size() - 8192), 0.1) << decoder << ", channel " << channel;
  }
}

class FfmpegAacEncoderSurroundTest : public FfmpegAacEncodersTest, public ::testing::WithParamInterface<EncoderCase> {};

// 5.1 in, 5.1 configured: every encoder opens (libfdk refused the side
// surround layout and dropped every sound without a word), and the units
// decode with six channels in place, by FFmpeg and by faad (FFmpeg's own
// encoder put side surrounds in a program config element, which a stream
// carrying channel configuration 6 contradicts).
TEST_P(FfmpegAacEncoderSurroundTest, FiveOneRoundTripsThroughFfmpegAndFaad) {
  EncoderCase const& c = GetParam();
  auto encoder = c.create();
  AudioEncoderTest::UnitCollector units;
  encoder->Subscribe(units.Functor());
  Tz::CLogCapture capture;
  Encoder::Config_t config = Stereo(c.profile, 384000);
  config.channelConfig = Codec::CHANNEL_CONFIG_5_1;
  encoder->Configure(config);
  EncodeSegments(*encoder, {{{Sound_t::CHANNEL_CONFIG_5_1, RATE},
                             RATE,
                             std::vector<double>(std::begin(SURROUND_HZ), std::end(SURROUND_HZ))}});
  EXPECT_TRUE(capture.Lines().empty()) << capture.Lines().front();
  auto const all = units.Units();
  ASSERT_GE(all.size(), RATE / 1024);
  EXPECT_EQ(all.front().GetCodecInfo().channelConfig, Codec::CHANNEL_CONFIG_5_1);

  std::string const path = WriteStream(c, all, 6, "surround");
  ExpectSurroundTones(AudioEncoderTest::DecodeWithFfmpeg(path, c.framing == Framing_e::LOAS ? "loas" : "aac", 6),
                      "ffmpeg");
  if (c.framing != Framing_e::LOAS) { // faad reads ADTS, not LOAS
    std::string output;
    ASSERT_EQ(OruTest::RunProgram({"faad", "-q", "-f", "2", "-b", "4", "-w", path}, &output), 0);
    std::vector<float> samples(output.size() / sizeof(float));
    std::memcpy(samples.data(), output.data(), samples.size() * sizeof(float));
    ExpectSurroundTones(samples, "faad");
  }
  std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Encoders, FfmpegAacEncoderSurroundTest, ::testing::ValuesIn(ENCODERS),
                         [](auto const& test) { return std::string(test.param.name); });

// ---- Invalid sounds ----

// Invalid sounds between the valid ones are nothing to encode: the units are
// the same bytes as without them (they had flushed the resampler mid-stream
// and let the next Drain() return before its units).
TEST_F(FfmpegAacEncodersTest, InvalidSoundsChangeNothing) {
  for (EncoderCase const& c : ENCODERS) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes[2];
    for (int withInvalid = 0; withInvalid < 2; ++withInvalid) {
      auto encoder = c.create();
      AudioEncoderTest::UnitCollector units;
      encoder->Subscribe(units.Functor());
      encoder->Configure(Stereo(c.profile));
      Oru::SoundInfo_t const info{Oru::SoundInfo_t::CHANNEL_CONFIG_STEREO, RATE};
      for (uint64_t first = 0; first < LENGTH / 2; first += SOUND_SIZE) {
        if (withInvalid != 0) {
          encoder->PutSound(Oru::Sound());
        }
        Oru::Pcr const pts(static_cast<int64_t>(first) * Oru::Pcr::BASE_FREQUENCY / RATE, 0);
        encoder->PutSound(AudioEncoderTest::MakeSound(
            SOUND_SIZE, info, pts, [first](unsigned channel, uint64_t i) { return Reference(channel, first + i); }));
      }
      ASSERT_TRUE(encoder->Drain());
      bytes[withInvalid] = units.Bytes();
    }
    EXPECT_FALSE(bytes[0].empty());
    EXPECT_TRUE(bytes[0] == bytes[1]) << bytes[0].size() << " bytes without, " << bytes[1].size() << " with";
  }
}

// 5.1 through the plug-in's own decoders, chained as a host chains them:
// six channels come back, each with its tone in its place.
TEST_P(FfmpegAacEncoderDecoderTest, FiveOneComesBackThroughThePlugInsDecoder) {
  DecoderCase const& c = GetParam();
  auto encoder = c.createEncoder();
  auto decoder = c.createDecoder();
  std::mutex lock;
  std::vector<Oru::Sound> sounds;
  decoder->Subscribe(Tz::CFunctor<void(Oru::Sound const&)>::FromCallable([&](Oru::Sound const& sound) {
    std::lock_guard<std::mutex> guard(lock);
    sounds.push_back(sound);
  }));
  Oru::AudioDecoder* target = decoder.get();
  encoder->Subscribe(Tz::CFunctor<void(Oru::AudioAccessUnit const&)>::FromCallable(
      [target](Oru::AudioAccessUnit const& unit) { target->PutAu(unit); }));
  Encoder::Config_t config = Stereo(Encoder::PROFILE_AAC_LC, 384000);
  config.channelConfig = Codec::CHANNEL_CONFIG_5_1;
  encoder->Configure(config);
  EncodeSegments(*encoder, {{{Sound_t::CHANNEL_CONFIG_5_1, RATE},
                             RATE,
                             std::vector<double>(std::begin(SURROUND_HZ), std::end(SURROUND_HZ))}});
  decoder->Drain();

  std::lock_guard<std::mutex> guard(lock);
  ASSERT_FALSE(sounds.empty());
  std::vector<float> interleaved;
  for (Oru::Sound const& sound : sounds) {
    ASSERT_EQ(sound.GetChannelCount(), 6u);
    for (uint64_t i = 0; i < sound.GetSampleCount(); ++i) {
      for (unsigned channel = 0; channel < 6; ++channel) {
        interleaved.push_back(sound.GetChannel(channel)[i]);
      }
    }
  }
  ExpectSurroundTones(interleaved, c.name);
}

TEST_F(FfmpegAacEncodersTest, TheFrameSizeFollowsTheProfile) {
  auto encoder = Create<Oru::AdtsEncoder>();
  AudioEncoderTest::UnitCollector units;
  encoder->Subscribe(units.Functor());
  encoder->Configure(Stereo(Encoder::PROFILE_HE_AAC, 64000));
  EncodeTone(*encoder);
  auto const all = units.Units();
  ASSERT_GE(all.size(), LENGTH / 2048);
  for (size_t i = 1; i < all.size(); ++i) {
    EXPECT_EQ(all[i].GetPts().GetBase() - all[i - 1].GetPts().GetBase(), 3840) << "unit " << i;
    EXPECT_TRUE(all[i].GetSampleCount() == 2048 || all[i].GetSampleCount() == 0) << "unit " << i;
  }
}

TEST_F(FfmpegAacEncodersTest, SoundsBeforeConfigureAreDroppedAndDrainReturns) {
  for (EncoderCase const& c : ENCODERS) {
    SCOPED_TRACE(c.name);
    auto encoder = c.create();
    AudioEncoderTest::UnitCollector units;
    encoder->Subscribe(units.Functor());
    EncodeTone(*encoder);
    EXPECT_EQ(units.Count(), 0u);
    // Configured afterwards, the encoder works.
    encoder->Configure(Stereo(c.profile));
    EncodeTone(*encoder);
    EXPECT_GE(units.Count(), LENGTH / 1024);
  }
}

// A configuration the encoder refuses (libfdk has no AAC Main) is reported
// when it is made, not only by the silence that follows.
TEST_F(FfmpegAacEncodersTest, AConfigurationTheEncoderRefusesIsLogged) {
  auto encoder = Create<Oru::AdtsEncoder>();
  AudioEncoderTest::UnitCollector units;
  encoder->Subscribe(units.Functor());
  Tz::CLogCapture capture;
  encoder->Configure(Stereo(Encoder::PROFILE_AAC_MAIN));
  // libfdk's own reason arrives first, through the plug-in's log routing.
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"[libfdk_aac] Unable to set the AOT 1: Invalid config",
                                                       "FfmpegAudioEncoder:: Trial open of libfdk_aac failed: "
                                                       "Invalid argument"}));
  EncodeTone(*encoder);
  EXPECT_EQ(units.Count(), 0u);
}

TEST_F(FfmpegAacEncodersTest, DestroyingAnEncoderWithSoundsInFlightNeitherHangsNorLeaks) {
  for (EncoderCase const& c : ENCODERS) {
    SCOPED_TRACE(c.name);
    auto encoder = c.create();
    AudioEncoderTest::UnitCollector units;
    encoder->Subscribe(units.Functor());
    encoder->Configure(Stereo(c.profile));
    Oru::SoundInfo_t const info{Oru::SoundInfo_t::CHANNEL_CONFIG_STEREO, RATE};
    for (int k = 0; k < 40; ++k) {
      encoder->PutSound(AudioEncoderTest::MakeSound(SOUND_SIZE, info, Oru::Pcr(0, 0), &Reference));
    }
    encoder.reset();
  }
}

TEST_F(FfmpegAacEncodersTest, TheFactoriesMakeANewInstanceEachTime) {
  auto& factory = Oru::PluginFactory<Oru::SoundSampleRateConverter>::Instance();
  auto first = factory.Create("ffmpeg");
  auto second = factory.Create("ffmpeg");
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first.get(), second.get());
  for (EncoderCase const& c : ENCODERS) {
    auto a = c.create();
    auto b = c.create();
    ASSERT_NE(a, nullptr) << c.name;
    EXPECT_NE(a.get(), b.get()) << c.name;
  }
}

} // namespace
