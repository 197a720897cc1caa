// The four audio decoders of the plug-in, used as a host uses them: made by
// their factories under "ffmpeg", fed access units from the host-side
// demultiplexer, drained, destroyed. What they deliver is compared bit for
// bit with what the ffmpeg program of the same FFmpeg build decodes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "AudioDecoderFixtures.h"
#include "Oru/AacDecoder.h"
#include "Oru/AdtsDecoder.h"
#include "Oru/LoasDecoder.h"
#include "Oru/Mpeg2AudioDecoder.h"
#include "Tz/MyPrintf.h"

namespace {

using namespace AudioTest;
using Codec_e = Oru::AudioCodecInfo_t::Codec_e;
using DecoderPtr = std::unique_ptr<Oru::AudioDecoder>;
using MakeDecoder_f = std::function<DecoderPtr()>;

char const* const QUEUE_FULL = "FfmpegAudioDecoder:: Failed to queue frame";

MakeDecoder_f const MAKE_AAC = [] { return DecoderPtr(MakeDecoder<Oru::AacDecoder>()); };
MakeDecoder_f const MAKE_ADTS = [] { return DecoderPtr(MakeDecoder<Oru::AdtsDecoder>()); };
MakeDecoder_f const MAKE_LOAS = [] { return DecoderPtr(MakeDecoder<Oru::LoasDecoder>()); };
MakeDecoder_f const MAKE_MPEG2 = [] { return DecoderPtr(MakeDecoder<Oru::Mpeg2AudioDecoder>()); };

class AudioDecoderTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(Oru::LoadPlugin(ORU_PLUGIN_PATH)); }
};

// Drain() must come back; a decoder that hangs there ends the test program
// with a message instead of running into the ctest time-out.
void DrainWithin(Oru::AudioDecoder& decoder, std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::promise<void> done;
  std::future<void> drained = done.get_future();
  std::thread drainer([&] {
    decoder.Drain();
    done.set_value();
  });
  if (drained.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "Drain() did not return within %lld s\n", static_cast<long long>(limit.count()));
    std::abort();
  }
  drainer.join();
}

void PutAll(Oru::AudioDecoder& decoder, std::vector<Oru::AudioAccessUnit> const& units, size_t first = 0,
            size_t end = SIZE_MAX) {
  for (size_t i = first; i < std::min(end, units.size()); ++i) {
    decoder.PutAu(units[i]);
  }
}

// ---- Bit-exact decoding ----

struct DecodeCase {
  char const* name;
  MakeDecoder_f make;
  std::function<std::string()> fixture;
  bool rawAac;       // hand the AAC out as raw units, configuration out of band
  bool mpegAudio;    // the oracle decodes with the float MPEG audio decoder
  Codec_e codec;     // codec value of the units
  unsigned channels; // of every sound
  uint32_t rate;     // of every sound
};

class BitExactTest : public AudioDecoderTest, public ::testing::WithParamInterface<DecodeCase> {};

