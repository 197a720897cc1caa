// The encoder engine on frames made here: options and the report of unused
// ones, unit times and sample counts, reopening after a drain, encoders that
// cannot open, the bounded queue and teardown with frames still queued.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include "AudioEncoderTestSupport.h"
#include "Tz/CSemaphore.h"
#include "Tz/MyPrintf.h"
#include "audio/FfmpegAudioEncoder.h"

namespace {

using AudioEncoderTest::UnitCollector;
using Codec = Oru::AudioCodecInfo_t;

// Frames carry a tracker buffer that counts its release, so a test can tell
// whether every frame it made was freed, whoever held it last.
std::atomic<int> g_framesReleased{0};

void ReleaseTracker(void*, uint8_t* data) {
  av_free(data);
  ++g_framesReleased;
}

AVFrame* MakeFrame(AVSampleFormat format, int rate, int sampleCount, int64_t pts) {
  AVFrame* frame = av_frame_alloc();
  frame->format = format;
  frame->sample_rate = rate;
  frame->nb_samples = sampleCount;
  frame->pts = pts;
  av_channel_layout_default(&frame->ch_layout, 2);
  EXPECT_EQ(av_frame_get_buffer(frame, 0), 0);
  for (int i = 0; i < sampleCount; ++i) {
    float const value =
        AudioEncoderTest::Sine(1000.0, 0.5, static_cast<uint32_t>(rate), static_cast<uint64_t>(pts + i));
    if (format == AV_SAMPLE_FMT_S16) {
      auto* samples = reinterpret_cast<int16_t*>(frame->data[0]);
      samples[2 * i] = samples[2 * i + 1] = static_cast<int16_t>(value * 32767.0f);
    } else {
      reinterpret_cast<float*>(frame->data[0])[i] = value;
      reinterpret_cast<float*>(frame->data[1])[i] = value;
    }
  }
  auto* tracker = static_cast<uint8_t*>(av_malloc(1));
  frame->opaque_ref = av_buffer_create(tracker, 1, &ReleaseTracker, nullptr, 0);
  return frame;
}

AVDictionary* Options(int rate) {
  AVDictionary* options = nullptr;
  av_dict_set_int(&options, "ar", rate, 0);
  av_dict_set_int(&options, "ab", 128000, 0);
  av_dict_set_int(&options, "ch_layout", AV_CH_LAYOUT_STEREO, 0);
  return options;
}

// Feeds `count` frames of the engine's format and frame size from sample `first` on.
void Feed(FfmpegAudioEncoder& engine, int rate, int count, int64_t first = 0, int frameSize = 1024) {
  for (int i = 0; i < count; ++i) {
    engine.PutAvFrame(MakeFrame(engine.GetSampleFormat(), rate, frameSize, first + int64_t{i} * frameSize));
  }
}

TEST(FfmpegAudioEncoder, OptionsTheEncoderDoesNotKnowAreReportedAndEncodingProceeds) {
  Tz::CLogCapture capture;
  UnitCollector units;
  FfmpegAudioEncoder engine(Codec::CODEC_AAC_ADTS, "libfdk_aac");
  engine.Subscribe(units.Functor());
  AVDictionary* options = Options(48000);
  av_dict_set(&options, "bogus_option", "7", 0);
  av_dict_set(&options, "lattm", "1", 0);
  engine.Configure(options);
  Feed(engine, 48000, 8);
  ASSERT_TRUE(engine.Drain());

  auto const lines = capture.Lines();
  auto const report = std::find(lines.begin(), lines.end(), "FfmpegAudioEncoder:: Not all pOptions applied");
  ASSERT_NE(report, lines.end());
  ASSERT_GE(lines.end() - report, 3);
  EXPECT_EQ(report[1], "< bogus_option = 7 >");
  EXPECT_EQ(report[2], "< lattm = 1 >");
  EXPECT_EQ(capture.Count("FfmpegAudioEncoder:: Not all pOptions applied"), 1u);
  EXPECT_GE(units.Count(), 8u);
}

struct TimeCase {
  char const* name;
  char const* encoder;
  Codec::Codec_e codec;
  int rate;
  int64_t step; // 90 kHz ticks per unit
};

class FfmpegAudioEncoderTimeTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(FfmpegAudioEncoderTimeTest, UnitTimesAdvanceByTheFrameDurationAndUnitsDescribeTheStream) {
  TimeCase const& c = GetParam();
  UnitCollector units;
  FfmpegAudioEncoder engine(c.codec, c.encoder);
  engine.Subscribe(units.Functor());
  engine.Configure(Options(c.rate));
  Feed(engine, c.rate, 20);
  ASSERT_TRUE(engine.Drain());

