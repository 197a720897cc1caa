// The coded-video decoders (AVC, MPEG-2, HEVC; the JPEG 2000 decoder where it
// shares the engine): bit-exact output against FFmpeg itself, the queue
// limits with and without blocking, delay publication, context renewal,
// HEVC's fields, transfer characteristics and output order, and teardown.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Oru/AvcDecoder.h"
#include "Oru/HevcDecoder.h"
#include "Oru/Jpeg2000Au.h"
#include "Oru/Jpeg2000Decoder.h"
#include "Oru/Mpeg2VideoDecoder.h"
#include "Oru/Plugin.h"
#include "Tz/MyPrintf.h"
#include "plugin/InitializePlugin.h"
#include "support/Fixture.h"
#include "tools/HostDemuxer.h"
#include "video/FfmpegAvcDecoder.h"
#include "video/FfmpegHevcDecoder.h"
#include "video/FfmpegJpeg2000Decoder.h"
#include "video/FfmpegMpeg2VideoDecoder.h"
#include "video/VideoTestSupport.h"

namespace {

using Units = std::vector<Oru::VideoAccessUnit>;
using FrameType = Oru::VideoAccessUnit::FrameType_e;

std::vector<std::string> const TESTSRC = {"-f", "lavfi", "-i", "testsrc2=size=176x144:rate=25", "-pix_fmt", "yuv420p"};

std::vector<std::string> Args(std::vector<std::string> const& source, std::vector<std::string> const& codec) {
  std::vector<std::string> all = source;
  all.insert(all.end(), codec.begin(), codec.end());
  return all;
}

// Progressive streams with B frames, I frames every 10.
std::string AvcFixture() {
  return OruTest::Fixture("avc_176x144_bframes.ts",
                          Args(TESTSRC, {"-frames:v", "30", "-c:v", "libx264", "-preset", "veryfast", "-g", "10", "-bf",
                                         "2", "-x264-params", "log-level=error"}));
}
std::string Mpeg2Fixture() {
  return OruTest::Fixture("mpeg2_176x144_bframes.ts", Args(TESTSRC, {"-frames:v", "30", "-c:v", "mpeg2video", "-g",
                                                                     "10", "-bf", "2", "-q:v", "4"}));
}
std::string HevcFixture() {
  return OruTest::Fixture("hevc_176x144_bframes.ts",
                          Args(TESTSRC, {"-frames:v", "30", "-c:v", "libx265", "-x265-params",
                                         "log-level=error:keyint=10:min-keyint=10:bframes=2"}));
}
// Without B frames: nothing waits inside the decoder for reordering.
std::string AvcNoBFramesFixture() {
  return OruTest::Fixture(
      "avc_176x144_gop10.ts",
      Args(TESTSRC, {"-frames:v", "30", "-c:v", "libx264", "-preset", "veryfast", "-g", "10", "-keyint_min", "10",
                     "-sc_threshold", "0", "-bf", "0", "-x264-params", "log-level=error"}));
}
std::string HevcNoBFramesFixture() {
  return OruTest::Fixture("hevc_176x144_gop10.ts",
                          Args(TESTSRC, {"-frames:v", "20", "-c:v", "libx265", "-x265-params",
                                         "log-level=error:keyint=10:min-keyint=10:scenecut=0:bframes=0:open-gop=0"}));
}
// B frames in closed GOPs of 10: the first 10 units hold exactly the first
// 10 pictures, and unit 10 starts afresh.
std::string HevcClosedGopFixture() {
  return OruTest::Fixture("hevc_176x144_closed_bframes.ts",
                          Args(TESTSRC, {"-frames:v", "20", "-c:v", "libx265", "-x265-params",
                                         "log-level=error:keyint=10:min-keyint=10:scenecut=0:bframes=2:open-gop=0"}));
}
// Field-coded HEVC: the encoder takes each half-height picture as one field.
std::string HevcFieldsFixture() {
  return OruTest::Fixture("hevc_128x96_fields.ts",
                          {"-f", "lavfi", "-i", "testsrc2=size=128x96:rate=25", "-vf", "separatefields", "-frames:v",
                           "12", "-pix_fmt", "yuv420p", "-c:v", "libx265", "-x265-params",
                           "log-level=error:interlace=tff:bframes=0"});
}

Units ReadUnits(std::string const& path) {
  Units units = OruHost::HostDemuxer::ReadVideo(path);
  EXPECT_FALSE(units.empty()) << path;
  return units;
}

// Presentation times of the decoded frames, as ffprobe reports them (90 kHz in a transport stream).
std::vector<int64_t> FramePts(std::string const& path) {
  std::string output;
  EXPECT_EQ(OruTest::RunProgram({ORU_FFPROBE, "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts",
                                 "-of", "csv=p=0", path},
                                &output),
            0);
  std::vector<int64_t> pts;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) {
      pts.push_back(std::stoll(line));
    }
  }
  return pts;
}

Oru::VideoDecoder::Config_t Threads(int64_t count) {
  Oru::VideoDecoder::Config_t config;
  config.threadCount = count;
  return config;
}

// ---- Through the plug-in, as a host uses it ----

class PluginDecoderTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { InitializePlugin(); }
};

struct Stream_t {
  char const* name;
  std::function<std::string()> fixture;
  std::function<std::unique_ptr<Oru::VideoDecoder>()> create;
};

std::vector<Stream_t> ProgressiveStreams() {
  return {
      {"AVC", AvcFixture, [] { return Oru::PluginFactory<Oru::AvcDecoder>::Instance().Create("ffmpeg"); }},
      {"MPEG-2", Mpeg2Fixture, [] { return Oru::PluginFactory<Oru::Mpeg2VideoDecoder>::Instance().Create("ffmpeg"); }},
      {"HEVC", HevcFixture, [] { return Oru::PluginFactory<Oru::HevcDecoder>::Instance().Create("ffmpeg"); }},
  };
}