// Half the units, a drain, the rest: every unit put before the drain has been
// delivered when it returns, and decoding after it goes on seamlessly, so the
// whole equals one uninterrupted decode by ffmpeg. Each sound carries the
// presentation time of its unit.
TEST_P(BitExactTest, DeliversWhatFfmpegDecodesSoundBySound) {
  DecodeCase const& c = GetParam();
  std::string const path = c.fixture();
  ASSERT_FALSE(path.empty());
  OruHost::HostDemuxer::Options_t options;
  options.rawAac = c.rawAac;
  std::vector<Oru::AudioAccessUnit> const units = OruHost::HostDemuxer::ReadAudio(path, options);
  ASSERT_GT(units.size(), 20u);
  for (auto const& unit : units) {
    ASSERT_EQ(unit.GetCodecInfo().codec, c.codec);
  }
  std::vector<float> const expected = OracleSamples(path, c.mpegAudio);
  ASSERT_FALSE(expected.empty());

  DecoderPtr decoder = c.make();
  ASSERT_NE(decoder, nullptr);
  SoundCollector collector(*decoder);
  size_t const half = units.size() / 2;
  PutAll(*decoder, units, 0, half);
  DrainWithin(*decoder);
  EXPECT_EQ(collector.Count(), half);
  PutAll(*decoder, units, half);
  DrainWithin(*decoder);

  std::vector<Oru::Sound> const sounds = collector.Sounds();
  EXPECT_TRUE(SameSamples(Interleave(sounds), expected));
  ASSERT_EQ(sounds.size(), units.size());
  for (size_t i = 0; i < sounds.size(); ++i) {
    ASSERT_EQ(sounds[i].GetChannelCount(), c.channels) << "sound " << i;
    ASSERT_EQ(sounds[i].GetSampleFrequency(), c.rate) << "sound " << i;
    ASSERT_EQ(sounds[i].GetPts(), units[i].GetPts()) << "sound " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, BitExactTest,
                         ::testing::Values(DecodeCase{"AdtsStereo", MAKE_ADTS, [] { return AdtsStereo(48000); }, false,
                                                      false, Oru::AudioCodecInfo_t::CODEC_AAC_ADTS, 2, 48000},
                                           DecodeCase{"AdtsSurround", MAKE_ADTS, [] { return AdtsSurround(); }, false,
                                                      false, Oru::AudioCodecInfo_t::CODEC_AAC_ADTS, 6, 48000},
                                           DecodeCase{"LoasStereo", MAKE_LOAS, [] { return LoasStereo(); }, false,
                                                      false, Oru::AudioCodecInfo_t::CODEC_AAC_LATM, 2, 48000},
                                           DecodeCase{"Mpeg2Stereo", MAKE_MPEG2, [] { return Mpeg2Stereo(); }, false,
                                                      true, Oru::AudioCodecInfo_t::CODEC_MPEG_AUDIO, 2, 48000},
                                           DecodeCase{"RawAacStereo", MAKE_AAC, [] { return AdtsStereo(48000); }, true,
                                                      false, Oru::AudioCodecInfo_t::CODEC_AAC, 2, 48000},
                                           DecodeCase{"RawAacSurround", MAKE_AAC, [] { return AdtsSurround(); }, true,
                                                      false, Oru::AudioCodecInfo_t::CODEC_AAC, 6, 48000}),
                         [](::testing::TestParamInfo<DecodeCase> const& testInfo) {
                           return std::string(testInfo.param.name);
                         });

// ---- Reopening for raw AAC, and only for raw AAC ----

// Raw AAC at 48000 Hz, then at 44100 Hz: the decoder opens for the first
// description and again at the change. A decoder that did not reopen would
// decode the second part at the old rate; one that reopened for every unit
// would lose the overlap between frames and differ from ffmpeg's decode.
TEST_F(AudioDecoderTest, RawAacReopensAtTheRateChangeOnly) {
  OruHost::HostDemuxer::Options_t raw;
  raw.rawAac = true;
  std::vector<Oru::AudioAccessUnit> units = OruHost::HostDemuxer::ReadAudio(AdtsStereo(48000), raw);
  size_t const first = units.size();
  std::vector<Oru::AudioAccessUnit> const later = OruHost::HostDemuxer::ReadAudio(AdtsStereo(44100), raw);
  ASSERT_GT(first, 0u);
  ASSERT_GT(later.size(), 0u);
  units.insert(units.end(), later.begin(), later.end());
  ASSERT_EQ(units.front().GetCodecInfo().sampleRate, 48000u);
  ASSERT_EQ(units.back().GetCodecInfo().sampleRate, 44100u);
  std::vector<float> expected = OracleSamples(AdtsStereo(48000));
  std::vector<float> const expectedLater = OracleSamples(AdtsStereo(44100));
  expected.insert(expected.end(), expectedLater.begin(), expectedLater.end());

  DecoderPtr decoder = MAKE_AAC();
  SoundCollector collector(*decoder);
  PutAll(*decoder, units);
  DrainWithin(*decoder);

  std::vector<Oru::Sound> const sounds = collector.Sounds();
  EXPECT_TRUE(SameSamples(Interleave(sounds), expected));
  ASSERT_EQ(sounds.size(), units.size());
  EXPECT_EQ(sounds[first - 1].GetSampleFrequency(), 48000u);
  EXPECT_EQ(sounds[first].GetSampleFrequency(), 44100u);
}

struct FramedCase {
  char const* name;
  MakeDecoder_f make;
  std::function<std::string()> fixture;
  bool mpegAudio;
};

class FramedCodecTest : public AudioDecoderTest, public ::testing::WithParamInterface<FramedCase> {};

// Units of the self-describing framings (codec values 2, 3 and 5) whose
// descriptions change from unit to unit never reopen the decoder: the output
// stays one uninterrupted decode.
TEST_P(FramedCodecTest, ChangingDescriptionsNeverReopenTheDecoder) {
  FramedCase const& c = GetParam();
  std::vector<Oru::AudioAccessUnit> units = OruHost::HostDemuxer::ReadAudio(c.fixture());
  ASSERT_GT(units.size(), 20u);
  for (size_t i = 0; i < units.size(); ++i) {
    Oru::AudioCodecInfo_t info = units[i].GetCodecInfo();
    info.sampleRate = i % 2 ? 44100 : 32000;
    info.channelConfig = i % 3 ? Oru::AudioCodecInfo_t::CHANNEL_CONFIG_MONO : Oru::AudioCodecInfo_t::CHANNEL_CONFIG_5_1;
    units[i] = Oru::AudioAccessUnit(units[i], info);
  }
  DecoderPtr decoder = c.make();
  SoundCollector collector(*decoder);
  PutAll(*decoder, units);
  DrainWithin(*decoder);
  EXPECT_TRUE(SameSamples(Interleave(collector.Sounds()), OracleSamples(c.fixture(), c.mpegAudio)));
}

// Invalid data produces no sound and no log line; the next valid unit decodes.
TEST_P(FramedCodecTest, InvalidDataIsDroppedSilentlyAndTheNextUnitDecodes) {
  FramedCase const& c = GetParam();
  std::vector<Oru::AudioAccessUnit> const units = OruHost::HostDemuxer::ReadAudio(c.fixture());
  ASSERT_FALSE(units.empty());
  Tz::CSlice<unsigned char> garbage = Tz::CSlice<unsigned char>::Allocate(300);
  for (uint64_t i = 0; i < garbage.GetSize(); ++i) {
    garbage[i] = static_cast<unsigned char>(i * 7 + 1);
  }
  Oru::AudioAccessUnit const invalid(Oru::AccessUnit(garbage, units[0].GetPts(), units[0].GetDts()),
                                     units[0].GetCodecInfo());

  DecoderPtr decoder = c.make();
  SoundCollector collector(*decoder);
  Tz::CLogCapture capture;
  decoder->PutAu(invalid);
  DrainWithin(*decoder);
  EXPECT_EQ(collector.Count(), 0u);
  decoder->PutAu(units[0]);
  DrainWithin(*decoder);
  EXPECT_EQ(collector.Count(), 1u);
  // FFmpeg's decoder may say why it dropped the unit (its lines begin with
  // its name in brackets); the plug-in says nothing.
  for (std::string const& line : capture.Lines()) {
    EXPECT_EQ(line.rfind('[', 0), 0u) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Framings, FramedCodecTest,
                         ::testing::Values(FramedCase{"Adts", MAKE_ADTS, [] { return AdtsStereo(48000); }, false},
                                           FramedCase{"Loas", MAKE_LOAS, [] { return LoasStereo(); }, false},
                                           FramedCase{"Mpeg2", MAKE_MPEG2, [] { return Mpeg2Stereo(); }, true}),
                         [](::testing::TestParamInfo<FramedCase> const& testInfo) {
                           return std::string(testInfo.param.name);
                         });

// ---- Queue limits and drain ----

// With the worker held in a delivery and 700 units queued, a further unit is
// dropped after 2000 ms with one log line; the others are all decoded.
TEST_F(AudioDecoderTest, APutIntoAFullQueueIsDroppedAfterTwoSeconds) {
  std::vector<Oru::AudioAccessUnit> const units = OruHost::HostDemuxer::ReadAudio(AdtsStereo(48000));
  ASSERT_FALSE(units.empty());
  DecoderPtr decoder = MAKE_ADTS();
  SoundCollector collector(*decoder, true);
  decoder->PutAu(units[0]);
  ASSERT_TRUE(collector.WaitUntilHeld());
  for (size_t i = 1; i <= 700; ++i) {
    decoder->PutAu(units[i % units.size()]);
  }
  Tz::CLogCapture capture;
  auto const start = std::chrono::steady_clock::now();
  decoder->PutAu(units[0]);
  auto const waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(1950));
  EXPECT_LT(waited, std::chrono::milliseconds(4000));
  EXPECT_EQ(capture.Lines(), std::vector<std::string>{QUEUE_FULL});
  collector.Open();
  DrainWithin(*decoder);
  EXPECT_EQ(collector.Count(), 701u);
}

// An empty unit from the host holds nothing to decode; it must not pass for
// the drain marker and release a later Drain() before its units are delivered.
TEST_F(AudioDecoderTest, AnEmptyUnitDoesNotReleaseALaterDrainEarly) {
  std::vector<Oru::AudioAccessUnit> const units = OruHost::HostDemuxer::ReadAudio(AdtsStereo(48000));
  ASSERT_GT(units.size(), 10u);
  DecoderPtr decoder = MAKE_ADTS();
  SoundCollector collector(*decoder, true);
  decoder->PutAu(Oru::AudioAccessUnit(Oru::AccessUnit(), units[0].GetCodecInfo()));
  PutAll(*decoder, units, 0, 10);
  ASSERT_TRUE(collector.WaitUntilHeld());
  std::atomic<bool> drained{false};
  std::thread drainer([&] {
    decoder->Drain();
    drained = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(drained) << "Drain() returned while units were still undelivered";
  collector.Open();
  drainer.join();
  EXPECT_EQ(collector.Count(), 10u);
}

// A unit whose slice only borrows its bytes (no holder) is valid for the
// call alone: the host may reuse the memory at once. The decoder must keep a
// copy, so scribbling over and freeing the memory while the units wait in the
// queue changes nothing in what is decoded.
TEST_F(AudioDecoderTest, UnitsThatBorrowTheirBytesAreCopiedWhenQueued) {
  std::string const path = AdtsStereo(48000);
  std::vector<Oru::AudioAccessUnit> const units = OruHost::HostDemuxer::ReadAudio(path);
  ASSERT_GT(units.size(), 10u);
  DecoderPtr decoder = MAKE_ADTS();
  SoundCollector collector(*decoder, true);
  decoder->PutAu(units[0]);
  ASSERT_TRUE(collector.WaitUntilHeld());
  for (size_t i = 1; i < units.size(); ++i) {
    auto memory = std::make_unique<unsigned char[]>(units[i].GetSize());
    std::memcpy(memory.get(), units[i].GetData().GetData(), units[i].GetSize());
    Tz::CSlice<unsigned char> const borrowed(memory.get(), units[i].GetSize());
    decoder->PutAu(
        Oru::AudioAccessUnit(Oru::AccessUnit(borrowed, units[i].GetPts(), units[i].GetDts()), units[i].GetCodecInfo()));
    std::memset(memory.get(), 0, units[i].GetSize());
  }
  collector.Open();
  DrainWithin(*decoder);
  EXPECT_TRUE(SameSamples(Interleave(collector.Sounds()), OracleSamples(path)));
}

// Raw AAC units whose description cannot open a decoder (a rate beyond what
// FFmpeg takes) are dropped with the open failure; Drain() still returns, and
// the next units with a sound description open the decoder and decode.
TEST_F(AudioDecoderTest, AFailedReopenDropsUnitsButDrainStillReturns) {
  OruHost::HostDemuxer::Options_t raw;
  raw.rawAac = true;
  std::vector<Oru::AudioAccessUnit> const units = OruHost::HostDemuxer::ReadAudio(AdtsStereo(48000), raw);
  ASSERT_GT(units.size(), 3u);
  Oru::AudioCodecInfo_t broken = units[0].GetCodecInfo();
  broken.sampleRate = 0x80000000u;

  DecoderPtr decoder = MAKE_AAC();
  SoundCollector collector(*decoder);
  Tz::CLogCapture capture;
  for (size_t i = 0; i < 3; ++i) {
    decoder->PutAu(Oru::AudioAccessUnit(units[i], broken));
  }
  DrainWithin(*decoder);
  EXPECT_EQ(collector.Count(), 0u);
  EXPECT_EQ(capture.Count("FfmpegAudioDecoder:: Could not open codec: aac"), 3u);
  for (std::string const& line : capture.Lines()) { // besides FFmpeg's own "[aac] ..." lines
    EXPECT_TRUE(line == "FfmpegAudioDecoder:: Could not open codec: aac" || line.rfind("[aac] ", 0) == 0) << line;
  }

  PutAll(*decoder, units);
  DrainWithin(*decoder);
  EXPECT_TRUE(SameSamples(Interleave(collector.Sounds()), OracleSamples(AdtsStereo(48000))));
}

// ---- Out-of-range samples ----

// MPEG-1 Layer II whose decoded frames (1152 samples) are, letter by letter,
// loud (L: a 0.99 square wave, which decodes to samples beyond +-1.0) or
// clean (C: silence). The loud part sits in the middle of each decoded frame
// (the encoder and decoder delay the sound by 481 samples), far enough from
// its edges that no frame leaks into the next:
//   ffmpeg -f lavfi -i "aevalsrc=<expression>:s=48000:d=<frames x 1152 samples>" -c:a mp2 -b:a 192k
//          -f mp2 mp2-range-<pattern>.mp2
std::string OutOfRangeFixture(std::string const& pattern) {
  std::string selection = "0";
  for (size_t k = 0; k < pattern.size(); ++k) {
    if (pattern[k] == 'L') {
      selection += "+eq(floor((n+481)/1152)\\," + std::to_string(k) + ")";
    }
  }
  // Commas are escaped for the filter graph parser.
  std::string const inMiddle = "between(mod(n+481\\,1152)\\,300\\,850)";
  std::string const square = "if(lt(mod(n\\,48)\\,24)\\,0.99\\,-0.99)";
  std::string const expression = "(" + selection + ")*" + inMiddle + "*" + square;
  double const seconds = static_cast<double>(pattern.size() * 1152) / 48000.0;
  return OruTest::Fixture("mp2-range-" + pattern + ".mp2",
                          {"-f", "lavfi", "-i", "aevalsrc=" + expression + ":s=48000:d=" + std::to_string(seconds),
                           "-c:a", "mp2", "-b:a", "192k", "-f", "mp2"});
}

// Per decoded frame of ffmpeg's decode: L if a sample lies beyond +-1.0, else C.
std::string DecodedPattern(std::string const& path) {
  std::vector<float> const samples = OracleSamples(path, true);
  std::string pattern;
  for (size_t frame = 0; frame * 1152 < samples.size(); ++frame) {
    bool loud = false;
    for (size_t i = frame * 1152; i < std::min(samples.size(), (frame + 1) * 1152); ++i) {
      loud = loud || std::fabs(samples[i]) > 1.0f;
    }
    pattern += loud ? 'L' : 'C';
  }
  return pattern;
}

struct RangeCase {
  char const* pattern;
  size_t requests;
};

class OutOfRangeTest : public AudioDecoderTest, public ::testing::WithParamInterface<RangeCase> {};

// Three limited frames in a row ask nothing; the fourth asks upstream once
// with true and the count starts again; a clean frame in between resets it.
// FfmpegMpeg2AudioDecoder passes the requests on to its subscribers, and
// every sound it delivers is limited to +-1.0.
TEST_P(OutOfRangeTest, TheFourthLimitedFrameInARowAsksForAReset) {
  RangeCase const& c = GetParam();
  std::string const path = OutOfRangeFixture(c.pattern);
  ASSERT_FALSE(path.empty());
  std::string const decoded = DecodedPattern(path);
  ASSERT_EQ(decoded.substr(0, std::strlen(c.pattern)), c.pattern) << "the fixture does not decode as designed";
  ASSERT_EQ(decoded.find('L', std::strlen(c.pattern)), std::string::npos) << decoded;

  DecoderPtr decoder = MAKE_MPEG2();
  SoundCollector collector(*decoder);
  ResetCounter resets(*decoder);
  PutAll(*decoder, OruHost::HostDemuxer::ReadAudio(path));
  DrainWithin(*decoder);
  EXPECT_EQ(resets.Values(), std::vector<bool>(c.requests, true));
  EXPECT_LE(Peak(collector.Sounds()), 1.0f);
}

INSTANTIATE_TEST_SUITE_P(Patterns, OutOfRangeTest,
                         ::testing::Values(RangeCase{"LLLC", 0}, RangeCase{"LLLLC", 1}, RangeCase{"LLLLLLLC", 1},
                                           RangeCase{"LLLLLLLLC", 2}, RangeCase{"LLLCLLLC", 0},
                                           RangeCase{"CLLLLCLLLLC", 2}),
                         [](::testing::TestParamInfo<RangeCase> const& testInfo) {
                           return std::string(testInfo.param.pattern);
                         });

// AAC of a loud square wave decodes beyond +-1.0 in every frame. The three AAC
// components limit the sound like the others but tell no one.
TEST_F(AudioDecoderTest, TheAacComponentsLimitButNeverAskForAReset) {
  // ffmpeg -f lavfi -i "aevalsrc=if(lt(mod(n,48),24),0.99,-0.99):s=48000:d=1" -c:a aac -b:a 128k -f adts
  //        adts-48000-square.aac
  std::string const loud = OruTest::Fixture(
      "adts-48000-square.aac", {"-f", "lavfi", "-i", "aevalsrc=if(lt(mod(n\\,48)\\,24)\\,0.99\\,-0.99):s=48000:d=1",
                                "-c:a", "aac", "-b:a", "128k", "-f", "adts"});
  ASSERT_FALSE(loud.empty());
  std::vector<float> const oracle = OracleSamples(loud);
  float oraclePeak = 0;
  for (float sample : oracle) {
    oraclePeak = std::max(oraclePeak, std::fabs(sample));
  }
  ASSERT_GT(oraclePeak, 1.0f) << "the fixture does not decode out of range";

  OruHost::HostDemuxer::Options_t raw;
  raw.rawAac = true;
  struct Case {
    char const* name;
    MakeDecoder_f make;
    bool rawAac;
  } const cases[] = {{"AacDecoder", MAKE_AAC, true}, {"AdtsDecoder", MAKE_ADTS, false}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    DecoderPtr decoder = c.make();
    SoundCollector collector(*decoder);
    ResetCounter resets(*decoder);
    PutAll(*decoder, c.rawAac ? OruHost::HostDemuxer::ReadAudio(loud, raw) : OruHost::HostDemuxer::ReadAudio(loud));
    DrainWithin(*decoder);
    EXPECT_GT(collector.Count(), 8u);
    EXPECT_LE(Peak(collector.Sounds()), 1.0f);
    EXPECT_EQ(resets.Values(), std::vector<bool>{});
  }
}

// ---- Decoded codec ----

TEST_F(AudioDecoderTest, SubscribeDecodedCodecAnswersAtOnceAndOnlyOnce) {
  struct Case {
    char const* name;
    MakeDecoder_f make;
    std::function<std::string()> fixture;
    Codec_e codec;
  } const cases[] = {
      {"AacDecoder", MAKE_AAC, [] { return AdtsStereo(48000); }, Oru::AudioCodecInfo_t::CODEC_AAC},
      {"AdtsDecoder", MAKE_ADTS, [] { return AdtsStereo(48000); }, Oru::AudioCodecInfo_t::CODEC_AAC_ADTS},
      {"LoasDecoder", MAKE_LOAS, [] { return LoasStereo(); }, Oru::AudioCodecInfo_t::CODEC_AAC_LATM},
      {"Mpeg2AudioDecoder", MAKE_MPEG2, [] { return Mpeg2Stereo(); }, Oru::AudioCodecInfo_t::CODEC_MPEG_AUDIO},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    DecoderPtr decoder = c.make();
    std::vector<std::pair<Codec_e, std::thread::id>> calls;
    auto functor = Tz::CFunctor<void(Codec_e)>::FromCallable(
        [&calls](Codec_e codec) { calls.emplace_back(codec, std::this_thread::get_id()); });
    decoder->SubscribeDecodedCodec(functor);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, c.codec);
    EXPECT_EQ(calls[0].second, std::this_thread::get_id());
    decoder->UnsubscribeDecodedCodec(functor);
    PutAll(*decoder, OruHost::HostDemuxer::ReadAudio(c.fixture()), 0, 5);
    DrainWithin(*decoder);
    EXPECT_EQ(calls.size(), 1u);
  }
}

// ---- Times and rates of the delivered sounds ----

// One unit holding two ADTS frames (a demultiplexer that cut at the wrong
// place, or a host that joins frames): FFmpeg decodes both but has a time
// for the first only. The second follows it by the first one's samples.
TEST_F(AudioDecoderTest, TheSecondFrameOfAUnitFollowsTheFirstInTime) {
  std::vector<Oru::AudioAccessUnit> const units = OruHost::HostDemuxer::ReadAudio(AdtsStereo(48000));
  ASSERT_GT(units.size(), 4u);
  DecoderPtr decoder = MAKE_ADTS();
  SoundCollector collector(*decoder);
  decoder->PutAu(units[0]);
  std::vector<unsigned char> joined(units[1].GetData().GetData(), units[1].GetData().GetData() + units[1].GetSize());
  joined.insert(joined.end(), units[2].GetData().GetData(), units[2].GetData().GetData() + units[2].GetSize());
  Tz::CSlice<unsigned char> const borrowed(joined.data(), joined.size());
  decoder->PutAu(
      Oru::AudioAccessUnit(Oru::AccessUnit(borrowed, units[1].GetPts(), units[1].GetDts()), units[1].GetCodecInfo()));
  decoder->PutAu(units[3]);
  DrainWithin(*decoder);
  std::vector<Oru::Sound> const sounds = collector.Sounds();
  ASSERT_EQ(sounds.size(), 4u);
  for (size_t i = 0; i < sounds.size(); ++i) {
    ASSERT_TRUE(sounds[i].GetPts().IsValid()) << "sound " << i;
    EXPECT_EQ(sounds[i].GetPts(), units[i].GetPts()) << "sound " << i;
  }
  EXPECT_EQ(sounds[2].GetPts() - sounds[1].GetPts(), Oru::Pcr(1024 * 90000 / 48000, 0));
}

// MPEG audio at 48 kHz, then at 44.1 kHz in the same stream: every sound
// carries the rate its samples were coded at, the first after the change too.
TEST_F(AudioDecoderTest, EverySoundCarriesTheRateOfItsOwnSamples) {
  std::vector<Oru::AudioAccessUnit> units = OruHost::HostDemuxer::ReadAudio(Mpeg2Stereo(48000));
  size_t const first = units.size();
  std::vector<Oru::AudioAccessUnit> const later = OruHost::HostDemuxer::ReadAudio(Mpeg2Stereo(44100));
  ASSERT_GT(first, 4u);
  ASSERT_GT(later.size(), 4u);
  units.insert(units.end(), later.begin(), later.end());
  DecoderPtr decoder = MAKE_MPEG2();
  SoundCollector collector(*decoder);
  PutAll(*decoder, units);
  DrainWithin(*decoder);
  std::vector<Oru::Sound> const sounds = collector.Sounds();
  ASSERT_EQ(sounds.size(), units.size());
  for (size_t i = 0; i < sounds.size(); ++i) {
    ASSERT_EQ(sounds[i].GetSampleFrequency(), i < first ? 48000u : 44100u) << "sound " << i;
  }
}

// ---- Lifecycle ----

struct LifecycleCase {
  char const* name;
  MakeDecoder_f make;
  std::function<std::string()> fixture;
};

std::vector<LifecycleCase> const LIFECYCLE_CASES = {
    {"Aac", MAKE_AAC, [] { return AdtsStereo(48000); }},
    {"Adts", MAKE_ADTS, [] { return AdtsStereo(48000); }},
    {"Loas", MAKE_LOAS, [] { return LoasStereo(); }},
    {"Mpeg2Audio", MAKE_MPEG2, [] { return Mpeg2Stereo(); }},
};

class DecoderLifecycleTest : public AudioDecoderTest, public ::testing::WithParamInterface<LifecycleCase> {
protected:
  std::vector<Oru::AudioAccessUnit> Units() const {
    OruHost::HostDemuxer::Options_t options;
    options.rawAac = std::string(GetParam().name) == "Aac";
    return OruHost::HostDemuxer::ReadAudio(GetParam().fixture(), options);
  }
};

// A host that tears its chain down on the first sound, from inside the sound
// callback (on the decoder's worker): the worker finishes that call without
// touching freed state (the address sanitizer build checks), is not joined
// from itself (no hang), and calls nobody afterwards although units are
// still queued.
TEST_P(DecoderLifecycleTest, DestroyingTheDecoderFromItsOwnCallbackIsSafe) {
  std::vector<Oru::AudioAccessUnit> const units = Units();
  ASSERT_GT(units.size(), 20u);
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    Oru::AudioDecoder* decoder = nullptr;
    int calls = 0;
    bool allowed = false; // the host is done putting units
    bool destroyed = false;
  };
  auto state = std::make_shared<State>();
  state->decoder = GetParam().make().release();
  Tz::CLogCapture capture;
  state->decoder->Subscribe(Tz::CFunctor<void(Oru::Sound const&)>::FromCallable([state](Oru::Sound const&) {
    std::unique_lock<std::mutex> lock(state->lock);
    ++state->calls;
    if (state->decoder != nullptr) {
      state->changed.wait(lock, [&] { return state->allowed; });
      Oru::AudioDecoder* const decoder = std::exchange(state->decoder, nullptr);
      lock.unlock();
      delete decoder;
      lock.lock();
      state->destroyed = true;
      state->changed.notify_all();
    }
  }));
  Oru::AudioDecoder* const decoder = state->decoder;
  for (size_t i = 0; i < 20; ++i) {
    decoder->PutAu(units[i]);
  }
  std::unique_lock<std::mutex> lock(state->lock);
  state->allowed = true;
  state->changed.notify_all();
  ASSERT_TRUE(state->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state->destroyed; }));
  lock.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the worker finishing what it was doing
  lock.lock();
  EXPECT_EQ(state->calls, 1);
  EXPECT_TRUE(capture.Lines().empty()) << capture.Lines().front();
}