  auto const all = units.Units();
  ASSERT_GE(all.size(), 20u);
  // The first unit is the encoder's start-up delay ahead of the first frame.
  EXPECT_LT(all.front().GetPts().GetBase(), 0);
  for (size_t i = 0; i < all.size(); ++i) {
    if (i > 0) {
      EXPECT_EQ(all[i].GetPts().GetBase() - all[i - 1].GetPts().GetBase(), c.step) << "unit " << i;
    }
    EXPECT_FALSE(all[i].GetDts().IsValid());
    EXPECT_EQ(all[i].GetCodecInfo().codec, c.codec);
    EXPECT_EQ(all[i].GetCodecInfo().sampleRate, static_cast<uint32_t>(c.rate));
    EXPECT_EQ(all[i].GetCodecInfo().channelConfig, Codec::CHANNEL_CONFIG_STEREO);
    EXPECT_EQ(all[i].GetCodecInfo().bitsPerSample, Codec::BITS_PER_SAMPLE_UNKNOWN);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FfmpegAudioEncoderTimeTest,
                         ::testing::Values(TimeCase{"Fdk48k", "libfdk_aac", Codec::CODEC_AAC_ADTS, 48000, 1920},
                                           TimeCase{"Fdk32k", "libfdk_aac", Codec::CODEC_AAC, 32000, 2880},
                                           TimeCase{"Native48k", "aac", Codec::CODEC_AAC_MAIN, 48000, 1920},
                                           TimeCase{"Native24k", "aac", Codec::CODEC_AAC_MAIN, 24000, 3840}),
                         [](auto const& test) { return std::string(test.param.name); });

TEST(FfmpegAudioEncoder, UnitsDeliveredDuringADrainCarrySampleCountZero) {
  UnitCollector units;
  FfmpegAudioEncoder engine(Codec::CODEC_AAC_ADTS, "libfdk_aac");
  engine.Subscribe(units.Functor());
  engine.Configure(Options(48000));
  Feed(engine, 48000, 10);
  ASSERT_TRUE(engine.Drain());

  std::vector<uint64_t> counts;
  for (auto const& unit : units.Units()) {
    counts.push_back(unit.GetSampleCount());
  }
  // Units of the frames first, then the flushed ones; 10 frames and the
  // encoder's delay make 12 units.
  ASSERT_EQ(counts.size(), 12u);
  auto const firstFlushed = std::find(counts.begin(), counts.end(), 0u);
  ASSERT_NE(firstFlushed, counts.end());
  EXPECT_TRUE(std::all_of(counts.begin(), firstFlushed, [](uint64_t n) { return n == 1024; }));
  EXPECT_TRUE(std::all_of(firstFlushed, counts.end(), [](uint64_t n) { return n == 0; }));
}

TEST(FfmpegAudioEncoder, AfterADrainTheNextFrameReopensTheEncoder) {
  UnitCollector first;
  UnitCollector second;
  FfmpegAudioEncoder engine(Codec::CODEC_AAC, "libfdk_aac");
  engine.Configure(Options(48000));
  auto const firstFunctor = first.Functor();
  engine.Subscribe(firstFunctor);
  Feed(engine, 48000, 10);
  ASSERT_TRUE(engine.Drain());
  EXPECT_EQ(engine.Unsubscribe(firstFunctor), 0u);
  engine.Subscribe(second.Functor());
  Feed(engine, 48000, 10, 48000); // from 1 s on
  ASSERT_TRUE(engine.Drain());

  ASSERT_FALSE(first.Units().empty());
  ASSERT_EQ(second.Count(), first.Count());
  // A fresh encoder: the same start-up delay again, one second later.
  EXPECT_EQ(second.Units().front().GetPts().GetBase(), first.Units().front().GetPts().GetBase() + 90000);
  EXPECT_EQ(second.Bytes(), first.Bytes());
}

struct ReconfigureCase {
  char const* name;
  int bitRate; // of the second Configure
};

class FfmpegAudioEncoderReconfigureTest : public ::testing::TestWithParam<ReconfigureCase> {};

// A Configure between the last frame and the drain: the same options keep
// the open encoder, new ones flush it before the next opens; either way the
// encoder's delayed packets still come out, the same bytes as a plain drain
// gives (10 frames make 12 units; the second Configure had dropped two).
TEST_P(FfmpegAudioEncoderReconfigureTest, AConfigureBeforeTheDrainKeepsTheDelayedUnits) {
  UnitCollector reference;
  {
    FfmpegAudioEncoder engine(Codec::CODEC_AAC_ADTS, "libfdk_aac");
    engine.Subscribe(reference.Functor());
    engine.Configure(Options(48000));
    Feed(engine, 48000, 10);
    ASSERT_TRUE(engine.Drain());
  }
  ASSERT_EQ(reference.Count(), 12u);

  UnitCollector units;
  FfmpegAudioEncoder engine(Codec::CODEC_AAC_ADTS, "libfdk_aac");
  engine.Subscribe(units.Functor());
  engine.Configure(Options(48000));
  Feed(engine, 48000, 10);
  // One unit per frame before the flush: once ten are out, every frame is in the encoder.
  ASSERT_TRUE(AudioEncoderTest::WaitFor([&] { return units.Count() == 10; }));
  AVDictionary* options = Options(48000);
  av_dict_set_int(&options, "ab", GetParam().bitRate, 0);
  engine.Configure(options);
  ASSERT_TRUE(engine.Drain());
  EXPECT_EQ(units.Count(), 12u);
  EXPECT_TRUE(units.Bytes() == reference.Bytes());
}

INSTANTIATE_TEST_SUITE_P(Cases, FfmpegAudioEncoderReconfigureTest,
                         ::testing::Values(ReconfigureCase{"SameOptions", 128000},
                                           ReconfigureCase{"NewBitRate", 96000}),
                         [](auto const& test) { return std::string(test.param.name); });

TEST(FfmpegAudioEncoder, UnitsKeptPastTheCallKeepTheirBytes) {
  // A subscriber that queues units (as every component's Put does) keeps
  // them without copying their bytes.
  std::mutex lock;
  std::vector<Oru::AudioAccessUnit> kept;
  std::vector<std::vector<uint8_t>> seen;
  FfmpegAudioEncoder engine(Codec::CODEC_AAC_ADTS, "libfdk_aac");
  engine.Subscribe(Tz::CFunctor<void(Oru::AudioAccessUnit const&)>::FromCallable([&](Oru::AudioAccessUnit const& unit) {
    std::lock_guard<std::mutex> guard(lock);
    kept.push_back(unit);
    seen.emplace_back(unit.GetData().begin(), unit.GetData().end());
  }));
  engine.Configure(Options(48000));
  Feed(engine, 48000, 20);
  ASSERT_TRUE(engine.Drain());
  ASSERT_EQ(kept.size(), seen.size());
  ASSERT_GE(kept.size(), 20u);
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(std::vector<uint8_t>(kept[i].GetData().begin(), kept[i].GetData().end()), seen[i]) << "unit " << i;
  }
}

struct FailureCase {
  char const* name;
  char const* encoder;
  int profile; // -1 leaves it out
  char const* line;
};

class FfmpegAudioEncoderFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FfmpegAudioEncoderFailureTest, AnEncoderThatCannotOpenDropsFramesAndStillDrains) {
  FailureCase const& c = GetParam();
  Tz::CLogCapture capture;
  UnitCollector units;
  int const before = g_framesReleased;
  {
    FfmpegAudioEncoder engine(Codec::CODEC_AAC, c.encoder);
    engine.Subscribe(units.Functor());
    AVDictionary* options = Options(48000);
    if (c.profile >= 0) {
      av_dict_set_int(&options, "profile", c.profile, 0);
    }
    engine.Configure(options);
    for (int i = 0; i < 3; ++i) {
      engine.PutAvFrame(MakeFrame(AV_SAMPLE_FMT_S16, 48000, 1024, i * 1024));
    }
    EXPECT_TRUE(engine.Drain());
    EXPECT_TRUE(engine.Drain());
  }
  EXPECT_EQ(units.Count(), 0u);
  EXPECT_GE(capture.Count(c.line), 1u);
  EXPECT_GE(
      capture.Count("FfmpegAudioEncoder::Encode() - avcodec_send_frame result: " + std::to_string(AVERROR(EINVAL))),
      3u);
  EXPECT_EQ(g_framesReleased - before, 3);
}