TEST_F(PluginDecoderTest, ProgressiveStreamsDecodeBitExactInPresentationOrderAgainAfterADrain) {
  for (Stream_t const& stream : ProgressiveStreams()) {
    std::string const path = stream.fixture();
    Units const units = ReadUnits(path);
    std::vector<std::string> const hashes = VideoTest::FfmpegFrameHashes(path);
    std::vector<int64_t> const pts = FramePts(path);
    ASSERT_EQ(hashes.size(), 30u) << stream.name;
    ASSERT_EQ(pts.size(), hashes.size()) << stream.name;

    std::unique_ptr<Oru::VideoDecoder> decoder = stream.create();
    ASSERT_NE(decoder, nullptr) << stream.name;
    VideoTest::PictureCollector collector;
    decoder->Subscribe(collector.Functor());
    decoder->Configure(Threads(2));
    // Twice: the drain flushes FFmpeg and the second pass needs a new context.
    for (int pass = 0; pass < 2; ++pass) {
      for (Oru::VideoAccessUnit const& unit : units) {
        decoder->PutAu(unit);
      }
      ASSERT_TRUE(decoder->Drain()) << stream.name;
      std::vector<Oru::Picture> const pictures = collector.Pictures();
      ASSERT_EQ(pictures.size(), hashes.size() * static_cast<size_t>(pass + 1)) << stream.name << " pass " << pass;
      for (size_t i = 0; i < hashes.size(); ++i) {
        Oru::Picture const& picture = pictures[hashes.size() * static_cast<size_t>(pass) + i];
        EXPECT_EQ(VideoTest::VisibleMd5(picture), hashes[i]) << stream.name << " picture " << i;
        EXPECT_EQ(picture.GetPts(), Oru::Pcr(pts[i], 0)) << stream.name << " picture " << i;
        EXPECT_EQ(picture.GetInfo()->scanType, Oru::PictureInfo_t::SCAN_TYPE_PROGRESSIVE) << stream.name;
        EXPECT_EQ(picture.GetInfo()->frameRateNum, 25) << stream.name;
        EXPECT_EQ(picture.GetInfo()->frameRateDen, 1) << stream.name;
      }
    }
  }
}

TEST_F(PluginDecoderTest, FieldCodedHevcGivesWovenPicturesAtTheFrameRate) {
  std::string const path = HevcFieldsFixture();
  Units const units = ReadUnits(path);
  ASSERT_EQ(units.size(), 12u);
  // FFmpeg's fields, top, bottom, top, ...: 128x48 planar 4:2:0 each.
  VideoTest::Bytes const raw = OruTest::FfmpegOutput({"-i", path, "-f", "rawvideo", "-pix_fmt", "yuv420p", "pipe:1"});
  size_t const fieldSize = 128 * 48 * 3 / 2;
  ASSERT_EQ(raw.size(), 12 * fieldSize);
  std::vector<int64_t> const pts = FramePts(path);

  auto decoder = Oru::PluginFactory<Oru::HevcDecoder>::Instance().Create("ffmpeg");
  VideoTest::PictureCollector collector;
  decoder->Subscribe(collector.Functor());
  for (Oru::VideoAccessUnit const& unit : units) {
    decoder->PutAu(unit);
  }
  ASSERT_TRUE(decoder->Drain());
  std::vector<Oru::Picture> const pictures = collector.Pictures();
  ASSERT_EQ(pictures.size(), 6u);
  for (size_t i = 0; i < pictures.size(); ++i) {
    Oru::Picture const& picture = pictures[i];
    EXPECT_EQ(picture.GetWidth(), 128);
    EXPECT_EQ(picture.GetHeight(), 96);
    EXPECT_EQ(picture.GetInfo()->scanType, Oru::PictureInfo_t::SCAN_TYPE_INTERLACED);
    EXPECT_TRUE(picture.GetInfo()->topFieldFirst);
    EXPECT_EQ(picture.GetInfo()->frameRateNum, 25) << "fields at 50, pictures at 25";
    EXPECT_EQ(picture.GetPts(), Oru::Pcr(pts[2 * i], 0));
    uint8_t const* top = raw.data() + 2 * i * fieldSize;
    uint8_t const* bottom = top + fieldSize;
    size_t planeOffset = 0;
    for (int plane = 0; plane < 3; ++plane) {
      int const width = plane == 0 ? 128 : 64;
      int const lines = plane == 0 ? 48 : 24;
      VideoTest::Bytes woven;
      for (int line = 0; line < lines; ++line) {
        for (uint8_t const* field : {top, bottom}) {
          uint8_t const* row = field + planeOffset + static_cast<size_t>(line * width);
          woven.insert(woven.end(), row, row + width);
        }
      }
      planeOffset += static_cast<size_t>(width * lines);
      EXPECT_EQ(VideoTest::PlaneBytes(picture, plane), woven) << "picture " << i << " plane " << plane;
    }
  }
}

TEST_F(PluginDecoderTest, DrainRightAfterConfigureDeliversTheFramesTheOldContextHeld) {
  // B frames and four frame threads: the context holds several frames when
  // Configure makes it stale, and the drain that follows must still give them.
  for (Stream_t const& stream : ProgressiveStreams()) {
    std::string const path = stream.fixture();
    Units const units = ReadUnits(path);
    std::vector<std::string> const hashes = VideoTest::FfmpegFrameHashes(path);
    ASSERT_EQ(hashes.size(), units.size()) << stream.name;
    std::unique_ptr<Oru::VideoDecoder> decoder = stream.create();
    VideoTest::PictureCollector collector;
    decoder->Subscribe(collector.Functor());
    decoder->Configure(Threads(4));
    for (Oru::VideoAccessUnit const& unit : units) {
      decoder->PutAu(unit);
    }
    // Once the worker has taken every unit the output stops short of the
    // end: the rest sits in the context.
    size_t seen = 0;
    auto const quiet = [&] {
      for (int still = 0; still < 20; ++still) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (collector.Count() != seen) {
          seen = collector.Count();
          still = -1;
        }
      }
    };
    quiet();
    ASSERT_LT(seen, hashes.size()) << stream.name << ": the context holds frames";
    decoder->Configure(Threads(4));
    ASSERT_TRUE(decoder->Drain()) << stream.name;
    std::vector<Oru::Picture> const pictures = collector.Pictures();
    ASSERT_EQ(pictures.size(), hashes.size()) << stream.name;
    for (size_t i = 0; i < hashes.size(); ++i) {
      EXPECT_EQ(VideoTest::VisibleMd5(pictures[i]), hashes[i]) << stream.name << " picture " << i;
    }
  }
}

