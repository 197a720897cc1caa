// The framework pieces the RTMP output builds on: the byte FIFO, the FLV
// muxer, the AVC description extractor and the URL redaction.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <numeric>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/parseutils.h>
}

#include "Fixture.h"
#include "Oru/AvcAu.h"
#include "Oru/AvcDataExtractor.h"
#include "Oru/FlvMuxer.h"
#include "Oru/MpFifo.h"
#include "RtmpTestSupport.h"
#include "common/FfmpegConvert.h"
#include "stream/FfmpegRtmpOutput.h"
#include "stream/RedactRtmpUrl.h"

namespace {

TEST(MpFifoTest, KeepsOrderAcrossTheWrapAndTakesWholePiecesOnly) {
  // With room for 10 bytes, putting 7 and taking 5 leaves bytes 6 and 7 and 8 free places. The
  // next piece of 8 therefore fills the ring exactly, so even a single further byte has to be
  // refused.
  Oru::MpFifo fifo(10);
  unsigned char const first[] = {1, 2, 3, 4, 5, 6, 7};
  unsigned char out[16] = {};
  ASSERT_EQ(fifo.Put(first, 7), 7u);
  ASSERT_EQ(fifo.Get(out, 5), 5u);
  unsigned char const second[] = {8, 9, 10, 11, 12, 13, 14, 15};
  EXPECT_EQ(fifo.Put(second, 8), 8u); // wraps past the end of the ring
  EXPECT_EQ(fifo.Put(second, 1), 0u) << "a piece that does not fit is refused whole";
  EXPECT_EQ(fifo.GetFill(), 10u);
  // Get, unlike Put, may answer in part: asked for 16 bytes it hands over the 10 it holds, and on
  // an empty ring it returns 0.
  ASSERT_EQ(fifo.Get(out, sizeof(out)), 10u);
  unsigned char const expected[] = {6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  EXPECT_EQ(std::memcmp(out, expected, 10), 0);
  EXPECT_EQ(fifo.Get(out, 4), 0u);
  // Three bytes are put in first so that Reset has something to drop; on the ring just drained the
  // check would hold without it.
  fifo.Put(first, 3);
  fifo.Reset();
  EXPECT_EQ(fifo.GetFill(), 0u);
}

struct RedactCase_t {
  char const* url;
  char const* shown;
};

class RedactRtmpUrlTest : public ::testing::TestWithParam<RedactCase_t> {};

TEST_P(RedactRtmpUrlTest, HidesKeysAndCredentials) { EXPECT_EQ(RedactRtmpUrl(GetParam().url), GetParam().shown); }

// The last path segment after the application counts as the key, so in app/inst/key the instance
// stays readable. Credentials, query and fragment are each replaced as a whole by ***. A URL with
// an empty last segment or no path has no key to hide and comes back unchanged, as does a plain
// file path.
INSTANTIATE_TEST_SUITE_P(
    Urls, RedactRtmpUrlTest,
    ::testing::Values(RedactCase_t{"rtmp://127.0.0.1:1935/live/secret", "rtmp://127.0.0.1:1935/live/***"},
                      RedactCase_t{"rtmp://user:pw@host/app/inst/key?token=abc", "rtmp://***@host/app/inst/***?***"},
                      RedactCase_t{"rtmps://host/live/", "rtmps://host/live/"},
                      RedactCase_t{"rtmp://host", "rtmp://host"},
                      RedactCase_t{"rtmp://host/live/key#frag", "rtmp://host/live/***#***"},
                      RedactCase_t{"/tmp/out.flv", "/tmp/out.flv"}));

// Packages the units of a transport stream with the FLV muxer the way the
// output does (decoding time per tag, composition offset) and checks that
// FFmpeg decodes the FLV to the same pictures as the source.
TEST(FlvMuxerTest, TagsOfBFramedH264AndAacDecodeLikeTheSource) {
  std::string const source = OruTest::AvTsFixture();
  ASSERT_FALSE(source.empty());
  Oru::AudioCodecInfo_t audioInfo;
  std::vector<OruTest::SourceUnit_t> const units = OruTest::LoadUnits(source, &audioInfo);
  ASSERT_FALSE(units.empty());
  Oru::FlvMuxer muxer;
  // This scratch buffer is reused for each tag, so a tag has to be copied into file before the
  // next one is generated.
  std::vector<unsigned char> buffer(1 << 20);
  std::vector<unsigned char> file;
  uint32_t length = 0;
  // FLV follows each tag with a field holding that tag's size. The field is written directly
  // behind the tag in the scratch buffer, so both go into the file in one insertion. Call this
  // only right after a Generate call, with the length that call returned.
  auto append = [&](uint32_t tagLength) {
    uint32_t sizeLength = 0;
    muxer.GeneratePreviousTagSize(tagLength, buffer.data() + tagLength, sizeLength);
    file.insert(file.end(), buffer.begin(), buffer.begin() + tagLength + sizeLength);
  };
  muxer.GenerateFlvHeader(true, true, buffer.data(), length);
  ASSERT_EQ(length, 9u);
  // The body of an FLV file opens with a previous tag size of 0, since no tag comes before it.
  uint32_t sizeLength = 0;
  muxer.GeneratePreviousTagSize(0, buffer.data() + length, sizeLength);
  file.assign(buffer.begin(), buffer.begin() + length + sizeLength);
  Oru::FlvMuxer::AudioSpecificConfig_t config;
  FfmpegRtmpOutput::GetAudioSpecifConfig(audioInfo, config);
  // The decoder takes its AAC setup from this tag, so it must come before the first raw AAC frame.
  ASSERT_EQ(muxer.GenerateAacSequenceHeader(0, config, buffer.data(), buffer.size(), length), 0);
  append(length);
  bool videoHeader = false;
  for (OruTest::SourceUnit_t const& item : units) {
    // The clock value counts 27 MHz ticks and FLV counts milliseconds, hence 27000 ticks per unit:
    // 1080000 ticks become 40 ms, one picture at 25 frames per second.
    int64_t const pts = item.unit.GetPts().GetValue() / 27000;
    if (!item.video) {
      ASSERT_EQ(muxer.GenerateAacRaw(item.unit.GetData().GetData(), uint32_t(item.unit.GetSize()), config,
                                     uint32_t(pts), buffer.data(), buffer.size(), length),
                0);
      append(length);
      continue;
    }
    Oru::AvcAu const unit(item.unit);
    std::vector<Oru::AvcNal> nals;
    Oru::AvcNal sps;
    Oru::AvcNal pps;
    bool key = false;
    // FLV carries the parameter sets (types 7 and 8) in the sequence header, so they are kept out
    // of the picture's tag. The other units go in unchanged and in order, and a single IDR slice
    // (type 5) is enough to mark the tag as a key frame.
    for (uint64_t i = 0; i < unit.GetNalCount(); ++i) {
      Oru::AvcNal const nal = unit.GetNalByIndex(i);
      if (nal.GetUnitType() == 7) {
        sps = nal;
      } else if (nal.GetUnitType() == 8) {
        pps = nal;
      } else {
        key |= nal.GetUnitType() == 5;
        nals.push_back(nal);
      }
    }
    // The sequence header is written once, ahead of the first picture, so the first video unit
    // must be an IDR picture that brings both parameter sets. Sets found in later units are left
    // out of the FLV.
    if (!videoHeader) {
      ASSERT_TRUE(key && sps.GetData().GetSize() > 0 && pps.GetData().GetSize() > 0);
      ASSERT_EQ(muxer.GenerateAvcSequenceHeader(sps.GetData().GetData(), uint16_t(sps.GetData().GetSize()),
                                                pps.GetData().GetData(), uint16_t(pps.GetData().GetSize()), 0,
                                                buffer.data(), buffer.size(), length),
                0);
      append(length);
      videoHeader = true;
    }
    // The tag is stamped with the decoding time and carries the distance to the presentation time.
    // A picture decoded at 40 ms and shown at 120 ms gets timestamp 40 and offset 80.
    int64_t const dts = unit.GetDts().GetValue() / 27000;
    ASSERT_EQ(
        muxer.GenerateAvcMultiNALU(nals, key, uint32_t(dts), int32_t(pts - dts), buffer.data(), buffer.size(), length),
        0);
    append(length);
  }
  std::string const path = OruTest::FixtureDirectory() + "/flv_muxer_test.flv";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before FFmpeg opens it below.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(file.data()), std::streamsize(file.size()));
  std::vector<std::string> const expected = OruTest::VideoFrameHashes(source);
  // Without a fixed count, two failed decodes that both gave empty lists would compare as equal.
  ASSERT_EQ(expected.size(), 100u);
  EXPECT_EQ(OruTest::VideoFrameHashes(path), expected);
  EXPECT_EQ(OruTest::CountAudioFrames(path), OruTest::CountAudioFrames(source));
  // A positive offset on a video tag (type 9) proves that presentation and decoding times differ
  // somewhere. If they did not, the comparison above would say nothing about composition offsets.
  std::vector<OruTest::FlvTag_t> const tags = OruTest::ReadFlvTags(path);
  bool reordered = false;
  for (OruTest::FlvTag_t const& tag : tags) {
    reordered |= tag.type == 9 && tag.compositionTime > 0;
  }
  EXPECT_TRUE(reordered) << "the fixture is meant to hold B-frames";
}

TEST(FlvMuxerTest, RefusesTagsLargerThanTheBuffer) {
  Oru::FlvMuxer muxer;
  // Only the first byte is the NAL header: the low five bits of 0x65 give type 5, an IDR slice.
  // The rest is filler, as the muxer is tested for size and not for content.
  std::vector<unsigned char> nalBytes(1000, 0x41);
  nalBytes[0] = 0x65;
  Tz::CSlice<unsigned char> slice(nalBytes.data(), nalBytes.size());
  std::vector<Oru::AvcNal> const nals{Oru::AvcNal(slice)};
  std::vector<unsigned char> buffer(2000, 0xEE);
  // Starts at a value other than 0, so the check after the refusal shows that the call itself
  // cleared it.
  uint32_t length = 7;
  // The limit is tested on both sides: one byte less than needed is refused, exactly needed is
  // accepted. The buffer itself is larger, so the size passed in is what decides.
  uint64_t const needed = Oru::FlvMuxer::GetAvcTagSize(nals);
  EXPECT_EQ(muxer.GenerateAvcMultiNALU(nals, true, 0, 0, buffer.data(), needed - 1, length), -1);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(buffer[0], 0xEE) << "nothing written";
  EXPECT_EQ(muxer.GenerateAvcMultiNALU(nals, true, 0, 0, buffer.data(), needed, length), 0);
  EXPECT_EQ(length, needed);
  // The payload alone would fill the 1000 bytes, leaving no room for the tag header in front of
  // it.
  EXPECT_EQ(muxer.GenerateAacRaw(nalBytes.data(), 1000, {}, 0, buffer.data(), 1000, length), -1);
}

// The SPS of each encoding against FFmpeg's own reading of the stream.
struct SpsCase_t {
  // Goes into the fixture's file name and the test's name, so it must be unique and hold only
  // letters, digits and underscores.
  char const* name;
  char const* size;
  // Read both by the lavfi source and by av_parse_video_rate, so a fraction such as 30000/1001
  // works too.
  char const* rate;
  char const* profile;
  bool interlaced;
};

class AvcDataExtractorTest : public ::testing::TestWithParam<SpsCase_t> {};

TEST_P(AvcDataExtractorTest, ReportsWhatFfmpegReads) {
  SpsCase_t const& c = GetParam();
  std::vector<std::string> arguments{
      "-f",        "lavfi",     "-i",         std::string("testsrc2=size=") + c.size + ":rate=" + c.rate,
      "-frames:v", "2",         "-c:v",       "libx264",
      "-preset",   "ultrafast", "-profile:v", c.profile,
      "-pix_fmt",  "yuv420p"};
  if (c.interlaced) {
    arguments.insert(arguments.end(), {"-flags", "+ildct+ilme", "-x264opts", "tff=1"});
  }
  arguments.insert(arguments.end(), {"-f", "h264"});
  std::string const path = OruTest::Fixture(std::string("sps_") + c.name + ".h264", arguments);
  ASSERT_FALSE(path.empty());
  std::vector<uint8_t> bytes = OruTest::ReadFile(path);
  // The whole elementary stream, both pictures, is passed as one access unit; the zero times play
  // no part in the checks.
  Oru::AvcAu const unit(Tz::CSlice<unsigned char>(bytes.data(), bytes.size()), Oru::Pcr(0), Oru::Pcr(0));
  Oru::AvcDataExtractor extractor;
  std::vector<Oru::VideoCodecInfo_t> reported;
  auto functor = Oru::AvcDataExtractor::Functor_t::FromCallable(
      [&](Oru::VideoCodecInfo_t const& info) { reported.push_back(info); });
  extractor.Subscribe(functor);
  extractor.PutAu(unit);
  extractor.PutAu(unit); // the same description is reported once
  ASSERT_EQ(reported.size(), 1u);
  Oru::VideoCodecInfo_t const& info = reported[0];

  AVFormatContext* input = nullptr;
  ASSERT_EQ(avformat_open_input(&input, path.c_str(), nullptr, nullptr), 0);
  ASSERT_GE(avformat_find_stream_info(input, nullptr), 0);
  AVCodecParameters const* parameters = input->streams[0]->codecpar;
  EXPECT_EQ(info.codec, Oru::VideoCodecInfo_t::CODEC_AVC);
  // FFmpeg reports the size after cropping. H.264 codes whole 16x16 macroblocks, so 1920x1080 is
  // coded as 1920x1088 and 718x406 as 720x416; an extractor that skipped the crop fields would
  // fail on these two cases.
  EXPECT_EQ(info.picture.width, parameters->width);
  EXPECT_EQ(info.picture.height, parameters->height);
  EXPECT_EQ(ConvertVideoProfileToAvProfile(info.profile), parameters->profile);
  EXPECT_EQ(ConvertVideoLevelToAvAvcLevel(info.level), parameters->level);
  AVRational rate{};
  ASSERT_EQ(av_parse_video_rate(&rate, c.rate), 0);
  // A rate of 0/0 would satisfy the cross product below, so it is ruled out first.
  ASSERT_GT(info.picture.frameRateNum, 0);
  // Cross-multiplying accepts fractions that are not reduced: 50/2 matches 25/1, as 50 * 1 equals
  // 2 * 25.
  EXPECT_EQ(info.picture.frameRateNum * rate.den, info.picture.frameRateDen * rate.num);
  EXPECT_EQ(info.picture.scanType,
            c.interlaced ? Oru::PictureInfo_t::SCAN_TYPE_INTERLACED : Oru::PictureInfo_t::SCAN_TYPE_PROGRESSIVE);
  avformat_close_input(&input);
}

INSTANTIATE_TEST_SUITE_P(Encodings, AvcDataExtractorTest,
                         ::testing::Values(SpsCase_t{"high_qvga", "320x240", "25", "high", false},
                                           SpsCase_t{"cropped_1080", "1920x1080", "30000/1001", "main", false},
                                           SpsCase_t{"odd_crop", "718x406", "50", "high", false},
                                           SpsCase_t{"baseline_cif", "352x288", "15", "baseline", false},
                                           SpsCase_t{"interlaced_576", "720x576", "25", "high", true}),
                         [](auto const& param) { return std::string(param.param.name); });

// A sequence parameter set whose scaling list carries a delta_scale far
// outside -128..127 (found by fuzzing) is refused, not computed with.
TEST(AvcDataExtractorSpsTest, ADeltaScaleOutOfRangeIsRefused) {
  static constexpr unsigned char SPS[] = {0x67, 0x64, 0x00, 0x00, 0xb2, 0xd9, 0x44, 0x00, 0x38, 0x01, 0x10, 0x00,
                                          0x00, 0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x20, 0xf1, 0x00, 0x00,
                                          0x00, 0x00, 0xff, 0xff, 0xff, 0x08, 0x0b, 0x80, 0x80, 0x80, 0x80, 0x00,
                                          0xac, 0x44, 0x0a, 0x7b, 0x01, 0xd9, 0x3d, 0x53, 0x74, 0x39, 0x74, 0x79};
  Oru::VideoCodecInfo_t info;
  EXPECT_FALSE(Oru::AvcDataExtractor::ParseSps(SPS, sizeof(SPS), info));
}

} // namespace
