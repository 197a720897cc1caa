/*
 * Interlaced pictures are put into the deinterlacer and what comes out is compared with ffmpeg's
 * own bwdif, with computed times and with the number of filter graphs built. Deinterlaced pictures
 * reach the subscriber on another thread, so the tests call Drain before they rely on a complete
 * result. Each interlaced frame gives two pictures, one per field, which is why the expected
 * counts are twice the input. The remaining tests cover progressive and refused input, a graph
 * that cannot be built, concurrent drains and destruction while pictures are queued.
 */
#include "picture/FfmpegPictureDeinterlacer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Oru/Picture.h"
#include "Tz/MyPrintf.h"
#include "picture/PictureTestSupport.h"
#include "support/Fixture.h"
#include "tools/HostDemuxer.h"
#include "video/FfmpegMpeg2VideoDecoder.h"
#include "video/VideoTestSupport.h"

namespace {

using Oru::PictureInfo_t;
using PictureTest::Bytes;
using PictureTest::RawFormat_t;

struct SourceCase_t {
  // Becomes the last part of the test name, so it must be unique in the suite and hold only
  // letters, digits and underscores.
  char const* name;
  RawFormat_t format;
  bool topFieldFirst;
};

// Interlaced frames (two fields 1/50 s apart) as raw frames of the layout.
std::string InterlacedFixture(RawFormat_t const& format, int frames) {
  // Two successive pictures of the 50 Hz source are woven into one frame, the top field from the
  // earlier one, so the file runs at 25 frames per second. Size, pixel format and frame count are
  // part of the file name to keep the cases from sharing a file.
  std::string const size = std::to_string(format.width) + "x" + std::to_string(format.height);
  std::string const pixFmt = PictureTest::PixelFormatName(format.format);
  return OruTest::Fixture("interlaced_" + size + "_" + pixFmt + "_" + std::to_string(frames) + ".yuv",
                          {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=50", "-vf",
                           "tinterlace=mode=interleave_top", "-frames:v", std::to_string(frames), "-pix_fmt", pixFmt,
                           "-f", "rawvideo"});
}

// The pixel hashes of ffmpeg's own bwdif on frames [first, first + count) of the fixture.
std::vector<std::string> CliHashes(std::string const& path, RawFormat_t const& format, bool topFieldFirst, int first,
                                   int count) {
  // trim excludes end_frame: first 3 and count 3 select frames 3, 4 and 5. Raw video carries no
  // field order, so setfield supplies it, and bwdif by default sends one picture per field, six
  // hashes in this example. The fixture is always woven top field first; a bottom-first case shows
  // motion in the wrong order, but both sides get the same flag, so the hashes still compare.
  std::string filters = "trim=start_frame=" + std::to_string(first) + ":end_frame=" + std::to_string(first + count) +
                        ",setfield=" + (topFieldFirst ? "tff" : "bff") + ",bwdif";
  // passthrough keeps ffmpeg from dropping or repeating pictures to fit a frame rate, which would
  // shift the list of hashes.
  std::vector<uint8_t> const text =
      OruTest::FfmpegOutput({"-f", "rawvideo", "-pix_fmt", PictureTest::PixelFormatName(format.format), "-s",
                             std::to_string(format.width) + "x" + std::to_string(format.height), "-framerate", "25",
                             "-i", path, "-vf", filters, "-fps_mode", "passthrough", "-f", "framemd5", "pipe:1"});
  return VideoTest::ParseFramemd5(std::string(text.begin(), text.end()));
}

// The hashes keep the order of delivery, so comparing two lists also checks that no picture is
// missing, repeated or out of place.
std::vector<std::string> Hashes(std::vector<Oru::Picture> const& pictures) {
  std::vector<std::string> hashes;
  for (Oru::Picture const& picture : pictures) {
    hashes.push_back(VideoTest::VisibleMd5(picture));
  }
  return hashes;
}

// 90000 / 25 = 3600, hence 1800 ticks from one field to the next.
constexpr int64_t FRAME_TICKS = 3600; // 25 frames per second on the 90 kHz base

class DeinterlacerAgainstFfmpeg : public testing::TestWithParam<SourceCase_t> {};

TEST_P(DeinterlacerAgainstFfmpeg, GivesBwdifsPicturesAtTheFieldRate) {
  SourceCase_t const& source = GetParam();
  int const frames = 5;
  std::string const path = InterlacedFixture(source.format, frames);
  ASSERT_FALSE(path.empty());
  std::vector<Bytes> const raw = PictureTest::SplitRawFrames(OruTest::ReadFile(path), source.format);
  ASSERT_EQ(raw.size(), static_cast<size_t>(frames));

  VideoTest::PictureCollector collector;
  FfmpegPictureDeinterlacer deinterlacer;
  deinterlacer.Subscribe(collector.Functor());
  for (int i = 0; i < frames; ++i) {
    deinterlacer.PutPicture(PictureTest::MakePicture(source.format, raw[static_cast<size_t>(i)], 9000 + i * FRAME_TICKS,
                                                     PictureInfo_t::SCAN_TYPE_INTERLACED, source.topFieldFirst));
  }
  // bwdif looks at the following frame as well, so the last pictures only come out once the stream
  // is ended; without the drain the list would be short.
  ASSERT_TRUE(deinterlacer.Drain());

  std::vector<Oru::Picture> const pictures = collector.Pictures();
  EXPECT_EQ(Hashes(pictures), CliHashes(path, source.format, source.topFieldFirst, 0, frames));
  // Five frames give ten pictures.
  ASSERT_EQ(pictures.size(), static_cast<size_t>(2 * frames));
  for (size_t i = 0; i < pictures.size(); ++i) {
    PictureInfo_t const& info = *pictures[i].GetInfo();
    // The second picture of a frame lies half a frame after the first: 9000, 10800, 12600 and so
    // on up to 25200.
    EXPECT_EQ(pictures[i].GetPts().GetBase(), 9000 + static_cast<int64_t>(i) * FRAME_TICKS / 2) << i;
    EXPECT_EQ(info.width, source.format.width);
    EXPECT_EQ(info.height, source.format.height);
    EXPECT_EQ(info.pixelFormat.format, source.format.format);
    // Two pictures in every 3600 ticks are 50 per second, and each is a full progressive picture.
    EXPECT_EQ(info.frameRateNum, 50);
    EXPECT_EQ(info.frameRateDen, 1);
    EXPECT_EQ(info.scanType, PictureInfo_t::SCAN_TYPE_PROGRESSIVE);
  }
  EXPECT_EQ(deinterlacer.GetGraphBuildCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, DeinterlacerAgainstFfmpeg,
    testing::Values(SourceCase_t{"Hd1080iTff", {1920, 1080, PictureInfo_t::PIXEL_FORMAT_YUV420P}, true},
                    SourceCase_t{"Hd1080iBff", {1920, 1080, PictureInfo_t::PIXEL_FORMAT_YUV420P}, false},
                    SourceCase_t{"Sd576iTff", {720, 576, PictureInfo_t::PIXEL_FORMAT_YUV420P}, true},
                    SourceCase_t{"Sd576iBff", {720, 576, PictureInfo_t::PIXEL_FORMAT_YUV420P}, false},
                    SourceCase_t{"Sd576i422p10Bff", {720, 576, PictureInfo_t::PIXEL_FORMAT_YUV422P10}, false}),
    [](testing::TestParamInfo<SourceCase_t> const& param) { return std::string(param.param.name); });

// After a drain the graph has ended its stream; the pictures after it must
// come out as from a second, separate run.
TEST(FfmpegPictureDeinterlacer, PicturesAfterADrainAreDeinterlacedLikeASecondRun) {
  RawFormat_t const format{720, 576, PictureInfo_t::PIXEL_FORMAT_YUV420P};
  int const frames = 6;
  // The drain falls between frames 2 and 3, so each run has three frames.
  int const split = 3;
  std::string const path = InterlacedFixture(format, frames);
  ASSERT_FALSE(path.empty());
  std::vector<Bytes> const raw = PictureTest::SplitRawFrames(OruTest::ReadFile(path), format);
  ASSERT_EQ(raw.size(), static_cast<size_t>(frames));

  VideoTest::PictureCollector collector;
  FfmpegPictureDeinterlacer deinterlacer;
  deinterlacer.Subscribe(collector.Functor());
  Tz::CLogCapture log;
  for (int i = 0; i < frames; ++i) {
    if (i == split) {
      ASSERT_TRUE(deinterlacer.Drain());
      // Drain returns only after all six pictures of the first run were delivered; nothing may be
      // held back for the second.
      EXPECT_EQ(collector.Count(), static_cast<size_t>(2 * split));
    }
    deinterlacer.PutPicture(PictureTest::MakePicture(format, raw[static_cast<size_t>(i)], i * FRAME_TICKS,
                                                     PictureInfo_t::SCAN_TYPE_INTERLACED));
  }
  ASSERT_TRUE(deinterlacer.Drain());

  // bwdif uses the neighbouring frames, so the pictures on both sides of the split differ from
  // those of one continuous run. Two separate command line runs, over frames 0 to 2 and 3 to 5,
  // give the hashes of a real restart.
  std::vector<std::string> expected = CliHashes(path, format, true, 0, split);
  std::vector<std::string> const second = CliHashes(path, format, true, split, frames - split);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(Hashes(collector.Pictures()), expected);
  // A buffer source that has been given its end of stream refuses frames, so a picture put into
  // the drained graph would leave this line.
  EXPECT_EQ(log.Count("Unable to add frame to buffer source"), 0u);
}

// Soft-telecined MPEG-2 decodes to pictures whose field order and repeated
// field alternate (3:2 pulldown); the graph must stay and keep deinterlacing.
TEST(FfmpegPictureDeinterlacer, AlternatingFieldFlagsKeepTheGraph) {
  RawFormat_t const format{720, 480, PictureInfo_t::PIXEL_FORMAT_YUV420P};
  struct Flags_t {
    bool topFieldFirst;
    bool repeatFirstField;
  };
  // Over these four pictures every combination of the two flags occurs once, so each step changes
  // at least one of them.
  Flags_t const pulldown[] = {{true, true}, {false, false}, {false, true}, {true, false}};
  VideoTest::PictureCollector collector;
  FfmpegPictureDeinterlacer deinterlacer;
  deinterlacer.Subscribe(collector.Functor());
  int const pictures = 12;
  for (int i = 0; i < pictures; ++i) {
    // A flat picture is enough, as only counts are checked. The largest fill value is 11 * 16 =
    // 176 and fits a byte.
    Oru::Picture picture = PictureTest::MakePicture(format, Bytes(720 * 480 * 3 / 2, static_cast<uint8_t>(i * 16)),
                                                    i * 3003, PictureInfo_t::SCAN_TYPE_INTERLACED);
    picture.GetInfo()->frameRateNum = 30000;
    picture.GetInfo()->frameRateDen = 1001;
    picture.GetInfo()->topFieldFirst = pulldown[i % 4].topFieldFirst;
    picture.GetInfo()->repeatFirstField = pulldown[i % 4].repeatFirstField;
    // The transfer characteristics change with every picture too, and must not cost a new graph
    // either.
    picture.GetInfo()->transChars =
        (i % 2) != 0 ? PictureInfo_t::TRANS_CHARS_BT709 : PictureInfo_t::TRANS_CHARS_UNSPECIFIED;
    deinterlacer.PutPicture(picture);
  }
  ASSERT_TRUE(deinterlacer.Drain());
  EXPECT_EQ(deinterlacer.GetGraphBuildCount(), 1u);
  // Twelve pictures give 24; a graph that let some pictures pass as progressive would deliver
  // fewer.
  EXPECT_EQ(collector.Count(), static_cast<size_t>(2 * pictures));
}

// An MPEG-2 stream of 24000/1001 progressive frames carried at 30000/1001
// with 3:2 pulldown flags (soft telecine, as on ATSC): the encoder's
// sequence and picture headers are rewritten to an interlaced sequence of
// progressive frames whose field order and repeated field follow 3:2.
std::string SoftTelecineFixture() {
  // No B-frames: the pictures are coded in display order, so the pattern applied below in stream
  // order is also the order in which they are shown. An empty result from this function means
  // failure.
  std::string const encoded = OruTest::Fixture(
      "film_24p.m2v", {"-f", "lavfi", "-i", "testsrc2=size=720x480:rate=24000/1001", "-frames:v", "12", "-c:v",
                       "mpeg2video", "-g", "12", "-bf", "0", "-b:v", "4M", "-f", "mpeg2video"});
  if (encoded.empty()) {
    return "";
  }
  std::vector<uint8_t> bytes = OruTest::ReadFile(encoded);
  auto setBit = [&](size_t byte, int bit, bool value) { // bit 0 is the most significant
    // Bit 4 gives the mask 0x08 and bit 6 gives 0x02; the other bits of the byte are kept.
    uint8_t const mask = static_cast<uint8_t>(0x80 >> bit);
    bytes[byte] = static_cast<uint8_t>(value ? (bytes[byte] | mask) : (bytes[byte] & ~mask));
  };
  struct Pulldown_t {
    bool topFieldFirst;
    bool repeatFirstField;
  };
  Pulldown_t const pattern[] = {{true, true}, {false, false}, {false, true}, {true, false}};
  int picture = 0;
  // The furthest byte changed below is at + 4, which is i + 8, so this bound covers every access
  // in the loop.
  for (size_t i = 0; i + 8 < bytes.size(); ++i) {
    if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1) {
      continue;
    }
    size_t const at = i + 4; // first byte after the start code
    if (bytes[i + 3] == 0xB3) {
      // The rate code is the low half of this byte; the high half holds the aspect ratio and is
      // kept.
      bytes[at + 3] = static_cast<uint8_t>((bytes[at + 3] & 0xF0) | 4); // frame rate 30000/1001
    } else if (bytes[i + 3] == 0xB5 && (bytes[at] >> 4) == 1) {
      // The flag follows 4 bits of extension id and 8 bits of profile and level, so it is bit 12:
      // byte 1, bit 4. With it set, the repeat flag would mean repeated frames instead of a
      // repeated field.
      setBit(at + 1, 4, false); // sequence extension: progressive_sequence = 0
    } else if (bytes[i + 3] == 0xB5 && (bytes[at] >> 4) == 8) {
      // Picture coding extension: bit 24 top_field_first, 30 repeat_first_field, 32 progressive_frame.
      Pulldown_t const flags = pattern[picture % 4];
      // Bits 24, 30 and 32 of the extension are byte 3 bit 0, byte 3 bit 6 and byte 4 bit 0.
      setBit(at + 3, 0, flags.topFieldFirst);
      setBit(at + 3, 6, flags.repeatFirstField);
      // In an interlaced sequence MPEG-2 allows a repeated first field only for progressive
      // frames, so this bit has to go with the pattern.
      setBit(at + 4, 0, true);
      ++picture;
    }
  }
  std::string const path = OruTest::FixtureDirectory() + "/film_soft_telecine.m2v";
  // The process id keeps test processes running at the same time from writing into one file, and
  // the rename puts only a complete file at the final path.
  std::string const partial = path + "." + std::to_string(::getpid());
  std::FILE* file = std::fopen(partial.c_str(), "wb");
  if (file == nullptr) {
    return "";
  }
  bool const written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  std::fclose(file);
  if (!written || std::rename(partial.c_str(), path.c_str()) != 0) {
    return "";
  }
  // One coding extension is expected per encoded picture; another count means that the stream was
  // not patched as intended.
  return picture == 12 ? path : "";
}

TEST(FfmpegPictureDeinterlacer, SoftTelecinedMpeg2KeepsOneGraph) {
  std::string const path = SoftTelecineFixture();
  ASSERT_FALSE(path.empty());
  std::vector<Oru::VideoAccessUnit> const units = OruHost::HostDemuxer::ReadVideo(path);
  ASSERT_EQ(units.size(), 12u);
  VideoTest::PictureCollector decoded;
  {
    FfmpegMpeg2VideoDecoder decoder;
    decoder.Subscribe(decoded.Functor());
    decoder.Configure(Oru::VideoDecoder::Config_t{});
    for (Oru::VideoAccessUnit const& unit : units) {
      decoder.PutAu(unit);
    }
    decoder.Drain();
  }
  // Taken after Drain, so that all decoded pictures are there. They are used below although the
  // decoder is already destroyed.
  std::vector<Oru::Picture> const pictures = decoded.Pictures();
  ASSERT_EQ(pictures.size(), 12u);
  int repeated = 0;
  for (Oru::Picture const& picture : pictures) {
    repeated += picture.GetInfo()->repeatFirstField ? 1 : 0;
  }
  // The pattern repeats a field in two of four pictures, so in six of twelve. Without this check,
  // a stream that lost its flags would pass the test without exercising them.
  ASSERT_EQ(repeated, 6); // the decoder reports the pulldown

  VideoTest::PictureCollector collector;
  FfmpegPictureDeinterlacer deinterlacer;
  deinterlacer.Subscribe(collector.Functor());
  for (Oru::Picture const& picture : pictures) {
    deinterlacer.PutPicture(picture);
  }
  ASSERT_TRUE(deinterlacer.Drain());
  EXPECT_EQ(deinterlacer.GetGraphBuildCount(), 1u);
  // Pictures with a repeated field are flagged interlaced, the others
  // progressive; these follow the interlaced ones through the graph (the
  // order is kept), so every picture gives two.
  EXPECT_EQ(collector.Count(), 12u * 2);
}

struct ChangeCase_t {
  char const* name;
  // A plain function pointer, so the lambdas in the list below cannot capture anything.
  void (*change)(PictureInfo_t& info);
  bool rebuilds;
};

class DeinterlacerGraphChanges : public testing::TestWithParam<ChangeCase_t> {};

// Two pictures of the base format build the first graph, then a third with one changed property
// arrives. The build count is then 2 if that property is part of the graph's description and 1 if
// not.
TEST_P(DeinterlacerGraphChanges, RebuildOnlyForWhatTheGraphIsBuiltFrom) {
  RawFormat_t const format{64, 48, PictureInfo_t::PIXEL_FORMAT_YUV420P};
  FfmpegPictureDeinterlacer deinterlacer;
  VideoTest::PictureCollector collector;
  deinterlacer.Subscribe(collector.Functor());
  Bytes const raw(64 * 48 * 3 / 2, 100);
  deinterlacer.PutPicture(PictureTest::MakePicture(format, raw, 0, PictureInfo_t::SCAN_TYPE_INTERLACED));
  deinterlacer.PutPicture(PictureTest::MakePicture(format, raw, 3600, PictureInfo_t::SCAN_TYPE_INTERLACED));
  RawFormat_t changed = format;
  Oru::Picture picture = PictureTest::MakePicture(changed, raw, 7200, PictureInfo_t::SCAN_TYPE_INTERLACED);
  // The change goes into the picture's own description; its planes still have the old layout at
  // this point.
  GetParam().change(*picture.GetInfo());
  // A wider picture or one with more chroma does not fit the old planes. The Height case needs no
  // new ones: it shrinks from 48 to 32 rows of the same width, which the existing planes cover.
  if (picture.GetInfo()->width != format.width || picture.GetInfo()->pixelFormat.format != format.format) {
    picture = Oru::Picture(picture.GetInfo(), picture.GetPts(), true); // planes for the new layout
  }
  deinterlacer.PutPicture(picture);
  ASSERT_TRUE(deinterlacer.Drain());
  EXPECT_EQ(deinterlacer.GetGraphBuildCount(), GetParam().rebuilds ? 2u : 1u);
}

// The first five properties require a new graph. The last five can vary between pictures of one
// stream, and rebuilding for them would cut the stream the filter sees.
INSTANTIATE_TEST_SUITE_P(
    Changes, DeinterlacerGraphChanges,
    testing::Values(
        ChangeCase_t{"Width", [](PictureInfo_t& i) { i.width = 96; }, true},
        ChangeCase_t{"Height", [](PictureInfo_t& i) { i.height = 32; }, true},
        ChangeCase_t{"PixelFormat",
                     [](PictureInfo_t& i) { i.pixelFormat.format = PictureInfo_t::PIXEL_FORMAT_YUV422P; }, true},
        ChangeCase_t{"FrameRate", [](PictureInfo_t& i) { i.frameRateNum = 30; }, true},
        ChangeCase_t{"AspectRatio",
                     [](PictureInfo_t& i) {
                       i.aspectRatioNum = 16;
                       i.aspectRatioDen = 15;
                     },
                     true},
        ChangeCase_t{"FieldOrder", [](PictureInfo_t& i) { i.topFieldFirst = false; }, false},
        ChangeCase_t{"RepeatFirstField", [](PictureInfo_t& i) { i.repeatFirstField = true; }, false},
        ChangeCase_t{"MasteringDisplay",
                     [](PictureInfo_t& i) {
                       i.hasMasteringDisplay = true;
                       i.maxLuminance = 1000;
                     },
                     false},
        ChangeCase_t{"TransferCharacteristics",
                     [](PictureInfo_t& i) { i.transChars = PictureInfo_t::TRANS_CHARS_SMPTE2084; }, false},
        ChangeCase_t{"ScanUnknown", [](PictureInfo_t& i) { i.scanType = PictureInfo_t::SCAN_TYPE_UNKNOWN; }, false}),
    [](testing::TestParamInfo<ChangeCase_t> const& param) { return std::string(param.param.name); });

TEST(FfmpegPictureDeinterlacer, ProgressivePicturesPassUnchangedOnTheCallersThread) {
  RawFormat_t const format{64, 48, PictureInfo_t::PIXEL_FORMAT_YUV420P};
  FfmpegPictureDeinterlacer deinterlacer;
  std::vector<std::thread::id> threads;
  std::vector<Oru::Picture> delivered;
  // The vectors have no lock because the callback is expected to run inside PutPicture on this
  // very thread, which the test then verifies.
  deinterlacer.Subscribe(Tz::CFunctor<void(Oru::Picture const&)>::FromCallable([&](Oru::Picture const& picture) {
    threads.push_back(std::this_thread::get_id());
    delivered.push_back(picture);
  }));
  Oru::Picture const picture = PictureTest::MakePicture(format, Bytes(64 * 48 * 3 / 2, 7), 1234);
  deinterlacer.PutPicture(picture);
  ASSERT_EQ(delivered.size(), 1u); // before PutPicture returned
  EXPECT_EQ(threads[0], std::this_thread::get_id());
  // The same plane address and the same description object show that the picture is handed on and
  // not copied.
  EXPECT_EQ(delivered[0].GetChannel(Oru::Picture::CHANNEL_Y).GetData(),
            picture.GetChannel(Oru::Picture::CHANNEL_Y).GetData());
  EXPECT_EQ(delivered[0].GetInfo(), picture.GetInfo());
  ASSERT_TRUE(deinterlacer.Drain());
  // Progressive input alone, even with a drain, builds no graph.
  EXPECT_EQ(deinterlacer.GetGraphBuildCount(), 0u);
}

TEST(FfmpegPictureDeinterlacer, RefusesSegmentedFramesAndIgnoresEmptyPictures) {
  RawFormat_t const format{64, 48, PictureInfo_t::PIXEL_FORMAT_YUV420P};
  FfmpegPictureDeinterlacer deinterlacer;
  VideoTest::PictureCollector collector;
  deinterlacer.Subscribe(collector.Functor());
  Tz::CLogCapture log;
  // The refusal must not depend on the content: this picture is made with empty raw data.
  deinterlacer.PutPicture(PictureTest::MakePicture(format, Bytes(), 0, PictureInfo_t::SCAN_TYPE_PSF));
  deinterlacer.PutPicture(Oru::Picture());
  ASSERT_TRUE(deinterlacer.Drain());
  // Just one line for both pictures: the segmented frame is reported, the empty picture is dropped
  // silently.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Progressive Segmented Frame not supported."});
  EXPECT_EQ(collector.Count(), 0u);
  EXPECT_EQ(deinterlacer.GetGraphBuildCount(), 0u);
}

// A graph that cannot be built is never handed to FFmpeg: pictures are
// dropped with one line until a description that works rebuilds it.
TEST(FfmpegPictureDeinterlacer, AnUnusableGraphDropsPicturesUntilTheNextBuild) {
  FfmpegPictureDeinterlacer deinterlacer;
  VideoTest::PictureCollector collector;
  deinterlacer.Subscribe(collector.Functor());
  RawFormat_t const good{64, 48, PictureInfo_t::PIXEL_FORMAT_YUV420P};
  Tz::CLogCapture log;
  for (int i = 0; i < 3; ++i) {
    Oru::Picture picture =
        PictureTest::MakePicture(good, Bytes(64 * 48 * 3 / 2, 50), i * 3600, PictureInfo_t::SCAN_TYPE_INTERLACED);
    // Only the description becomes unusable; the planes are still those of a good picture.
    picture.GetInfo()->pixelFormat.format = PictureInfo_t::PIXEL_FORMAT_NONE;
    deinterlacer.PutPicture(picture);
  }
  std::vector<std::string> const lines{"Cannot init buffer source", "Unable to link deinterlace filter",
                                       "FfmpegPictureDeinterlacer: No usable filter graph, dropping pictures"};
  // Three lines for three pictures: the first one tries the build and logs, the next two have the
  // same description and are dropped without another try or message.
  EXPECT_EQ(log.Lines(), lines);
  for (int i = 0; i < 3; ++i) {
    deinterlacer.PutPicture(
        PictureTest::MakePicture(good, Bytes(64 * 48 * 3 / 2, 50), i * 3600, PictureInfo_t::SCAN_TYPE_INTERLACED));
  }
  ASSERT_TRUE(deinterlacer.Drain());
  // Only the three good pictures come out, as two each; none of the dropped ones was kept for the
  // new graph.
  EXPECT_EQ(collector.Count(), 6u);
  // The successful rebuild adds no line.
  EXPECT_EQ(log.Lines(), lines);
}

// A frame leaving the graph with a negative time gets no time at all.
TEST(FfmpegPictureDeinterlacer, NegativeTimesLeaveTheGraphAsNoTime) {
  RawFormat_t const format{64, 48, PictureInfo_t::PIXEL_FORMAT_YUV420P};
  FfmpegPictureDeinterlacer deinterlacer;
  VideoTest::PictureCollector collector;
  deinterlacer.Subscribe(collector.Functor());
  // The range crosses zero, so one run covers both outcomes.
  for (int64_t pts : {-7200, -3600, 0, 3600}) {
    deinterlacer.PutPicture(
        PictureTest::MakePicture(format, Bytes(64 * 48 * 3 / 2, 80), pts, PictureInfo_t::SCAN_TYPE_INTERLACED));
  }
  ASSERT_TRUE(deinterlacer.Drain());
  std::vector<Oru::Picture> const pictures = collector.Pictures();
  ASSERT_EQ(pictures.size(), 8u);
  for (size_t i = 0; i < pictures.size(); ++i) {
    // Outputs are 1800 ticks apart: -7200, -5400, -3600 and -1800 must have no time, and 0, 1800,
    // 3600 and 5400 must keep theirs. Zero itself counts as a valid time.
    int64_t const expected = -7200 + static_cast<int64_t>(i) * 1800;
    if (expected < 0) {
      EXPECT_FALSE(pictures[i].GetPts().IsValid()) << i;
    } else {
      ASSERT_TRUE(pictures[i].GetPts().IsValid()) << i;
      EXPECT_EQ(pictures[i].GetPts().GetBase(), expected) << i;
    }
  }
}

TEST(FfmpegPictureDeinterlacer, DrainBeforeAnyInterlacedPictureOnlyDrainsTheProxy) {
  FfmpegPictureDeinterlacer deinterlacer;
  Tz::CLogCapture log;
  // With no graph there is nothing to flush, yet Drain must still return true and log nothing.
  EXPECT_TRUE(deinterlacer.Drain());
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(deinterlacer.GetGraphBuildCount(), 0u);
}

// Each round puts three pictures and then lets two threads drain the same deinterlacer at once.
// Neither call may return early because the other one is already draining.
TEST(FfmpegPictureDeinterlacer, DrainsFromTwoThreadsEachReturnAfterItsPictures) {
  RawFormat_t const format{64, 48, PictureInfo_t::PIXEL_FORMAT_YUV420P};
  FfmpegPictureDeinterlacer deinterlacer;
  VideoTest::PictureCollector collector;
  deinterlacer.Subscribe(collector.Functor());
  Bytes const raw(64 * 48 * 3 / 2, 90);
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 3; ++i) {
      deinterlacer.PutPicture(
          PictureTest::MakePicture(format, raw, (round * 3 + i) * 3600, PictureInfo_t::SCAN_TYPE_INTERLACED));
    }
    // The collector is never emptied, so the count accumulates: 6 after the first round, 120 after
    // the last.
    size_t const expected = static_cast<size_t>(6 * (round + 1));
    std::atomic<int> short_{0};
    auto drain = [&] {
      EXPECT_TRUE(deinterlacer.Drain());
      // Checked in the draining thread right after its own Drain; after the joins, the other drain
      // could already have delivered the missing pictures and hidden an early return.
      if (collector.Count() < expected) {
        ++short_;
      }
    };
    std::thread first(drain);
    std::thread second(drain);
    first.join();
    second.join();
    EXPECT_EQ(short_.load(), 0) << "round " << round;
  }
}