// ---- The engine's limits, directly on the classes ----

// A unit the worker decodes first: it makes FFmpeg learn the frame rate, so
// the delay is published, and a parked delay subscriber stops the worker with
// an empty queue. Later units then stay queued.
struct Engine_t {
  char const* name;
  uint32_t capacity;
  std::function<std::unique_ptr<Oru::VideoDecoder>()> create;
  std::function<Oru::VideoAccessUnit(FrameType)> unit;
  // Each step: frame type, whether it is dropped, the drop's log line.
  std::vector<std::tuple<FrameType, bool, char const*>> script;
};

Oru::VideoAccessUnit Retyped(Oru::VideoAccessUnit const& unit, FrameType type) {
  return Oru::VideoAccessUnit(unit, unit.GetCodecInfo(), type);
}

// A progressive JPEG 2000 unit with an "elsm" box around FFmpeg's code stream.
Oru::VideoAccessUnit Jpeg2000Unit(FrameType type) {
  std::string const path = OruTest::Fixture("j2k_64x48_one.j2k", {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25",
                                                                  "-frames:v", "1", "-pix_fmt", "yuv420p", "-c:v",
                                                                  "jpeg2000", "-format", "j2k", "-f", "rawvideo"});
  VideoTest::Bytes const stream = OruTest::ReadFile(path);
  uint32_t const size = static_cast<uint32_t>(stream.size());
  // "elsm" (36 bytes): "frat" 25/1, then "brat" with the code stream's size.
  VideoTest::Bytes unit{0, 0, 0, 36, 'e', 'l', 's', 'm', 0,   0,   0,   12,  'f', 'r', 'a', 't',
                        0, 1, 0, 25, 0,   0,   0,   16,  'b', 'r', 'a', 't', 0,   0,   0,   0};
  for (int shift = 24; shift >= 0; shift -= 8) {
    unit.push_back(static_cast<uint8_t>(size >> shift));
  }
  unit.insert(unit.end(), stream.begin(), stream.end());
  Oru::VideoCodecInfo_t info;
  info.picture.scanType = Oru::PictureInfo_t::SCAN_TYPE_PROGRESSIVE;
  info.picture.frameRateNum = 25;
  info.picture.frameRateDen = 1;
  return VideoTest::MakeUnit(unit, Oru::Pcr(0, 0), info, type);
}

std::vector<Engine_t> Engines() {
  auto byType = [] {
    // Queued to two below capacity: B is refused; a P fills one more slot,
    // after which P is refused too; an I fills the last, then nothing passes.
    return std::vector<std::tuple<FrameType, bool, char const*>>{
        {Oru::VideoAccessUnit::FRAME_TYPE_B, true, "B frame"},
        {Oru::VideoAccessUnit::FRAME_TYPE_P, false, nullptr},
        {Oru::VideoAccessUnit::FRAME_TYPE_B, true, "B frame"},
        {Oru::VideoAccessUnit::FRAME_TYPE_P, true, "P frame"},
        {Oru::VideoAccessUnit::FRAME_TYPE_I, false, nullptr},
        {Oru::VideoAccessUnit::FRAME_TYPE_I, true, "I frame"},
        {Oru::VideoAccessUnit::FRAME_TYPE_UNKNOWN, true, "unknown frame"},
        {Oru::VideoAccessUnit::FRAME_TYPE_P, true, "P frame"},
    };
  };
  return {
      {"FfmpegAvcDecoder", FfmpegAvcDecoder::MAX_QUEUE_SIZE, [] { return std::make_unique<FfmpegAvcDecoder>(); },
       [](FrameType type) { return Retyped(ReadUnits(AvcNoBFramesFixture())[0], type); }, byType()},
      {"FfmpegMpeg2VideoDecoder", FfmpegMpeg2VideoDecoder::MAX_QUEUE_SIZE,
       [] { return std::make_unique<FfmpegMpeg2VideoDecoder>(); },
       [](FrameType type) { return Retyped(ReadUnits(Mpeg2Fixture())[0], type); }, byType()},
      {"FfmpegHevcDecoder", FfmpegHevcDecoder::MAX_QUEUE_SIZE, [] { return std::make_unique<FfmpegHevcDecoder>(); },
       [](FrameType type) { return Retyped(ReadUnits(HevcNoBFramesFixture())[0], type); }, byType()},
      // JPEG 2000 knows no frame types: everything passes until the queue is full.
      {"FfmpegJpeg2000Decoder",
       FfmpegJpeg2000Decoder::MAX_QUEUE_SIZE,
       [] { return std::make_unique<FfmpegJpeg2000Decoder>(); },
       Jpeg2000Unit,
       {{Oru::VideoAccessUnit::FRAME_TYPE_B, false, nullptr},
        {Oru::VideoAccessUnit::FRAME_TYPE_P, false, nullptr},
        {Oru::VideoAccessUnit::FRAME_TYPE_I, true, "frame"},
        {Oru::VideoAccessUnit::FRAME_TYPE_B, true, "frame"}}},
  };
}

