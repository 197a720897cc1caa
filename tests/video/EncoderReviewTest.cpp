// The AVC and MPEG-2 encoders on streams whose description changes in ways
// a broadcast carries: the sample aspect ratio of SD switching between 4:3
// and 16:9 at a programme boundary; and behind the deinterlacer, whose
// pictures come at the field rate from another thread.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Oru/VideoEncoder.h"
#include "picture/FfmpegPictureDeinterlacer.h"
#include "video/FfmpegAvcEncoder.h"
#include "video/FfmpegMpeg2VideoEncoder.h"
#include "video/VideoEncoderTestSupport.h"

namespace {

using EncoderTest::DecodedFrame_t;
using EncoderTest::Source_t;

// The two ratios are sample aspects, not display aspects. On the 176x144 pictures of the test,
// 12:11 gives 176 * 12 / (144 * 11) = 4:3 and 16:11 gives 16:9.
struct AspectSwitchCase_t {
  char const* name;
  AVCodecID codec;
  AVRational first;
  AVRational second;
};

// GoogleTest finds this overload by argument type and shows the name in failure messages instead
// of the raw bytes of the struct.
void PrintTo(AspectSwitchCase_t const& c, std::ostream* os) { *os << c.name; }

// Any codec other than H.264 ends up with the MPEG-2 encoder, so a case with a third codec needs a
// branch here.
std::unique_ptr<Oru::VideoEncoder> MakeEncoder(AVCodecID codec) {
  if (codec == AV_CODEC_ID_H264) {
    return std::make_unique<FfmpegAvcEncoder>();
  }
  return std::make_unique<FfmpegMpeg2VideoEncoder>();
}

class EncoderAspectSwitch : public testing::TestWithParam<AspectSwitchCase_t> {};

// Without a configured display aspect each picture's own sample aspect
// ratio is encoded, also after it changes mid-stream.
TEST_P(EncoderAspectSwitch, EveryFrameCarriesItsPicturesAspect) {
  AspectSwitchCase_t const& c = GetParam();
  Source_t source;
  source.width = 176;
  source.height = 144;
  std::vector<Oru::Picture> pictures;
  std::vector<AVRational> aspects;
  int64_t next = 0;
  for (AVRational const aspect : {c.first, c.second}) {
    for (Oru::Picture const& picture : EncoderTest::MakePictures(source, 4, next, 3600)) {
      Oru::Picture described(picture, false, true); // a description of its own
      described.GetInfo()->aspectRatioNum = aspect.num;
      described.GetInfo()->aspectRatioDen = aspect.den;
      pictures.push_back(described);
      aspects.push_back(aspect);
    }
    // Keeps the time line unbroken over the switch: the first four pictures lie at 0 to 10800, the
    // next four start at 14400.
    next += 4 * 3600;
  }
  EncoderTest::UnitCollector units;
  std::unique_ptr<Oru::VideoEncoder> encoder = MakeEncoder(c.codec);
  encoder->Subscribe(units.Functor());
  Oru::VideoEncoder::VideoEncoderConfig_t config;
  config.threadCount = 1;
  encoder->Configure(config);
  for (Oru::Picture const& picture : pictures) {
    encoder->PutPicture(picture);
  }
  // Has to come before decoding, since an encoder may still hold back pictures that were put in.
  ASSERT_TRUE(encoder->Drain());
  std::vector<DecodedFrame_t> const decoded = EncoderTest::DecodeUnits(c.codec, units.Units());
  // Fatal on purpose: the loop below pairs frame i with aspects[i], which holds only while there
  // is exactly one frame per picture.
  ASSERT_EQ(decoded.size(), pictures.size());
  for (size_t i = 0; i < decoded.size(); ++i) {
    // av_cmp_q compares by value, so an unreduced 24:22 would equal 12:11. An undefined 0:0 does
    // not compare as 0 and fails.
    EXPECT_EQ(av_cmp_q(decoded[i].sampleAspectRatio, aspects[i]), 0)
        << "frame " << i << ": " << decoded[i].sampleAspectRatio.num << ":" << decoded[i].sampleAspectRatio.den;
  }
}

// H.264 is switched in both directions, MPEG-2 from 4:3 to 16:9. The case names become part of the
// test names, so they must be unique and keep to letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Switches, EncoderAspectSwitch,
    testing::Values(AspectSwitchCase_t{"Avc4By3To16By9", AV_CODEC_ID_H264, {12, 11}, {16, 11}},
                    AspectSwitchCase_t{"Avc16By9To4By3", AV_CODEC_ID_H264, {16, 11}, {12, 11}},
                    AspectSwitchCase_t{"Mpeg24By3To16By9", AV_CODEC_ID_MPEG2VIDEO, {12, 11}, {16, 11}}),
    [](testing::TestParamInfo<AspectSwitchCase_t> const& param) { return std::string(param.param.name); });