INSTANTIATE_TEST_SUITE_P(Cases, FfmpegAudioEncoderFailureTest,
                         ::testing::Values(FailureCase{"MissingEncoder", "no_such_encoder", -1,
                                                       "FfmpegAudioEncoder:: Codec not found: no_such_encoder"},
                                           FailureCase{"ProfileTheEncoderRejects", "libfdk_aac", 0,
                                                       "FfmpegAudioEncoder:: Could not open codec"}),
                         [](auto const& test) { return std::string(test.param.name); });

struct TrialCase {
  char const* name;
  char const* encoder;
  int profile; // -1 leaves it out
  AVSampleFormat format;
  int frameSize;
};

class FfmpegAudioEncoderTrialTest : public ::testing::TestWithParam<TrialCase> {};

TEST_P(FfmpegAudioEncoderTrialTest, TheTrialOpenGivesTheFrameSizeOfTheOptions) {
  TrialCase const& c = GetParam();
  FfmpegAudioEncoder engine(Codec::CODEC_AAC, c.encoder);
  Ffmpeg::DictionaryPtr options(Options(48000));
  if (c.profile >= 0) {
    AVDictionary* raw = options.release();
    av_dict_set_int(&raw, "profile", c.profile, 0);
    options.reset(raw);
  }
  EXPECT_EQ(engine.GetSampleFormat(), c.format);
  EXPECT_EQ(engine.GetFrameSize(options.get()), c.frameSize);
  EXPECT_EQ(av_dict_count(options.get()), 4 - (c.profile < 0 ? 1 : 0)); // the caller's options are left alone
}