TEST(FfmpegVideoDecoderEngine, WithoutBlockingTheLastSlotsAreKeptForTheMoreImportantFrames) {
  for (Engine_t const& engine : Engines()) {
    VideoTest::Gate gate;
    VideoTest::CallCounter dropped;
    std::unique_ptr<Oru::VideoDecoder> decoder = engine.create();
    decoder->Configure(Threads(1));
    decoder->SubscribeDelay(gate.Functor<Oru::Pcr const&>());
    decoder->SubscribeDroppedFrames(dropped.Functor());
    Oru::VideoAccessUnit const first = engine.unit(Oru::VideoAccessUnit::FRAME_TYPE_I);
    decoder->PutAu(first);
    ASSERT_TRUE(gate.WaitEntered()) << engine.name;
    decoder->AllowInputBlocking(false);

    Tz::CLogCapture capture;
    for (uint32_t i = 0; i + 2 < engine.capacity; ++i) {
      decoder->PutAu(first);
    }
    EXPECT_EQ(dropped.Calls(), 0) << engine.name;
    std::vector<std::string> expectedLines;
    int expectedDrops = 0;
    for (auto const& [type, drop, what] : engine.script) {
      decoder->PutAu(engine.unit(type));
      if (drop) {
        expectedLines.push_back(std::string(engine.name) + ":: Dropping " + what + ".");
        ++expectedDrops;
      }
      EXPECT_EQ(dropped.Calls(), expectedDrops) << engine.name << " frame type " << type;
    }
    EXPECT_EQ(capture.Lines(), expectedLines) << engine.name;
    gate.Open();
    decoder->AllowInputBlocking(true);
    EXPECT_TRUE(decoder->Drain()) << engine.name;
  }
}

TEST(FfmpegVideoDecoderEngine, WithBlockingAFullQueueGivesUpAfterTwoSeconds) {
  VideoTest::Gate gate;
  VideoTest::CallCounter dropped;
  FfmpegAvcDecoder decoder;
  decoder.Configure(Threads(1));
  decoder.SubscribeDelay(gate.Functor<Oru::Pcr const&>());
  decoder.SubscribeDroppedFrames(dropped.Functor());
  Oru::VideoAccessUnit const unit = ReadUnits(AvcNoBFramesFixture())[0];
  decoder.PutAu(unit);
  ASSERT_TRUE(gate.WaitEntered());
  for (uint32_t i = 0; i < FfmpegAvcDecoder::MAX_QUEUE_SIZE; ++i) {
    decoder.PutAu(unit);
  }
  Tz::CLogCapture capture;
  auto const start = std::chrono::steady_clock::now();
  decoder.PutAu(Retyped(unit, Oru::VideoAccessUnit::FRAME_TYPE_B));
  auto const waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_GE(waited.count(), 1900);
  EXPECT_LT(waited.count(), 4000);
  EXPECT_EQ(capture.Lines(), std::vector<std::string>{"FfmpegAvcDecoder:: Failed to queue packet"});
  EXPECT_EQ(dropped.Calls(), 0);
  gate.Open();
  EXPECT_TRUE(decoder.Drain());
}

TEST(FfmpegVideoDecoderEngine, PublishesThreadCountFrameDurationsOnceTheRateIsKnown) {
  std::string const path = OruTest::Fixture(
      "avc_64x64_ntsc.ts", {"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=30000/1001", "-frames:v", "12", "-pix_fmt",
                            "yuv420p", "-c:v", "libx264", "-x264-params", "log-level=error"});
  Units const units = ReadUnits(path);
  struct Case {
    int64_t threads;
    std::vector<int64_t> delays;
  };
  for (Case const& c : std::vector<Case>{{4, {12012}}, {1, {3003}}, {0, {0}}}) {
    VideoTest::DelayRecorder delays;
    FfmpegAvcDecoder decoder;
    decoder.SubscribeDelay(delays.Functor());
    decoder.Configure(Threads(c.threads));
    for (Oru::VideoAccessUnit const& unit : units) {
      decoder.PutAu(unit);
    }
    ASSERT_TRUE(decoder.Drain());
    EXPECT_EQ(delays.Bases(), c.delays) << c.threads << " threads";
  }
}

TEST(FfmpegVideoDecoderEngine, ConfigureBetweenUnitsStartsANewContext) {
  std::string const path = AvcNoBFramesFixture();
  Units const units = ReadUnits(path);
  ASSERT_EQ(units.size(), 30u);
  std::vector<std::string> const hashes = VideoTest::FfmpegFrameHashes(path);
  FfmpegAvcDecoder decoder;
  VideoTest::PictureCollector collector;
  decoder.Subscribe(collector.Functor());
  decoder.Configure(Threads(1));
  for (size_t i = 0; i < units.size(); ++i) {
    if (i == 15) {
      // Once the worker has taken unit 14 (its picture is out), the next
      // unit meets a new context that has not seen the parameter sets: the
      // units up to the next I frame (unit 20) cannot be decoded.
      ASSERT_TRUE(VideoTest::WaitFor([&] { return collector.Count() == 15; }));
      decoder.Configure(Threads(1));
    }
    decoder.PutAu(units[i]);
  }
  ASSERT_TRUE(decoder.Drain());
  std::vector<Oru::Picture> const pictures = collector.Pictures();
  ASSERT_EQ(pictures.size(), 25u);
  for (size_t i = 0; i < pictures.size(); ++i) {
    size_t const frame = i < 15 ? i : i + 5;
    EXPECT_EQ(VideoTest::VisibleMd5(pictures[i]), hashes[frame]) << "picture " << i;
  }
}