// Two host threads drain the same decoder at once, each after its own
// units: when a Drain() returns, every unit its thread put has been
// delivered, whatever the other thread's drains do.
TEST_P(DecoderLifecycleTest, DrainsOnTwoThreadsEachWaitForTheirOwnUnits) {
  std::vector<Oru::AudioAccessUnit> const units = Units();
  ASSERT_GT(units.size(), 60u);
  DecoderPtr decoder = GetParam().make();
  std::mutex lock;
  std::set<int64_t> delivered;
  auto const record = Tz::CFunctor<void(Oru::Sound const&)>::FromCallable([&](Oru::Sound const& sound) {
    std::lock_guard<std::mutex> guard(lock);
    delivered.insert(sound.GetPts().GetBase());
  });
  decoder->Subscribe(record);
  // Framings whose configuration comes every few units decode from there on.
  PutAll(*decoder, units, 0, 20);
  DrainWithin(*decoder);
  std::atomic<int> early{0};
  auto const run = [&](size_t parity) {
    for (size_t i = 20 + parity; i + 2 < 60; i += 2) {
      decoder->PutAu(units[i]);
      decoder->PutAu(units[i + 2]);
      decoder->Drain();
      std::lock_guard<std::mutex> guard(lock);
      if (delivered.count(units[i].GetPts().GetBase()) == 0) {
        ++early;
      }
    }
  };
  std::thread even(run, 0);
  std::thread odd(run, 1);
  even.join();
  odd.join();
  decoder->Unsubscribe(record);
  EXPECT_EQ(early.load(), 0) << "drains returned before their own units were delivered";
}