TEST(FfmpegPictureDeinterlacer, DestroyingFromItsOwnCallbackIsSafe) {
  RawFormat_t const format{64, 48, PictureInfo_t::PIXEL_FORMAT_YUV420P};
  auto* deinterlacer = new FfmpegPictureDeinterlacer();
  // The callback takes the pointer out with exchange, so a second call would delete a null pointer
  // instead of the same object twice.
  std::atomic<FfmpegPictureDeinterlacer*> owned{deinterlacer};
  std::atomic<int> calls{0};
  std::atomic<bool> putsDone{false};
  // The first delivered picture deletes the deinterlacer from inside its own callback, on the
  // thread that delivers the pictures, so its destructor cannot simply wait for that thread to
  // end.
  deinterlacer->Subscribe(Tz::CFunctor<void(Oru::Picture const&)>::FromCallable([&](Oru::Picture const&) {
    ++calls;
    // On the proxy's thread, once the host has stopped putting, with frames still queued.
    VideoTest::WaitFor([&] { return putsDone.load(); });
    delete owned.exchange(nullptr);
  }));
  Bytes const raw(64 * 48 * 3 / 2, 90);
  for (int i = 0; i < 8; ++i) {
    deinterlacer->PutPicture(PictureTest::MakePicture(format, raw, i * 3600, PictureInfo_t::SCAN_TYPE_INTERLACED));
  }
  // Set after the last PutPicture: until then the callback waits, because deleting earlier would
  // leave the loop above calling a destroyed object.
  putsDone = true;
  // The pointer turns null just before the destructor starts, so this does not yet show that the
  // destructor has finished.
  ASSERT_TRUE(VideoTest::WaitFor([&] { return owned.load() == nullptr; }));
  // Leaves time for a callback that might still come from the queued frames; the next line would
  // then count more than one call.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.load(), 1);
}

TEST(FfmpegPictureDeinterlacer, DestroyingWithPicturesInFlightFreesThem) {
  RawFormat_t const format{720, 576, PictureInfo_t::PIXEL_FORMAT_YUV420P};
  // Collector and log are declared outside the block, so they outlive the deinterlacer and can
  // still take what arrives during its destruction.
  VideoTest::PictureCollector collector;
  Tz::CLogCapture log;
  {
    // No drain before the end of the block: the destructor runs with pictures possibly still
    // queued or held by the filter.
    FfmpegPictureDeinterlacer deinterlacer;
    deinterlacer.Subscribe(collector.Functor());
    Bytes const raw(720 * 576 * 3 / 2, 60);
    for (int i = 0; i < 10; ++i) {
      deinterlacer.PutPicture(PictureTest::MakePicture(format, raw, i * 3600, PictureInfo_t::SCAN_TYPE_INTERLACED));
    }
  }
  // How many pictures get out first depends on timing, so only the upper limit of two for each of
  // the ten is fixed.
  EXPECT_LE(collector.Count(), 20u);
  EXPECT_TRUE(log.Lines().empty());
}

} // namespace