TEST(FfmpegVideoDecoderEngine, AvcBFramesComeOutInPresentationOrderWithAnyThreadingWithoutBlocking) {
  // Without blocking, B frames in the input once set a reorder hint on the
  // codec context, which frame threads overwrite. FFmpeg's own reorder depth
  // (from the stream, or raised when it sees frames out of order) does the
  // work with every threading.
  std::string const path = AvcFixture();
  Units const units = ReadUnits(path);
  std::vector<std::string> const hashes = VideoTest::FfmpegFrameHashes(path);
  std::vector<int64_t> const pts = FramePts(path);
  ASSERT_EQ(hashes.size(), units.size());
  size_t bFrames = 0;
  for (Oru::VideoAccessUnit const& unit : units) {
    bFrames += unit.GetFrameType() == Oru::VideoAccessUnit::FRAME_TYPE_B ? 1 : 0;
  }
  ASSERT_GT(bFrames, 0u);
  for (int64_t threads : {1, 4}) {
    FfmpegAvcDecoder decoder;
    VideoTest::PictureCollector collector;
    decoder.Subscribe(collector.Functor());
    decoder.Configure(Threads(threads));
    decoder.AllowInputBlocking(false);
    for (Oru::VideoAccessUnit const& unit : units) {
      decoder.PutAu(unit); // 30 units never fill the queue: nothing is dropped
    }
    ASSERT_TRUE(decoder.Drain());
    std::vector<Oru::Picture> const pictures = collector.Pictures();
    ASSERT_EQ(pictures.size(), hashes.size()) << threads << " threads";
    for (size_t i = 0; i < pictures.size(); ++i) {
      EXPECT_EQ(pictures[i].GetPts(), Oru::Pcr(pts[i], 0)) << threads << " threads, picture " << i;
      EXPECT_EQ(VideoTest::VisibleMd5(pictures[i]), hashes[i]) << threads << " threads, picture " << i;
    }
  }
}

// Units without bytes between the real ones are ignored: no line is logged
// for them, nothing is taken for a drain, and every picture comes out as
// without them.
TEST(FfmpegVideoDecoderEngine, UnitsWithoutBytesAreIgnoredWithoutALine) {
  struct Case_t {
    char const* name;
    std::string (*fixture)();
    std::function<std::unique_ptr<Oru::VideoDecoder>()> make;
  };
  std::vector<Case_t> const cases = {
      {"avc", &AvcFixture, [] { return std::make_unique<FfmpegAvcDecoder>(); }},
      {"mpeg2", &Mpeg2Fixture, [] { return std::make_unique<FfmpegMpeg2VideoDecoder>(); }},
      {"hevc", &HevcFixture, [] { return std::make_unique<FfmpegHevcDecoder>(); }},
  };
  for (Case_t const& c : cases) {
    SCOPED_TRACE(c.name);
    Units const units = ReadUnits(c.fixture());
    ASSERT_FALSE(units.empty());
    Tz::CLogCapture capture;
    VideoTest::PictureCollector collector;
    std::unique_ptr<Oru::VideoDecoder> decoder = c.make();
    decoder->Subscribe(collector.Functor());
    decoder->Configure(Threads(1));
    for (size_t i = 0; i < units.size(); ++i) {
      decoder->PutAu(units[i]);
      if (i % 4 == 1) {
        decoder->PutAu(Oru::VideoAccessUnit());
      }
    }
    ASSERT_TRUE(decoder->Drain());
    EXPECT_EQ(collector.Count(), units.size());
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{});
  }
}

TEST(FfmpegVideoDecoderEngine, Mpeg2PicturesCodedWith1088LinesAreLabelled1080) {
  std::string const path =
      OruTest::Fixture("mpeg2_1920x1088.ts", {"-f", "lavfi", "-i", "testsrc2=size=1920x1088:rate=25", "-frames:v", "2",
                                              "-pix_fmt", "yuv420p", "-c:v", "mpeg2video", "-q:v", "10"});
  FfmpegMpeg2VideoDecoder decoder;
  VideoTest::PictureCollector collector;
  decoder.Subscribe(collector.Functor());
  for (Oru::VideoAccessUnit const& unit : ReadUnits(path)) {
    decoder.PutAu(unit);
  }
  ASSERT_TRUE(decoder.Drain());
  ASSERT_EQ(collector.Count(), 2u);
  for (Oru::Picture const& picture : collector.Pictures()) {
    EXPECT_EQ(picture.GetWidth(), 1920);
    EXPECT_EQ(picture.GetHeight(), 1080);
  }
}