// A sound callback that calls back into the decoder while the host destroys
// it on another thread: the worker is stopped before any part of the object
// goes (the thread sanitizer build reports a call through a half-destroyed
// object).
TEST_P(DecoderLifecycleTest, ACallbackCallingBackInDuringDestructionSeesAWholeObject) {
  std::vector<Oru::AudioAccessUnit> const units = Units();
  ASSERT_GT(units.size(), 20u);
  for (int round = 0; round < 5; ++round) {
    DecoderPtr decoder = GetParam().make();
    Oru::AudioDecoder* const raw = decoder.get();
    std::atomic<int> calls{0};
    auto const noop =
        Tz::CFunctor<void(Oru::AudioCodecInfo_t::Codec_e)>::FromCallable([](Oru::AudioCodecInfo_t::Codec_e) {});
    decoder->Subscribe(Tz::CFunctor<void(Oru::Sound const&)>::FromCallable([&, raw](Oru::Sound const&) {
      raw->SubscribeDecodedCodec(noop); // a virtual call into the component
      ++calls;
    }));
    for (size_t i = 0; i < 20; ++i) {
      decoder->PutAu(units[i]);
    }
    while (calls.load() == 0) {
      std::this_thread::yield();
    }
    decoder.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(Decoders, DecoderLifecycleTest, ::testing::ValuesIn(LIFECYCLE_CASES),
                         [](auto const& test) { return std::string(test.param.name); });

// ---- Teardown ----

// Destroying a decoder with hundreds of units still queued returns promptly
// and frees them (the sanitizer builds check the leaks and races).
TEST_F(AudioDecoderTest, DestroyingWithUnitsQueuedNeitherHangsNorLeaks) {
  std::vector<Oru::AudioAccessUnit> const adts = OruHost::HostDemuxer::ReadAudio(AdtsStereo(48000));
  std::vector<Oru::AudioAccessUnit> const mpeg = OruHost::HostDemuxer::ReadAudio(Mpeg2Stereo());
  ASSERT_FALSE(adts.empty());
  ASSERT_FALSE(mpeg.empty());
  struct Case {
    char const* name;
    MakeDecoder_f make;
    std::vector<Oru::AudioAccessUnit> const* units;
  } const cases[] = {{"AacDecoder", MAKE_AAC, &adts},
                     {"AdtsDecoder", MAKE_ADTS, &adts},
                     {"LoasDecoder", MAKE_LOAS, &adts},
                     {"Mpeg2AudioDecoder", MAKE_MPEG2, &mpeg}};
  static std::atomic<size_t> delivered{0};
  auto const count = Tz::CFunctor<void(Oru::Sound const&)>::FromCallable([](Oru::Sound const&) { ++delivered; });
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const start = std::chrono::steady_clock::now();
    {
      DecoderPtr decoder = c.make();
      decoder->Subscribe(count);
      for (size_t i = 0; i < 600; ++i) {
        decoder->PutAu((*c.units)[i % c.units->size()]);
      }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

} // namespace