INSTANTIATE_TEST_SUITE_P(Cases, FfmpegAudioEncoderTrialTest,
                         ::testing::Values(TrialCase{"FdkLc", "libfdk_aac", 1, AV_SAMPLE_FMT_S16, 1024},
                                           TrialCase{"FdkHeAac", "libfdk_aac", 4, AV_SAMPLE_FMT_S16, 2048},
                                           TrialCase{"FdkHeAacV2", "libfdk_aac", 28, AV_SAMPLE_FMT_S16, 2048},
                                           TrialCase{"FdkMainRejected", "libfdk_aac", 0, AV_SAMPLE_FMT_S16, 0},
                                           TrialCase{"NativeMain", "aac", 0, AV_SAMPLE_FMT_FLTP, 1024},
                                           TrialCase{"Missing", "no_such_encoder", -1, AV_SAMPLE_FMT_NONE, 0}),
                         [](auto const& test) { return std::string(test.param.name); });

// Holds the engine's worker inside its first unit delivery until released
// (or until the engine is destroyed, which cancels the wait).
class BlockedEngine {
public:
  BlockedEngine() : engine(Codec::CODEC_AAC_MAIN, "aac") {
    engine.Subscribe(Tz::CFunctor<void(Oru::AudioAccessUnit const&)>::FromCallable([this](Oru::AudioAccessUnit const&) {
      if (!blocked.exchange(true)) {
        entered.Signal();
        release.Wait();
      }
    }));
    engine.Configure(Options(48000));
  }

  // Feeds frames until the worker is held; the queue is then empty. The
  // encoder gives its first packet for its second frame.
  bool Block() {
    for (int i = 0; i < 10; ++i) {
      engine.PutAvFrame(MakeFrame(AV_SAMPLE_FMT_FLTP, 48000, 1024, i * 1024));
      ++fed;
      if (entered.Wait(fed < 2 ? 0 : 10000)) {
        return true;
      }
    }
    return false;
  }

  int fed = 0;
  std::atomic<bool> blocked{false};
  Tz::CSemaphore entered{0};
  Tz::CSemaphore release{0};
  FfmpegAudioEncoder engine;
};

TEST(FfmpegAudioEncoderQueue, AFrameFindingNoSlotIsFreedAndLoggedAfterTheWait) {
  Tz::CLogCapture capture;
  int const before = g_framesReleased;
  int made = 0;
  {
    BlockedEngine blocked;
    ASSERT_TRUE(blocked.Block());
    for (uint32_t i = 0; i < FfmpegAudioEncoder::MAX_QUEUE_SIZE; ++i) {
      blocked.engine.PutAvFrame(MakeFrame(AV_SAMPLE_FMT_FLTP, 48000, 1024, 0));
    }
    EXPECT_EQ(capture.Count("FfmpegAudioEncoder:: Failed to queue packet."), 0u);
    int const released = g_framesReleased;
    auto const start = std::chrono::steady_clock::now();
    blocked.engine.PutAvFrame(MakeFrame(AV_SAMPLE_FMT_FLTP, 48000, 1024, 0));
    auto const waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(FfmpegAudioEncoder::MAX_ENQUEUE_WAIT_MS - 50));
    EXPECT_EQ(capture.Count("FfmpegAudioEncoder:: Failed to queue packet."), 1u);
    EXPECT_EQ(g_framesReleased - released, 1);
    blocked.release.Signal();
    EXPECT_TRUE(blocked.engine.Drain());
    made = blocked.fed + static_cast<int>(FfmpegAudioEncoder::MAX_QUEUE_SIZE) + 1;
  }
  EXPECT_EQ(g_framesReleased - before, made);
}

TEST(FfmpegAudioEncoderQueue, DestroyingTheEngineFreesTheFramesStillQueued) {
  int const before = g_framesReleased;
  int made = 0;
  {
    BlockedEngine blocked;
    ASSERT_TRUE(blocked.Block());
    for (int i = 0; i < 40; ++i) {
      blocked.engine.PutAvFrame(MakeFrame(AV_SAMPLE_FMT_FLTP, 48000, 1024, 0));
    }
    made = blocked.fed + 40;
    // Destroyed while its worker is held and 40 frames wait in the queue.
  }
  EXPECT_EQ(g_framesReleased - before, made);
}

} // namespace