TEST(FfmpegVideoDecoderEngine, Mpeg2PictureBeforeASequenceEndIsDeliveredAcrossASizeChange) {
  // Two sequences of different sizes, each closed by a sequence end code, in
  // one transport stream. Each sequence decoded alone is the oracle.
  std::vector<std::string> hashes;
  VideoTest::Bytes joined;
  for (char const* size : {"176x144", "128x96"}) {
    std::string const part =
        OruTest::Fixture(std::string("mpeg2_") + size + "_bframes.m2v",
                         {"-f", "lavfi", "-i", std::string("testsrc2=size=") + size + ":rate=25", "-frames:v", "10",
                          "-pix_fmt", "yuv420p", "-c:v", "mpeg2video", "-g", "5", "-bf", "2", "-f", "mpeg2video"});
    std::vector<std::string> const own = VideoTest::FfmpegFrameHashes(part, {"-f", "mpegvideo"});
    ASSERT_EQ(own.size(), 10u) << size;
    hashes.insert(hashes.end(), own.begin(), own.end());
    VideoTest::Bytes const bytes = OruTest::ReadFile(part);
    joined.insert(joined.end(), bytes.begin(), bytes.end());
    joined.insert(joined.end(), {0x00, 0x00, 0x01, FfmpegMpeg2VideoDecoder::SEQUENCE_END_CODE});
  }
  std::string const base = OruTest::FixtureDirectory() + "/mpeg2_size_change_" + std::to_string(::getpid());
  {
    std::FILE* file = std::fopen((base + ".m2v").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(joined.data(), 1, joined.size(), file);
    std::fclose(file);
  }
  ASSERT_EQ(OruTest::RunProgram({ORU_FFMPEG, "-nostdin", "-v", "error", "-y", "-fflags", "+genpts", "-r", "25", "-f",
                                 "mpegvideo", "-i", base + ".m2v", "-c", "copy", base + ".ts"}),
            0);
  Units const units = ReadUnits(base + ".ts");
  std::remove((base + ".m2v").c_str());
  std::remove((base + ".ts").c_str());
  ASSERT_EQ(units.size(), 20u);

  FfmpegMpeg2VideoDecoder decoder;
  VideoTest::PictureCollector collector;
  decoder.Subscribe(collector.Functor());
  decoder.Configure(Threads(1));
  for (Oru::VideoAccessUnit const& unit : units) {
    decoder.PutAu(unit);
  }
  ASSERT_TRUE(decoder.Drain());
  std::vector<Oru::Picture> const pictures = collector.Pictures();
  ASSERT_EQ(pictures.size(), hashes.size());
  for (size_t i = 0; i < pictures.size(); ++i) {
    EXPECT_EQ(pictures[i].GetWidth(), i < 10 ? 176 : 128) << "picture " << i;
    EXPECT_EQ(VideoTest::VisibleMd5(pictures[i]), hashes[i]) << "picture " << i;
  }
}

// A decoder whose codec FFmpeg does not have: nothing can be opened.
class NoCodecDecoder final : public FfmpegVideoDecoder<Oru::AvcDecoder> {
public:
  NoCodecDecoder() : FfmpegVideoDecoder(Settings_t{"NoCodecDecoder", "ORU-NoCodec", AV_CODEC_ID_NONE, 8, false}) {
    StartWorker();
  }
  ~NoCodecDecoder() override { StopWorker(); }
};

TEST(FfmpegVideoDecoderEngine, WithoutAnOpenContextUnitsAreReportedAndDrainStillReturns) {
  Units const units = ReadUnits(AvcNoBFramesFixture());
  Tz::CLogCapture capture;
  NoCodecDecoder decoder;
  for (size_t i = 0; i < 3; ++i) {
    decoder.PutAu(units[i]);
  }
  auto const start = std::chrono::steady_clock::now();
  ASSERT_TRUE(decoder.Drain());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  std::string const sendFailed = "NoCodecDecoder::Decode() - send_packet result: " + std::to_string(AVERROR(EINVAL));
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{"NoCodecDecoder:: Codec not found", "NoCodecDecoder:: Could not open codec",
                                      sendFailed, sendFailed, sendFailed}));
}

// ---- HEVC ----

TEST(FfmpegHevcDecoderValidator, CountsBackwardStepsAmongTheLastFiveTimes) {
  struct Case {
    char const* what;
    std::vector<int64_t> ticks;   // 27 MHz values, one per decoded frame
    std::vector<bool> sequential; // IsSequential() after each
  };
  std::vector<Case> const cases{
      {"in order", {0, 3600, 7200, 10800, 14400, 18000}, {true, true, true, true, true, true}},
      {"two steps back", {100, 50, 200, 150, 300}, {true, true, true, true, true}},
      {"four steps back", {14400, 10800, 7200, 3600, 0}, {true, true, true, true, false}},
      {"three steps back", {3, 2, 1, 5, 4}, {true, true, true, true, false}},
      // After a failure the window starts afresh: four more values cannot fail.
      {"restart", {50, 40, 30, 20, 10, 9, 8, 7, 6, 5}, {true, true, true, true, false, true, true, true, true, false}},
      // The window slides: the two early steps back leave it.
      {"sliding", {9, 8, 7, 10, 11, 12, 13}, {true, true, true, true, true, true, true}},
  };
  for (Case const& c : cases) {
    Tz::CLogCapture capture;
    FfmpegHevcDecoder::PtsValidator validator;
    std::vector<bool> results;
    size_t failures = 0;
    for (int64_t ticks : c.ticks) {
      validator.AddPts(Oru::Pcr(ticks));
      results.push_back(validator.IsSequential());
      failures += results.back() ? 0 : 1;
    }
    EXPECT_EQ(results, c.sequential) << c.what;
    EXPECT_EQ(capture.Count("Max out of order video frames reached."), failures) << c.what;
  }
}

Oru::VideoAccessUnit WithTransfer(Oru::VideoAccessUnit const& unit, Oru::PictureInfo_t::TransChars_e transChars) {
  Oru::VideoCodecInfo_t info = unit.GetCodecInfo();
  info.picture.transChars = transChars;
  return Oru::VideoAccessUnit(unit, info, unit.GetFrameType());
}

TEST(FfmpegHevcDecoder, ChangedTransferCharacteristicsDrainOnTheCallersThreadAndRestart) {
  // B frames and frame threads: the old context holds pictures when the
  // change comes, and they are delivered before the new context starts.
  std::string const path = HevcClosedGopFixture();
  Units const units = ReadUnits(path);
  ASSERT_EQ(units.size(), 20u);
  std::vector<std::string> const hashes = VideoTest::FfmpegFrameHashes(path);
  FfmpegHevcDecoder decoder;
  VideoTest::PictureCollector collector;
  decoder.Subscribe(collector.Functor());
  decoder.Configure(Threads(4));
  for (size_t i = 0; i < 10; ++i) {
    decoder.PutAu(WithTransfer(units[i], Oru::PictureInfo_t::TRANS_CHARS_BT709));
  }
  decoder.PutAu(WithTransfer(units[10], Oru::PictureInfo_t::TRANS_CHARS_ARIB_STD_B67));
  EXPECT_EQ(collector.Count(), 10u) << "every picture of the old transfer is out before the call returns";
  for (size_t i = 11; i < units.size(); ++i) {
    decoder.PutAu(WithTransfer(units[i], Oru::PictureInfo_t::TRANS_CHARS_ARIB_STD_B67));
  }
  ASSERT_TRUE(decoder.Drain());
  std::vector<Oru::Picture> const pictures = collector.Pictures();
  ASSERT_EQ(pictures.size(), 20u); // unit 10 is an I frame: the new context decodes it
  for (size_t i = 0; i < pictures.size(); ++i) {
    EXPECT_EQ(VideoTest::VisibleMd5(pictures[i]), hashes[i]) << "picture " << i;
  }
}