// One run of the chain: the encoder at its end and the field order of the source pictures at its
// start.
struct ChainCase_t {
  char const* name;
  AVCodecID codec;
  bool topFieldFirst;
};

void PrintTo(ChainCase_t const& c, std::ostream* os) { *os << c.name; }

class DeinterlacerIntoEncoder : public testing::TestWithParam<ChainCase_t> {};

// 576i in either field order, deinterlaced and encoded: one frame per field,
// each at its field's time.
TEST_P(DeinterlacerIntoEncoder, EveryFieldIsEncodedAtItsTime) {
  ChainCase_t const& c = GetParam();
  Source_t source;
  source.width = 720;
  source.height = 576;
  source.scanType = Oru::PictureInfo_t::SCAN_TYPE_INTERLACED;
  source.topFieldFirst = c.topFieldFirst;
  // Six frames 3600 ticks apart hold twelve fields 1800 ticks apart, which is where the expected
  // count and times below come from.
  constexpr int COUNT = 6;
  constexpr int64_t FIRST = 900000;
  std::vector<Oru::Picture> const pictures = EncoderTest::MakePictures(source, COUNT, FIRST, 3600);
  EncoderTest::UnitCollector units;
  std::unique_ptr<Oru::VideoEncoder> encoder = MakeEncoder(c.codec);
  encoder->Subscribe(units.Functor());
  Oru::VideoEncoder::VideoEncoderConfig_t config;
  config.threadCount = 2;
  encoder->Configure(config);
  {
    FfmpegPictureDeinterlacer deinterlacer;
    // The callback keeps a bare pointer. That works because the deinterlacer lives in the inner
    // block and is gone before the encoder is.
    Oru::VideoEncoder* target = encoder.get();
    deinterlacer.Subscribe(Tz::CFunctor<void(Oru::Picture const&)>::FromCallable(
        [target](Oru::Picture const& picture) { target->PutPicture(picture); }));
    for (Oru::Picture const& picture : pictures) {
      deinterlacer.PutPicture(picture);
    }
    // The chain is drained from front to back: the last fields must have reached the encoder
    // before the encoder itself is drained, or they would be missing from the units.
    ASSERT_TRUE(deinterlacer.Drain());
  }
  ASSERT_TRUE(encoder->Drain());
  std::vector<DecodedFrame_t> const decoded = EncoderTest::DecodeUnits(c.codec, units.Units());
  ASSERT_EQ(decoded.size(), 2u * COUNT);
  for (size_t i = 0; i < decoded.size(); ++i) {
    // Counts in fields: frame 0 is due at 900000, frame 1 at 901800 and the last one, frame 11, at
    // 919800.
    EXPECT_EQ(decoded[i].pts, FIRST + static_cast<int64_t>(i) * 1800) << "frame " << i;
    EXPECT_FALSE(decoded[i].interlaced) << "frame " << i;
  }
}

// H.264 runs with both field orders. A wrong order would have to show up here as a wrong count,
// time or interlaced flag, since picture content is not compared.
INSTANTIATE_TEST_SUITE_P(Chains, DeinterlacerIntoEncoder,
                         testing::Values(ChainCase_t{"AvcTopFieldFirst", AV_CODEC_ID_H264, true},
                                         ChainCase_t{"AvcBottomFieldFirst", AV_CODEC_ID_H264, false},
                                         ChainCase_t{"Mpeg2BottomFieldFirst", AV_CODEC_ID_MPEG2VIDEO, false}),
                         [](testing::TestParamInfo<ChainCase_t> const& param) {
                           return std::string(param.param.name);
                         });

} // namespace