TEST(FfmpegHevcDecoder, OutputTimesRunningBackwardsRestartTheDecoder) {
  Units units = ReadUnits(HevcNoBFramesFixture());
  ASSERT_EQ(units.size(), 20u);
  // Units 0 to 9 carry falling times; the fifth frame completes a window of
  // four steps back, and the units after it, up to the I frame at 10, meet
  // a new context that has not seen the parameter sets.
  for (size_t i = 0; i < 10; ++i) {
    units[i].SetPts(Oru::Pcr(static_cast<int64_t>(90000 + (10 - i) * 3600), 0));
  }
  Tz::CLogCapture capture;
  FfmpegHevcDecoder decoder;
  VideoTest::PictureCollector collector;
  decoder.Subscribe(collector.Functor());
  decoder.Configure(Threads(1));
  for (Oru::VideoAccessUnit const& unit : units) {
    decoder.PutAu(unit);
  }
  ASSERT_TRUE(decoder.Drain());
  EXPECT_EQ(capture.Count("Max out of order video frames reached."), 1u);
  EXPECT_EQ(collector.Count(), 15u);
}

// ---- Teardown ----

TEST(FfmpegVideoDecoderEngine, DestroyingWithPacketsAndFramesQueuedNeitherHangsNorLeaks) {
  struct Case {
    char const* name;
    std::function<std::unique_ptr<Oru::VideoDecoder>()> create;
    std::function<Units()> units;
  };
  std::vector<Case> const cases{
      {"AVC", [] { return std::make_unique<FfmpegAvcDecoder>(); }, [] { return ReadUnits(AvcFixture()); }},
      {"MPEG-2", [] { return std::make_unique<FfmpegMpeg2VideoDecoder>(); }, [] { return ReadUnits(Mpeg2Fixture()); }},
      {"HEVC", [] { return std::make_unique<FfmpegHevcDecoder>(); }, [] { return ReadUnits(HevcFixture()); }},
      {"JPEG 2000", [] { return std::make_unique<FfmpegJpeg2000Decoder>(); },
       [] { return Units(40, Jpeg2000Unit(Oru::VideoAccessUnit::FRAME_TYPE_I)); }},
  };
  for (Case const& c : cases) {
    Units const units = c.units();
    VideoTest::Gate gate; // parks the proxy's thread at the first picture
    {
      std::unique_ptr<Oru::VideoDecoder> decoder = c.create();
      decoder->Subscribe(gate.Functor<Oru::Picture const&>());
      decoder->AllowInputBlocking(false); // a full queue drops instead of waiting
      Tz::CLogCapture quiet;
      for (int round = 0; round < 10; ++round) {
        for (Oru::VideoAccessUnit const& unit : units) {
          decoder->PutAu(unit);
        }
      }
      EXPECT_TRUE(gate.WaitEntered()) << c.name;
    }
    EXPECT_EQ(gate.Calls(), 1) << c.name;
  }
}

// ---- Lifecycle ----

// A decoder a callback deletes: the callback waits until the host has put
// every unit, deletes the decoder on the thread it runs on, and reports it.
class SelfDestruction {
public:
  explicit SelfDestruction(std::unique_ptr<Oru::VideoDecoder> decoder) : m_decoder(decoder.release()) {}
  ~SelfDestruction() { delete m_decoder.exchange(nullptr); }

  Oru::VideoDecoder& Decoder() { return *m_decoder.load(); }
  template <typename... Args> Tz::CFunctor<void(Args...)> Functor() {
    return Tz::CFunctor<void(Args...)>::FromCallable([this](Args...) {
      while (!m_armed.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      delete m_decoder.exchange(nullptr);
      m_done = true;
    });
  }
  void Arm() { m_armed = true; }
  bool WaitDone() {
    return VideoTest::WaitFor([this] { return m_done.load(); });
  }

private:
  std::atomic<Oru::VideoDecoder*> m_decoder;
  std::atomic<bool> m_armed{false};
  std::atomic<bool> m_done{false};
};

TEST(FfmpegVideoDecoderLifecycle, DestroyingTheDecoderFromItsOwnCallbacksIsSafe) {
  struct Case {
    char const* name;
    std::function<std::unique_ptr<Oru::VideoDecoder>()> create;
    std::function<Units()> units;
  };
  std::vector<Case> const decoders{
      {"AVC", [] { return std::make_unique<FfmpegAvcDecoder>(); }, [] { return ReadUnits(AvcFixture()); }},
      {"MPEG-2", [] { return std::make_unique<FfmpegMpeg2VideoDecoder>(); }, [] { return ReadUnits(Mpeg2Fixture()); }},
      {"HEVC", [] { return std::make_unique<FfmpegHevcDecoder>(); }, [] { return ReadUnits(HevcFixture()); }},
      {"JPEG 2000", [] { return std::make_unique<FfmpegJpeg2000Decoder>(); },
       [] { return Units(20, Jpeg2000Unit(Oru::VideoAccessUnit::FRAME_TYPE_I)); }},
  };
  for (Case const& c : decoders) {
    Units const units = c.units();
    for (char const* callback : {"picture", "delay"}) {
      SelfDestruction victim(c.create());
      victim.Decoder().Configure(Threads(2));
      if (std::string(callback) == "picture") {
        victim.Decoder().Subscribe(victim.Functor<Oru::Picture const&>()); // on the proxy's thread
      } else {
        victim.Decoder().SubscribeDelay(victim.Functor<Oru::Pcr const&>()); // on the worker
      }
      for (Oru::VideoAccessUnit const& unit : units) {
        victim.Decoder().PutAu(unit);
      }
      victim.Arm();
      ASSERT_TRUE(victim.WaitDone()) << c.name << ", " << callback;
      // The thread that ran the callback leaves without touching freed state.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

TEST(FfmpegVideoDecoderLifecycle, DestroyingTheDecoderFromTheDroppedFramesCallbackIsSafe) {
  // The report of a dropped unit comes on the host's thread, inside PutAu,
  // while the worker is parked in a delay callback and the queue is full.
  for (Engine_t const& engine : Engines()) {
    VideoTest::Gate gate;
    std::unique_ptr<Oru::VideoDecoder> owner = engine.create();
    Oru::VideoDecoder* decoder = owner.get();
    bool destroyed = false;
    decoder->Configure(Threads(1));
    decoder->SubscribeDelay(gate.Functor<Oru::Pcr const&>());
    decoder->SubscribeDroppedFrames(Tz::CFunctor<void()>::FromCallable([&] {
      owner.reset();
      destroyed = true;
    }));
    Oru::VideoAccessUnit const unit = engine.unit(Oru::VideoAccessUnit::FRAME_TYPE_I);
    decoder->PutAu(unit);
    ASSERT_TRUE(gate.WaitEntered()) << engine.name;
    decoder->AllowInputBlocking(false);
    Tz::CLogCapture quiet;
    for (uint32_t i = 0; i < engine.capacity && !destroyed; ++i) {
      decoder->PutAu(unit);
    }
    if (!destroyed) {
      decoder->PutAu(unit); // the queue is full: dropped, and the decoder goes
    }
    EXPECT_TRUE(destroyed) << engine.name;
    EXPECT_EQ(owner, nullptr) << engine.name;
  }
}

TEST(FfmpegVideoDecoderLifecycle, DrainsFromTwoThreadsEachWaitForTheirOwnUnits) {
  // Two host threads put intra-coded units with times of their own and
  // drain, again and again: when a drain returns, every unit that thread put
  // before it must have come out as a picture.
  Oru::VideoAccessUnit const unit = Jpeg2000Unit(Oru::VideoAccessUnit::FRAME_TYPE_I);
  FfmpegJpeg2000Decoder decoder;
  std::mutex lock;
  std::set<int64_t> delivered;
  decoder.Subscribe(Tz::CFunctor<void(Oru::Picture const&)>::FromCallable([&](Oru::Picture const& picture) {
    std::lock_guard<std::mutex> guard(lock);
    delivered.insert(picture.GetPts().GetBase());
  }));
  constexpr int ROUNDS = 100;
  constexpr int UNITS = 2;
  std::atomic<int> early{0};
  auto host = [&](int64_t first) {
    int64_t pts = first;
    for (int round = 0; round < ROUNDS; ++round) {
      for (int i = 0; i < UNITS; ++i) {
        Oru::VideoAccessUnit timed(unit, unit.GetCodecInfo(), unit.GetFrameType());
        timed.SetPts(Oru::Pcr(pts++, 0));
        decoder.PutAu(timed);
      }
      EXPECT_TRUE(decoder.Drain());
      std::lock_guard<std::mutex> guard(lock);
      for (int64_t t = first; t < pts; ++t) {
        if (delivered.count(t) == 0) {
          ++early;
          break;
        }
      }
    }
  };
  std::thread a(host, 1000000);
  std::thread b(host, 2000000);
  a.join();
  b.join();
  EXPECT_EQ(early.load(), 0) << "drains that returned before their own units were out";
  EXPECT_EQ(delivered.size(), 2u * ROUNDS * UNITS);
}

TEST(FfmpegVideoDecoderLifecycle, Mpeg2TransferCodesFfmpegDoesNotKnowBecomeUnspecified) {
  // FFmpeg's MPEG-2 decoder passes the 8-bit code of the sequence display
  // extension through; 42 and 255 are no value of its enumeration.
  std::string const path =
      OruTest::Fixture("mpeg2_64x64_bt709.ts", {"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=25", "-frames:v", "3",
                                                "-pix_fmt", "yuv420p", "-c:v", "mpeg2video", "-color_primaries",
                                                "bt709", "-color_trc", "bt709", "-colorspace", "bt709"});
  struct Case {
    uint8_t code;
    Oru::PictureInfo_t::TransChars_e expected;
  };
  for (Case const& c : std::vector<Case>{{42, Oru::PictureInfo_t::TRANS_CHARS_UNSPECIFIED},
                                         {255, Oru::PictureInfo_t::TRANS_CHARS_UNSPECIFIED},
                                         {1, Oru::PictureInfo_t::TRANS_CHARS_BT709}}) {
    Units units = ReadUnits(path);
    ASSERT_FALSE(units.empty());
    // The sequence display extension: start code, 0x2? (id 2, format, colour
    // description flag), primaries, transfer, matrix.
    Tz::CSlice<unsigned char> const data = units[0].GetData();
    VideoTest::Bytes bytes(data.begin(), data.end());
    bool patched = false;
    for (size_t i = 0; i + 7 < bytes.size(); ++i) {
      if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && bytes[i + 3] == 0xB5 && (bytes[i + 4] >> 4) == 2 &&
          (bytes[i + 4] & 1) != 0) {
        bytes[i + 6] = c.code;
        patched = true;
        break;
      }
    }
    ASSERT_TRUE(patched);
    units[0] = VideoTest::MakeUnit(bytes, units[0].GetPts(), units[0].GetCodecInfo(), units[0].GetFrameType());
    FfmpegMpeg2VideoDecoder decoder;
    VideoTest::PictureCollector collector;
    decoder.Subscribe(collector.Functor());
    for (Oru::VideoAccessUnit const& unit : units) {
      decoder.PutAu(unit);
    }
    ASSERT_TRUE(decoder.Drain());
    ASSERT_EQ(collector.Count(), units.size());
    for (Oru::Picture const& picture : collector.Pictures()) {
      EXPECT_EQ(picture.GetInfo()->transChars, c.expected) << "code " << int(c.code);
    }
  }
}

} // namespace
