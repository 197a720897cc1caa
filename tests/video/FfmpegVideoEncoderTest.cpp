// The AVC and MPEG-2 encoders on generated sequences, checked by decoding
// their units through the libavcodec API: frames, order, times, size,
// interlacing and field order, aspect ratio and quality; captions carried in
// the bitstream; encoder settings; encoders retired without losing pictures;
// timestamps; open failures; delay; and the lifecycle of the component.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Oru/AvcEncoder.h"
#include "Oru/Mpeg2VideoDecoder.h"
#include "Oru/Mpeg2VideoEncoder.h"
#include "Oru/Plugin.h"
#include "Tz/CThread.h"
#include "Tz/MyPrintf.h"
#include "plugin/InitializePlugin.h"
#include "video/FfmpegAvcEncoder.h"
#include "video/FfmpegMpeg2VideoEncoder.h"
#include "video/VideoEncoderTestSupport.h"
#include "video/VideoTestSupport.h"

namespace {

using EncoderTest::DecodedFrame_t;
using EncoderTest::Source_t;
using EncoderTest::UnitCollector;
using Config = Oru::VideoEncoder::VideoEncoderConfig_t;
using Info = Oru::PictureInfo_t;

// Both values run through the same test bodies. The helpers below test only for AVC and treat
// anything else as MPEG-2, so a third value would need a branch in each of them.
enum class Kind { AVC, MPEG2 };

// The strings double as the prefix of the encoders' log lines: the timestamp and open-failure
// tests build their expected text as this name followed by "::" and the message, so a renamed
// class has to be renamed here too.
[[maybe_unused]] char const* ClassName(Kind kind) {
  return kind == Kind::AVC ? "FfmpegAvcEncoder" : "FfmpegMpeg2VideoEncoder";
}
// Picks the libavcodec decoder that reads the units back, so it must name the codec the matching
// encoder class produces.
AVCodecID CodecId(Kind kind) { return kind == Kind::AVC ? AV_CODEC_ID_H264 : AV_CODEC_ID_MPEG2VIDEO; }

// An encoder of either kind with the engine's read-backs.
class Encoder {
public:
  // The object is created through its concrete type and then handed to the owning base pointer.
  // The typed pointer is kept because the read-backs are called on the concrete classes, while the
  // tests drive the encoder through the Oru interface.
  explicit Encoder(Kind kind) : m_kind(kind) {
    if (kind == Kind::AVC) {
      m_avc = new FfmpegAvcEncoder();
      m_encoder.reset(m_avc);
    } else {
      m_mpeg2 = new FfmpegMpeg2VideoEncoder();
      m_encoder.reset(m_mpeg2);
    }
  }

  Oru::VideoEncoder* operator->() const { return m_encoder.get(); }
  // The constructor sets exactly one of the two typed pointers, so a null m_avc means that the
  // encoder is the MPEG-2 one. The same choice is made in the two counters below. The result is
  // optional, so callers check it before they read a setting.
  std::optional<FfmpegOpenedEncoder_t> Opened() const {
    return m_avc != nullptr ? m_avc->GetLastOpenedContext() : m_mpeg2->GetLastOpenedContext();
  }
  // Counts encoders opened successfully: the open-failure test puts four pictures that cannot be
  // opened for and still expects a count of one after the working ones.
  uint64_t Opens() const { return m_avc != nullptr ? m_avc->GetOpenCount() : m_mpeg2->GetOpenCount(); }
  // Caption packets received but not yet attached to a picture. The caption tests read it to tell
  // a waiting packet from a consumed one.
  uint64_t PendingCc() const { return m_avc != nullptr ? m_avc->GetPendingCcCount() : m_mpeg2->GetPendingCcCount(); }
  void Reset() {
    m_encoder.reset();
    m_avc = nullptr;
    m_mpeg2 = nullptr;
  }
  std::unique_ptr<Oru::VideoEncoder>& Owner() { return m_encoder; }

private:
  Kind m_kind;
  std::unique_ptr<Oru::VideoEncoder> m_encoder;
  // Typed views of the object that m_encoder owns. They must not be deleted and are valid only as
  // long as m_encoder holds it.
  FfmpegAvcEncoder* m_avc = nullptr;
  FfmpegMpeg2VideoEncoder* m_mpeg2 = nullptr;
};

// Rates left at zero select the encoder's default rate control; equal rates ask for a constant
// rate and a higher maximum for a variable one. The maximum is 32 bits wide while the rate is 64,
// hence the casts in the callers.
Config MakeConfig(int64_t threads, int64_t bitRate = 0, int32_t maxBitRate = 0) {
  Config config;
  config.threadCount = threads;
  config.bitRate = bitRate;
  config.maxBitRate = maxBitRate;
  return config;
}

// Puts the pictures, drains, and decodes what came out.
std::vector<DecodedFrame_t> EncodeAndDecode(Kind kind, Config const& config, std::vector<Oru::Picture> const& pictures,
                                            std::vector<Oru::VideoAccessUnit>* unitsOut = nullptr) {
  // Declared before the encoder and so destroyed after it: the encoder's worker thread delivers
  // into this collector, which has to outlive it.
  UnitCollector units;
  Encoder encoder(kind);
  encoder->Subscribe(units.Functor());
  encoder->Configure(config);
  for (auto const& picture : pictures) {
    encoder->PutPicture(picture);
  }
  // Drain returns once the worker has delivered the units of the pictures put before it, so the
  // collector is complete when it is read below. EXPECT is used because a gtest ASSERT cannot
  // return from a function that yields a value.
  EXPECT_TRUE(encoder->Drain());
  if (unitsOut != nullptr) {
    *unitsOut = units.Units();
  }
  return EncoderTest::DecodeUnits(CodecId(kind), units.Units());
}

// Keeps the order in which the decoder returned the frames, so comparing the result with the times
// of the pictures checks order, count and values in one step.
std::vector<int64_t> Times(std::vector<DecodedFrame_t> const& frames) {
  std::vector<int64_t> times;
  for (auto const& frame : frames) {
    times.push_back(frame.pts);
  }
  return times;
}

// Takes only the base part of each time, in 90 kHz ticks, the unit in which the decoded frames
// carry theirs. The two overloads can therefore be compared directly.
std::vector<int64_t> Times(std::vector<Oru::Picture> const& pictures) {
  std::vector<int64_t> times;
  for (auto const& picture : pictures) {
    times.push_back(picture.GetPts().GetBase());
  }
  return times;
}

// ---- Round trip ----

struct RoundTripCase {
  char const* name;
  Kind kind;
  Source_t source;
  int frames;
  // Serves as both target and maximum, which makes it a constant rate; zero leaves the encoder's
  // default rate control in place.
  int64_t bitRate;
  // Display aspect ratio for the configuration. The cases that leave both numbers at zero expect
  // square pixels, 1:1.
  int32_t aspectNum;
  int32_t aspectDen;
  // Numerator and denominator are compared one by one with the decoded frame, so the ratio has to
  // be given in lowest terms.
  AVRational expectedSar;
  double psnrFloor; // dB, luma, every frame
};

// 1080 is not a multiple of the 16-line macroblock, so the encoders code more lines than are
// shown. The height check in the round trip therefore also covers the signalling of the true
// height.
Source_t Interlaced1080(bool topFieldFirst) {
  Source_t source;
  source.width = 1920;
  source.height = 1080;
  source.scanType = Info::SCAN_TYPE_INTERLACED;
  source.topFieldFirst = topFieldFirst;
  return source;
}

Source_t Progressive720() {
  Source_t source;
  source.width = 1280;
  source.height = 720;
  source.rateNum = 50;
  return source;
}

// The only source here whose pixels are not square when shown at 16:9. The field order stays at
// the default of Source_t, and the test compares the decoded frames with whatever that is.
Source_t Sd576() {
  Source_t source;
  source.width = 720;
  source.height = 576;
  source.scanType = Info::SCAN_TYPE_INTERLACED;
  return source;
}

class RoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

// Encodes the sequence, decodes it and checks three layers: the number and times of the frames,
// the times stamped on the units, and then size, interlacing, aspect ratio and picture quality
// frame by frame.
TEST_P(RoundTripTest, DecodedFramesMatchThePicturesPut) {
  RoundTripCase const& c = GetParam();
  std::vector<Oru::Picture> const pictures = EncoderTest::MakePictures(c.source, c.frames);
  Config config = MakeConfig(4, c.bitRate, static_cast<int32_t>(c.bitRate));
  config.displayAspectNum = c.aspectNum;
  config.displayAspectDen = c.aspectDen;
  std::vector<Oru::VideoAccessUnit> units;
  std::vector<DecodedFrame_t> const decoded = EncodeAndDecode(c.kind, config, pictures, &units);

  // Fatal, because the loop below uses one index for both the decoded frames and the pictures put;
  // with unequal counts it would read past the end or compare the wrong pairs.
  ASSERT_EQ(decoded.size(), pictures.size());
  // Unit times are the pictures' own (90 kHz), decoded in presentation order.
  EXPECT_EQ(Times(decoded), Times(pictures));
  std::vector<int64_t> unitTimes;
  for (auto const& unit : units) {
    ASSERT_TRUE(unit.GetPts().IsValid());
    unitTimes.push_back(unit.GetPts().GetBase());
  }
  // Units arrive in coding order, which differs from presentation order once an encoder uses
  // B-frames. Sorting leaves only the question whether each picture's time appears exactly once.
  std::sort(unitTimes.begin(), unitTimes.end());
  EXPECT_EQ(unitTimes, Times(pictures));
  bool const interlaced = c.source.scanType == Info::SCAN_TYPE_INTERLACED;
  for (size_t i = 0; i < decoded.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    DecodedFrame_t const& frame = decoded[i];
    EXPECT_EQ(frame.width, c.source.width);
    EXPECT_EQ(frame.height, c.source.height);
    EXPECT_EQ(frame.interlaced, interlaced);
    // Field order means something only for interlaced frames, so the flag is not compared for
    // progressive ones.
    if (interlaced) {
      EXPECT_EQ(frame.topFieldFirst, c.source.topFieldFirst);
    }
    EXPECT_EQ(frame.sampleAspectRatio.num, c.expectedSar.num);
    EXPECT_EQ(frame.sampleAspectRatio.den, c.expectedSar.den);
    // Plane 0 is luma. A frame is paired with its picture by index, so a swapped, repeated or
    // missing picture in moving content shows up as a low value as well as a wrong time.
    double const psnr = EncoderTest::PlanePsnr(frame.frame.get(), pictures[i], 0);
    EXPECT_GT(psnr, c.psnrFloor);
  }
}

// The wide SD cases expect 64:45: 16:9 shown on 720x576 gives (16 * 576) : (9 * 720) = 9216 :
// 6480, and dividing both by 144 leaves 64 : 45. The MPEG-2 cases set a bit rate and have a lower
// quality floor, 33 dB against 38. The lambda turns the name into the test's suffix, so names must
// be unique and use only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Sequences, RoundTripTest,
    ::testing::Values(
        RoundTripCase{"Avc1080iTopFirst", Kind::AVC, Interlaced1080(true), 8, 0, 0, 0, {1, 1}, 38.0},
        RoundTripCase{"Avc1080iBottomFirst", Kind::AVC, Interlaced1080(false), 8, 0, 0, 0, {1, 1}, 38.0},
        RoundTripCase{"Avc720p", Kind::AVC, Progressive720(), 8, 0, 0, 0, {1, 1}, 38.0},
        RoundTripCase{"AvcSdWide", Kind::AVC, Sd576(), 6, 0, 16, 9, {64, 45}, 38.0},
        RoundTripCase{"Mpeg21080iTopFirst", Kind::MPEG2, Interlaced1080(true), 8, 20000000, 0, 0, {1, 1}, 33.0},
        RoundTripCase{"Mpeg21080iBottomFirst", Kind::MPEG2, Interlaced1080(false), 8, 20000000, 0, 0, {1, 1}, 33.0},
        RoundTripCase{"Mpeg2720p", Kind::MPEG2, Progressive720(), 8, 15000000, 0, 0, {1, 1}, 33.0},
        RoundTripCase{"Mpeg2SdWide", Kind::MPEG2, Sd576(), 6, 8000000, 16, 9, {64, 45}, 33.0}),
    [](auto const& param) { return std::string(param.param.name); });

// ---- Captions ----

using Bytes = std::vector<uint8_t>;

// What a frame is expected to carry when no packet was sent for its time: one triplet in place of
// the two that FrameTriplets gives, so the two results cannot be mistaken for each other.
Bytes const FILLER = {0xFA, 0x00, 0x00};

// A CEA-608 packet: cc_data header (process flag and count, reserved byte),
// then the triplets.
Oru::CcPacket_t MakeCcPacket(Oru::Pcr const& pts, Bytes const& triplets) {
  // The count in the header is the number of whole triplets and has five bits, so at most 31 fit
  // and the input length should be a multiple of three. For one frame's six bytes the slice is 8
  // bytes long, and the first is 0x40 | 2 = 0x42.
  Oru::CcPacket_t packet;
  packet.pts = pts;
  packet.data = Tz::CSlice<unsigned char>::Allocate(triplets.size() + 2);
  packet.data.GetData()[0] = static_cast<unsigned char>(0x40 | ((triplets.size() / 3) & 0x1F));
  packet.data.GetData()[1] = 0xFF;
  std::copy(triplets.begin(), triplets.end(), packet.data.GetData() + 2);
  return packet;
}

// Two triplets per frame: a field-one pair that names the frame, and a
// field-two pair.
Bytes FrameTriplets(int frame) { return {0xFC, 0x94, static_cast<uint8_t>(0x20 + frame), 0xFD, 0x80, 0x80}; }

// Each codec is run with both arrival orders, since packets sent ahead have to be held until a
// picture brings the frame rate, while the others are matched as they come.
struct CaptionCase {
  char const* name;
  Kind kind;
  bool captionsFirst; // every packet arrives before the first picture
};

class CaptionTest : public ::testing::TestWithParam<CaptionCase> {};

// Twelve pictures are put with ten packets, and each decoded frame is looked up by its time. A
// packet attached one frame too early or too late is caught because the third byte of the triplets
// differs from frame to frame.
TEST_P(CaptionTest, EachFrameCarriesTheTripletsOfItsPacketOrTheFiller) {
  CaptionCase const& c = GetParam();
  Source_t source;
  source.rateNum = 30000;
  source.rateDen = 1001;
  int const count = 12;
  std::vector<Oru::Picture> const pictures = EncoderTest::MakePictures(source, count, 90000);
  // Keyed by picture time, not by index, so that the check at the end ties captions to the time
  // they were sent for.
  std::map<int64_t, Bytes> expected;
  std::vector<Oru::CcPacket_t> packets;
  for (int i = 0; i < count; ++i) {
    // Frames 3 and 7 get no packet. The gaps lie inside the sequence, so the test also shows that
    // the next packet is not used early to fill them.
    bool const withCaptions = i != 3 && i != 7;
    expected[pictures[i].GetPts().GetBase()] = withCaptions ? FrameTriplets(i) : FILLER;
    if (withCaptions) {
      packets.push_back(MakeCcPacket(pictures[i].GetPts(), FrameTriplets(i)));
    }
  }

  Tz::CLogCapture capture;
  UnitCollector units;
  Encoder encoder(c.kind);
  encoder->Subscribe(units.Functor());
  encoder->Configure(MakeConfig(2, 2000000, 2000000));
  if (c.captionsFirst) {
    for (auto const& packet : packets) {
      encoder->ReceiveCc(packet);
    }
    EXPECT_EQ(encoder.PendingCc(), packets.size()); // no rate yet: they wait
  }
  size_t next = 0;
  for (auto const& picture : pictures) {
    // Packets are sorted by time but have gaps, so next moves only on a match. At picture 3,
    // packets[3] already carries the time of picture 4 and is held back for one turn. The packet
    // goes in before its picture so that it is there when the picture is processed.
    if (!c.captionsFirst && next < packets.size() && packets[next].pts == picture.GetPts()) {
      encoder->ReceiveCc(packets[next++]);
    }
    encoder->PutPicture(picture);
  }
  ASSERT_TRUE(encoder->Drain());
  // No packet may be left over, and the log check after it rules out that packets disappeared by
  // being dropped. Together they mean that all ten reached a picture.
  EXPECT_EQ(encoder.PendingCc(), 0u);
  EXPECT_EQ(capture.Count("Drop packet to catch up to the picture."), 0u);

  std::vector<DecodedFrame_t> const decoded = EncoderTest::DecodeUnits(CodecId(c.kind), units.Units());
  ASSERT_EQ(decoded.size(), pictures.size());
  for (DecodedFrame_t const& frame : decoded) {
    SCOPED_TRACE("pts " + std::to_string(frame.pts));
    // Has to come before the lookup below: operator[] on a map would insert an empty entry for an
    // unknown time and hide the real mistake behind a caption mismatch.
    ASSERT_TRUE(expected.count(frame.pts));
    EXPECT_TRUE(frame.hasCaptions);
    EXPECT_EQ(frame.captions, expected[frame.pts]);
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, CaptionTest,
                         ::testing::Values(CaptionCase{"AvcBesidePictures", Kind::AVC, false},
                                           CaptionCase{"AvcBeforeFirstPicture", Kind::AVC, true},
                                           CaptionCase{"Mpeg2BesidePictures", Kind::MPEG2, false},
                                           CaptionCase{"Mpeg2BeforeFirstPicture", Kind::MPEG2, true}),
                         [](auto const& param) { return std::string(param.param.name); });

// ---- Settings of the opened encoder ----

struct SettingsCase {
  char const* name;
  Kind kind;
  Config config;
  Source_t source;
  // Holds marker values for whatever a case does not check: a negative bitRate skips the rate
  // group, a negative bitRateTolerance skips the tolerance and quantiser group, INT32_MIN as
  // profile skips profile and level, and a gopSize of zero skips the GOP group.
  FfmpegOpenedEncoder_t expected; // the members checked below
};

Config RateConfig(int64_t bitRate, int32_t maxBitRate) { return MakeConfig(2, bitRate, maxBitRate); }

Config ProfileConfig(Oru::VideoCodecInfo_t::Profile_e profile, Oru::VideoCodecInfo_t::Level_e level) {
  Config config = MakeConfig(2);
  config.profile = profile;
  config.level = level;
  return config;
}

// Uses three threads where the other configurations use two, so the check of the thread count sees
// more than one value.
Config GopConfig(int32_t gopSize, bool openGop, int32_t aspectNum, int32_t aspectDen) {
  Config config = MakeConfig(3);
  config.gopSize = gopSize;
  config.openGop = openGop;
  config.displayAspectNum = aspectNum;
  config.displayAspectDen = aspectDen;
  return config;
}

// The base of the other two builders. The arguments default to -1, which switches off the
// tolerance and quantiser checks. The profile marker is INT32_MIN and not -1, because
// AV_PROFILE_UNKNOWN is itself negative and one case expects exactly that value.
FfmpegOpenedEncoder_t Rates(int64_t bitRate, int buffer, int64_t maxRate, int64_t minRate, int tolerance = -1,
                            int qmin = -1, int qmax = -1) {
  FfmpegOpenedEncoder_t expected;
  expected.bitRate = bitRate;
  expected.rcBufferSize = buffer;
  expected.rcMaxRate = maxRate;
  expected.rcMinRate = minRate;
  expected.bitRateTolerance = tolerance;
  expected.qmin = qmin;
  expected.qmax = qmax;
  expected.profile = INT32_MIN;
  return expected;
}

// Passes -1 for the rates so that only profile and level are compared, besides the rate, time base
// and thread count that are checked for every case.
FfmpegOpenedEncoder_t Profile(int profile, int level) {
  FfmpegOpenedEncoder_t expected = Rates(-1, -1, -1, -1);
  expected.profile = profile;
  expected.level = level;
  return expected;
}

// Builds the flags from just the two bits that the test masks out of the opened encoder's flags. A
// further flag has to be added in both places, or it would never match.
FfmpegOpenedEncoder_t Gop(int gopSize, bool closed, bool interlacedDct, AVRational sar) {
  FfmpegOpenedEncoder_t expected = Rates(-1, -1, -1, -1);
  expected.gopSize = gopSize;
  expected.flags = (closed ? AV_CODEC_FLAG_CLOSED_GOP : 0) | (interlacedDct ? AV_CODEC_FLAG_INTERLACED_DCT : 0);
  expected.sampleAspectRatio = sar;
  return expected;
}

class SettingsTest : public ::testing::TestWithParam<SettingsCase> {};

// Puts three pictures, drains, and compares the settings the encoder was really opened with. The
// pictures are needed because the frame rate, size and scan type come from them, so nothing is
// opened at Configure.
TEST_P(SettingsTest, TheEncoderIsOpenedWithTheConfiguredSettings) {
  SettingsCase const& c = GetParam();
  UnitCollector units;
  Encoder encoder(c.kind);
  encoder->Subscribe(units.Functor());
  encoder->Configure(c.config);
  for (auto const& picture : EncoderTest::MakePictures(c.source, 3)) {
    encoder->PutPicture(picture);
  }
  ASSERT_TRUE(encoder->Drain());
  EXPECT_EQ(units.Count(), 3u);
  // Read only after Drain: the encoder is opened on the worker thread, and by now that has
  // happened. ASSERT guards the dereferences that follow.
  std::optional<FfmpegOpenedEncoder_t> const opened = encoder.Opened();
  ASSERT_TRUE(opened);
  FfmpegOpenedEncoder_t const& e = c.expected;
  // Rate and frame duration come from the pictures.
  EXPECT_EQ(opened->timeBase.num, c.source.rateDen);
  // The time base is the inverse of the frame rate, so one tick is one frame: a rate of 30/1 gives
  // a time base of 1/30.
  EXPECT_EQ(opened->timeBase.den, c.source.rateNum);
  EXPECT_EQ(opened->framerate.num, c.source.rateNum);
  EXPECT_EQ(opened->framerate.den, c.source.rateDen);
  EXPECT_EQ(opened->threadCount, c.config.threadCount);
  if (e.bitRate >= 0) {
    EXPECT_EQ(opened->bitRate, e.bitRate);
    EXPECT_EQ(opened->rcBufferSize, e.rcBufferSize);
    EXPECT_EQ(opened->rcMaxRate, e.rcMaxRate);
    EXPECT_EQ(opened->rcMinRate, e.rcMinRate);
  }
  if (e.bitRateTolerance >= 0) {
    EXPECT_EQ(opened->bitRateTolerance, e.bitRateTolerance);
    EXPECT_EQ(opened->qmin, e.qmin);
    EXPECT_EQ(opened->qmax, e.qmax);
  }
  if (e.profile != INT32_MIN) {
    EXPECT_EQ(opened->profile, e.profile);
    EXPECT_EQ(opened->level, e.level);
  }
  if (e.gopSize != 0) {
    EXPECT_EQ(opened->gopSize, e.gopSize);
    EXPECT_EQ(opened->flags & (AV_CODEC_FLAG_CLOSED_GOP | AV_CODEC_FLAG_INTERLACED_DCT), e.flags);
    // av_cmp_q compares by value and returns 0 for equal ratios, so the expected ratio need not be
    // reduced: 3840:2880 matches 4:3.
    EXPECT_EQ(av_cmp_q(opened->sampleAspectRatio, e.sampleAspectRatio), 0)
        << opened->sampleAspectRatio.num << ":" << opened->sampleAspectRatio.den;
  }
}

// Keeps the default picture size of Source_t, which is small enough for tests that are about
// times, queues or settings and not about the picture.
Source_t Small(int rateNum = 25, Info::ScanType_e scan = Info::SCAN_TYPE_PROGRESSIVE) {
  Source_t source;
  source.rateNum = rateNum;
  source.scanType = scan;
  return source;
}

// With a maximum of 6000000, AVC expects a buffer of the same size and MPEG-2 one of half,
// 3000000. A constant rate puts buffer, maximum and minimum all at the target. The MPEG-2 profile
// case configures the high level yet expects 8, the main level, because the encoder picks the
// level itself. The wide AVC case expects 16 * 240 : 9 * 320, which is 4:3, and 4:3 on the same
// size gives square pixels.
INSTANTIATE_TEST_SUITE_P(
    Configurations, SettingsTest,
    ::testing::Values(
        SettingsCase{"AvcConstantRate", Kind::AVC, RateConfig(4000000, 4000000), Small(),
                     Rates(4000000, 4000000, 4000000, 4000000)},
        SettingsCase{"AvcVariableRate", Kind::AVC, RateConfig(4000000, 6000000), Small(),
                     Rates(4000000, 6000000, 6000000, 2000000)},
        SettingsCase{"Mpeg2ConstantRate", Kind::MPEG2, RateConfig(4000000, 4000000), Small(),
                     Rates(4000000, 4000000, 4000000, 4000000, 4000000, 17, 27)},
        SettingsCase{"Mpeg2VariableRateHalvesTheBuffer", Kind::MPEG2, RateConfig(4000000, 6000000), Small(),
                     Rates(4000000, 3000000, 6000000, 2000000)},
        SettingsCase{"AvcDefaultRateControl", Kind::AVC, RateConfig(0, 0), Small(), Rates(0, 0, 0, 0)},
        SettingsCase{"AvcProfileAndLevel", Kind::AVC,
                     ProfileConfig(Oru::VideoCodecInfo_t::PROFILE_AVC_MAIN, Oru::VideoCodecInfo_t::LEVEL_4_1), Small(),
                     Profile(77, 41)},
        SettingsCase{"AvcProfileWithoutLevelIsNotSet", Kind::AVC,
                     ProfileConfig(Oru::VideoCodecInfo_t::PROFILE_AVC_MAIN, Oru::VideoCodecInfo_t::LEVEL_NONE), Small(),
                     Profile(AV_PROFILE_UNKNOWN, AV_LEVEL_UNKNOWN)},
        SettingsCase{"Mpeg2ProfileAloneLevelChosenByTheEncoder", Kind::MPEG2,
                     ProfileConfig(Oru::VideoCodecInfo_t::PROFILE_MPEG2_MAIN, Oru::VideoCodecInfo_t::LEVEL_HIGH),
                     Small(), Profile(4, 8)},
        SettingsCase{"AvcGopInterlacedWideSd", Kind::AVC, GopConfig(12, false, 16, 9),
                     Small(25, Info::SCAN_TYPE_INTERLACED), Gop(12, true, true, {16 * 240, 9 * 320})},
        SettingsCase{"Mpeg2OpenGopProgressive", Kind::MPEG2, GopConfig(15, true, 4, 3), Small(30),
                     Gop(15, false, false, {1, 1})}),
    [](auto const& param) { return std::string(param.param.name); });

// ---- Bit rate ----

// Ten seconds of detailed, moving content with film grain, at a constant
// rate: the measured rate is recorded (the encoders add no filler, so it is
// not expected to meet the target exactly) and must show that rate control
// was applied at all.
TEST(FfmpegVideoEncoder, TenSecondsAtAConstantRateComeCloseToTheTarget) {
  Source_t source;
  source.lavfi = "mandelbrot";
  source.filters = "noise=alls=6:allf=t";
  source.width = 352;
  source.height = 288;
  // 250 pictures make the ten seconds by which the byte count is divided below; a change of the
  // count or the frame rate needs the divisor changed too. The pictures are made once and shared
  // by both codecs.
  std::vector<Oru::Picture> const pictures = EncoderTest::MakePictures(source, 250);
  for (Kind kind : {Kind::AVC, Kind::MPEG2}) {
    SCOPED_TRACE(ClassName(kind));
    int64_t const target = 1000000;
    UnitCollector units;
    Encoder encoder(kind);
    encoder->Subscribe(units.Functor());
    encoder->Configure(MakeConfig(2, target, static_cast<int32_t>(target)));
    for (auto const& picture : pictures) {
      encoder->PutPicture(picture);
    }
    ASSERT_TRUE(encoder->Drain());
    // Bytes to bits, then per second. At a target of 1000000 bit/s the limits below are 500000 and
    // 2000000 bit/s, that is between 625000 and 2500000 bytes for the whole sequence.
    double const measured = static_cast<double>(units.TotalBytes()) * 8.0 / 10.0;
    std::printf("%s: 10 s at a target of %lld bit/s: %.0f bit/s (%.2f of the target)\n", ClassName(kind),
                static_cast<long long>(target), measured, measured / static_cast<double>(target));
    ::testing::Test::RecordProperty(std::string(ClassName(kind)) + "_bit_rate", std::to_string(measured));
    EXPECT_GT(measured, 0.5 * static_cast<double>(target));
    EXPECT_LT(measured, 2.0 * static_cast<double>(target));
  }
}

// ---- Retiring an encoder ----

struct Segment {
  Source_t source;
  int count;
};

struct RetireCase {
  char const* name;
  Kind kind;
  std::vector<Segment> segments;
  bool configureBetween; // Configure before every segment after the first
  // Expected number of opened encoders. In all the cases below it equals the number of segments,
  // so going back to an earlier size opens a new encoder and does not revive the old one.
  uint64_t opens;
};

Source_t Sized(int width, int height, int rateNum = 25, AVPixelFormat format = AV_PIX_FMT_YUV420P,
               Info::ScanType_e scan = Info::SCAN_TYPE_PROGRESSIVE) {
  Source_t source;
  source.width = width;
  source.height = height;
  source.rateNum = rateNum;
  source.format = format;
  source.scanType = scan;
  return source;
}

class RetireTest : public ::testing::TestWithParam<RetireCase> {};

// Joins the segments into one stream with rising times. A retired encoder still holds pictures for
// its delay, so any that were not flushed at the change would be missing from the decoded frames
// and their times.
TEST_P(RetireTest, EveryPictureHeldByARetiredEncoderIsDelivered) {
  RetireCase const& c = GetParam();
  std::vector<Oru::Picture> pictures;
  // Runs parallel to pictures, so that frame i can be checked against the size and scan type of
  // the segment it came from.
  std::vector<Source_t> sources; // per picture
  int64_t next = 0;
  for (Segment const& segment : c.segments) {
    // Ticks per frame: 90000 * 1 / 25 = 3600, and 1800 at 50 frames a second.
    int64_t const step = Oru::Pcr::BASE_FREQUENCY * segment.source.rateDen / segment.source.rateNum;
    for (auto const& picture : EncoderTest::MakePictures(segment.source, segment.count, next, step)) {
      pictures.push_back(picture);
      sources.push_back(segment.source);
    }
    // The next segment starts where this one ends. In the rate change case that is 8 * 3600 =
    // 28800. If every segment started at zero, its pictures would be dropped, since their times
    // would not advance.
    next += step * segment.count;
  }
  Tz::CLogCapture capture;
  UnitCollector units;
  Encoder encoder(c.kind);
  encoder->Subscribe(units.Functor());
  Config const config = MakeConfig(2, 3000000, 3000000);
  encoder->Configure(config);
  size_t index = 0;
  for (size_t s = 0; s < c.segments.size(); ++s) {
    // Configuring again retires the encoder even though the settings are the same. The wait makes
    // the expected count exact: Configure has to find an open encoder for the earlier pictures, or
    // one open could serve both segments.
    if (s > 0 && c.configureBetween) {
      // Once the worker has opened the encoder of the pictures before.
      ASSERT_TRUE(VideoTest::WaitFor([&] { return encoder.Opens() == s; }));
      encoder->Configure(config);
    }
    for (int i = 0; i < c.segments[s].count; ++i) {
      encoder->PutPicture(pictures[index++]);
    }
  }
  ASSERT_TRUE(encoder->Drain());
  EXPECT_EQ(encoder.Opens(), c.opens);
  // Retiring is normal operation and must log nothing, neither a dropped picture nor a send error.
  EXPECT_EQ(EncoderTest::OwnLines(capture), std::vector<std::string>{});

  std::vector<DecodedFrame_t> const decoded = EncoderTest::DecodeUnits(CodecId(c.kind), units.Units());
  ASSERT_EQ(decoded.size(), pictures.size());
  EXPECT_EQ(Times(decoded), Times(pictures));
  for (size_t i = 0; i < decoded.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(decoded[i].width, sources[i].width);
    EXPECT_EQ(decoded[i].height, sources[i].height);
    EXPECT_EQ(decoded[i].interlaced, sources[i].scanType == Info::SCAN_TYPE_INTERLACED);
    // Luma only, so the same check serves the 4:2:0 and 4:2:2 segments. The floor is lower than in
    // the round trip because these cases are about lost pictures, not quality.
    EXPECT_GT(EncoderTest::PlanePsnr(decoded[i].frame.get(), pictures[i], 0), 25.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, RetireTest,
    ::testing::Values(
        RetireCase{
            "AvcSdHdSd", Kind::AVC, {{Sized(720, 576), 5}, {Sized(1920, 1080), 5}, {Sized(720, 576), 5}}, false, 3},
        RetireCase{
            "Mpeg2SdHdSd", Kind::MPEG2, {{Sized(720, 576), 5}, {Sized(1920, 1080), 5}, {Sized(720, 576), 5}}, false, 3},
        RetireCase{"AvcConfigureMidStream", Kind::AVC, {{Sized(320, 240), 12}, {Sized(320, 240), 12}}, true, 2},
        RetireCase{"Mpeg2ConfigureMidStream", Kind::MPEG2, {{Sized(320, 240), 12}, {Sized(320, 240), 12}}, true, 2},
        RetireCase{"AvcRateChange", Kind::AVC, {{Sized(320, 240, 25), 8}, {Sized(320, 240, 50), 8}}, false, 2},
        RetireCase{"Mpeg2InterlacingChange",
                   Kind::MPEG2,
                   {{Sized(320, 240), 6},
                    {Sized(320, 240, 25, AV_PIX_FMT_YUV420P, Info::SCAN_TYPE_INTERLACED), 6},
                    {Sized(320, 240), 6}},
                   false,
                   3},
        RetireCase{"AvcPixelFormatChange",
                   Kind::AVC,
                   {{Sized(320, 240), 6}, {Sized(320, 240, 25, AV_PIX_FMT_YUV422P), 6}},
                   false,
                   2},
        RetireCase{"Mpeg2PixelFormatChange",
                   Kind::MPEG2,
                   {{Sized(320, 240), 6}, {Sized(320, 240, 25, AV_PIX_FMT_YUV422P), 6}},
                   false,
                   2}),
    [](auto const& param) { return std::string(param.param.name); });

// The plug-in's own MPEG-2 decoder gets every picture back across the size
// changes: each retired sequence ends with its end code.
TEST(FfmpegMpeg2VideoEncoder, ThePluginsDecoderGetsEveryPictureAcrossSizeChanges) {
  // Has to run before the factory is asked for the decoder by name further down.
  InitializePlugin();
  std::vector<Oru::Picture> pictures;
  int64_t next = 0;
  // Four pictures per size, 3600 ticks apart, so the three runs start at 0, 14400 and 28800 and
  // the times rise across both changes.
  for (Source_t const& source : {Sized(720, 576), Sized(1920, 1080), Sized(720, 576)}) {
    for (auto const& picture : EncoderTest::MakePictures(source, 4, next, 3600)) {
      pictures.push_back(picture);
    }
    next += 4 * 3600;
  }
  UnitCollector units;
  Encoder encoder(Kind::MPEG2);
  encoder->Subscribe(units.Functor());
  encoder->Configure(MakeConfig(2, 4000000, 4000000));
  for (auto const& picture : pictures) {
    encoder->PutPicture(picture);
  }
  ASSERT_TRUE(encoder->Drain());

  // Declared before the decoder so that it outlives it, as with the unit collector and the
  // encoder.
  VideoTest::PictureCollector decoded;
  std::unique_ptr<Oru::Mpeg2VideoDecoder> decoder =
      Oru::PluginFactory<Oru::Mpeg2VideoDecoder>::Instance().Create("ffmpeg");
  ASSERT_TRUE(decoder);
  decoder->Subscribe(decoded.Functor());
  for (auto const& unit : units.Units()) {
    decoder->PutAu(unit);
  }
  ASSERT_TRUE(decoder->Drain());
  std::vector<Oru::Picture> const out = decoded.Pictures();
  ASSERT_EQ(out.size(), pictures.size());
  // Pictures must come back in the order they were put. The width tells which of the sequences a
  // picture belongs to, so a picture lost at a change would shift all later pairs.
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].GetWidth(), pictures[i].GetWidth()) << i;
    EXPECT_EQ(out[i].GetPts(), pictures[i].GetPts()) << i;
  }
}

// ---- Timestamps ----

constexpr int64_t NO_PTS = INT64_MIN;

struct TimeCase {
  char const* name;
  Kind kind;
  std::vector<int64_t> in;  // picture times (NO_PTS: none)
  std::vector<int64_t> out; // unit times, in presentation order
  size_t staleLines;        // "does not advance" lines
};

class TimestampTest : public ::testing::TestWithParam<TimeCase> {};

// Replaces the generated times with those of the case and checks the result twice, on the units
// themselves and after decoding. A single open shows that an odd time does not make the encoder
// start over.
TEST_P(TimestampTest, UnitTimesFollowThePicturesAndNoTimeGoesBack) {
  TimeCase const& c = GetParam();
  std::vector<Oru::Picture> pictures = EncoderTest::MakePictures(Small(), static_cast<int>(c.in.size()));
  for (size_t i = 0; i < c.in.size(); ++i) {
    // A default Pcr is the invalid time, which is how a picture without a timestamp reaches the
    // encoder.
    pictures[i].SetPts(c.in[i] == NO_PTS ? Oru::Pcr() : Oru::Pcr(c.in[i], 0));
  }
  Tz::CLogCapture capture;
  UnitCollector units;
  Encoder encoder(c.kind);
  encoder->Subscribe(units.Functor());
  encoder->Configure(MakeConfig(2));
  for (auto const& picture : pictures) {
    encoder->PutPicture(picture);
  }
  ASSERT_TRUE(encoder->Drain());
  EXPECT_EQ(encoder.Opens(), 1u); // the encoder is never torn down
  std::vector<int64_t> times;
  for (auto const& unit : units.Units()) {
    ASSERT_TRUE(unit.GetPts().IsValid());
    times.push_back(unit.GetPts().GetBase());
  }
  std::sort(times.begin(), times.end());
  EXPECT_EQ(times, c.out);
  // Has to match the encoder's log text word for word; a reworded message would make the count
  // zero.
  std::string const stale = std::string(ClassName(c.kind)) + ":: Dropping pictures whose time does not advance";
  // Counts lines, not pictures: consecutive drops share one line, and the next accepted picture
  // ends the run.
  EXPECT_EQ(capture.Count(stale), c.staleLines);
  EXPECT_EQ(EncoderTest::OwnLines(capture).size(), c.staleLines); // no send error either
  EXPECT_EQ(Times(EncoderTest::DecodeUnits(CodecId(c.kind), units.Units())), c.out);
}

// In the long MPEG-2 case 3600 and 1800 follow an accepted 3600 and form one run, and the second
// 7200 forms another: three pictures dropped, two lines. A missing time is the previous one plus a
// frame, so after 3600 come 7200 and 10800. With no earlier time at all the count starts at 0,
// giving 0 and 3600 before the given 7200.
INSTANTIATE_TEST_SUITE_P(
    Sequences, TimestampTest,
    ::testing::Values(TimeCase{"AvcTimesKept", Kind::AVC, {3600, 7200, 10800, 14400}, {3600, 7200, 10800, 14400}, 0},
                      TimeCase{
                          "Mpeg2TimesKept", Kind::MPEG2, {3600, 7200, 10800, 14400}, {3600, 7200, 10800, 14400}, 0},
                      TimeCase{"AvcMissingTimesFollowByOneFrame",
                               Kind::AVC,
                               {0, 3600, NO_PTS, NO_PTS, 14400},
                               {0, 3600, 7200, 10800, 14400},
                               0},
                      TimeCase{"Mpeg2MissingTimesFollowByOneFrame",
                               Kind::MPEG2,
                               {0, 3600, NO_PTS, NO_PTS, 14400},
                               {0, 3600, 7200, 10800, 14400},
                               0},
                      TimeCase{"Mpeg2FirstTimeMissing", Kind::MPEG2, {NO_PTS, NO_PTS, 7200}, {0, 3600, 7200}, 0},
                      TimeCase{"Mpeg2RepeatedAndEarlierTimesDropped",
                               Kind::MPEG2,
                               {0, 3600, 3600, 1800, 7200, 7200, 10800},
                               {0, 3600, 7200, 10800},
                               2},
                      TimeCase{"AvcRepeatedTimeDropped", Kind::AVC, {0, 3600, 3600, 1000, 7200}, {0, 3600, 7200}, 1}),
    [](auto const& param) { return std::string(param.param.name); });

// ---- Open failures ----

struct OpenFailureCase {
  char const* name;
  Kind kind;
  Config config;
  // These come first, so the encoder meets the failure before it has ever been open.
  Source_t failing; // pictures the encoder cannot open for
  Source_t working; // pictures it can
};

// A rate of 0 leaves the encoder without a usable time base. The test passes the step between
// pictures explicitly, since it could not be derived from this rate.
Source_t WithoutRate() {
  Source_t source = Small();
  source.rateNum = 0;
  return source;
}

class OpenFailureTest : public ::testing::TestWithParam<OpenFailureCase> {};

// Four pictures that cannot be opened for are followed by four that can, with no Configure in
// between. The recovery must therefore come from the next picture alone, and the failing pictures
// are lost without holding up the rest.
TEST_P(OpenFailureTest, AFailedOpenIsLoggedOnceAndTheNextPictureTriesAgain) {
  OpenFailureCase const& c = GetParam();
  Tz::CLogCapture capture;
  UnitCollector units;
  Encoder encoder(c.kind);
  encoder->Subscribe(units.Functor());
  encoder->Configure(c.config);
  std::vector<Oru::Picture> const failing = EncoderTest::MakePictures(c.failing, 4, 0, 3600);
  // Starts at 4 * 3600 = 14400, directly after the failing pictures, so the times rise through the
  // whole test.
  std::vector<Oru::Picture> const working = EncoderTest::MakePictures(c.working, 4, 4 * 3600, 3600);
  for (auto const& picture : failing) {
    encoder->PutPicture(picture);
  }
  for (auto const& picture : working) {
    encoder->PutPicture(picture);
  }
  ASSERT_TRUE(encoder->Drain());
  // One line for four failed pictures: the failure is not repeated for each of them.
  EXPECT_EQ(EncoderTest::OwnLines(capture),
            std::vector<std::string>{std::string(ClassName(c.kind)) + ":: Could not open codec"});
  EXPECT_EQ(encoder.Opens(), 1u);
  EXPECT_EQ(Times(EncoderTest::DecodeUnits(CodecId(c.kind), units.Units())), Times(working));
}

// The last case fails on content, not on a missing rate: the MPEG-2 main profile allows only
// 4:2:0, so 4:2:2 pictures are refused, while the same configuration opens for the small source.
INSTANTIATE_TEST_SUITE_P(
    Causes, OpenFailureTest,
    ::testing::Values(OpenFailureCase{"AvcPictureWithoutRate", Kind::AVC, MakeConfig(2), WithoutRate(), Small()},
                      OpenFailureCase{"Mpeg2PictureWithoutRate", Kind::MPEG2, MakeConfig(2), WithoutRate(), Small()},
                      OpenFailureCase{
                          "Mpeg2MainProfileWith422", Kind::MPEG2,
                          ProfileConfig(Oru::VideoCodecInfo_t::PROFILE_MPEG2_MAIN, Oru::VideoCodecInfo_t::LEVEL_NONE),
                          Sized(320, 240, 25, AV_PIX_FMT_YUV422P), Small()}),
    [](auto const& param) { return std::string(param.param.name); });

// ---- Delay ----

TEST(FfmpegVideoEncoder, TheDelayOfTheThreadsIsPublishedForEachNewRate) {
  for (Kind kind : {Kind::AVC, Kind::MPEG2}) {
    SCOPED_TRACE(ClassName(kind));
    VideoTest::DelayRecorder delays;
    Encoder encoder(kind);
    encoder->SubscribeDelay(delays.Functor());
    encoder->Configure(MakeConfig(2));
    for (auto const& picture : EncoderTest::MakePictures(Small(50), 3, 0, 1800)) {
      encoder->PutPicture(picture);
    }
    ASSERT_TRUE(encoder->Drain());
    // A drained encoder ignores pictures until it is started again; without this call the next two
    // batches would be thrown away and the second delay would never appear.
    encoder->Start();
    for (auto const& picture : EncoderTest::MakePictures(Small(50), 3, 5400, 1800)) {
      encoder->PutPicture(picture); // the same rate: nothing new
    }
    // Begins at 10800, where the batch before ends: 5400 + 3 * 1800. Only the rate changes, which
    // brings the second announcement.
    for (auto const& picture : EncoderTest::MakePictures(Small(25), 3, 10800, 3600)) {
      encoder->PutPicture(picture);
    }
    ASSERT_TRUE(encoder->Drain());
    // Two threads at 50/1: 3600 ticks; at 25/1: 7200.
    EXPECT_EQ(delays.Bases(), (std::vector<int64_t>{3600, 7200}));
  }
}

// ---- Lifecycle ----

class LifecycleTest : public ::testing::TestWithParam<Kind> {};

// Nine pictures in three groups: the first is encoded, the second comes after the drain and is
// ignored, the third comes after Start and is encoded again. That makes 6 units from 2 opened
// encoders, and the ignored group logs nothing.
TEST_P(LifecycleTest, DrainTwiceAndPicturesIgnoredUntilStart) {
  Kind const kind = GetParam();
  Tz::CLogCapture capture;
  UnitCollector units;
  Encoder encoder(kind);
  encoder->Subscribe(units.Functor());
  encoder->Configure(MakeConfig(2));
  std::vector<Oru::Picture> const pictures = EncoderTest::MakePictures(Small(), 9);
  for (int i = 0; i < 3; ++i) {
    encoder->PutPicture(pictures[i]);
  }
  ASSERT_TRUE(encoder->Drain());
  EXPECT_EQ(units.Count(), 3u);
  auto const start = std::chrono::steady_clock::now();
  EXPECT_TRUE(encoder->Drain()); // nothing left: at once
  // A second drain has no worker output to wait for, so the generous limit only catches one that
  // hangs or runs into a timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  for (int i = 3; i < 6; ++i) {
    encoder->PutPicture(pictures[i]); // ignored: drained and not started
  }
  ASSERT_TRUE(encoder->Drain());
  EXPECT_EQ(units.Count(), 3u);
  encoder->Start();
  for (int i = 6; i < 9; ++i) {
    encoder->PutPicture(pictures[i]);
  }
  ASSERT_TRUE(encoder->Drain());
  EXPECT_EQ(units.Count(), 6u);
  EXPECT_EQ(encoder.Opens(), 2u);
  EXPECT_EQ(EncoderTest::OwnLines(capture), std::vector<std::string>{});
}

// No Configure and no picture, so there is no encoder to flush. Drain must still return true and
// must not open one just to close it.
TEST_P(LifecycleTest, DrainBeforeAnyPictureCompletesSilently) {
  Tz::CLogCapture capture;
  UnitCollector units;
  Encoder encoder(GetParam());
  encoder->Subscribe(units.Functor());
  EXPECT_TRUE(encoder->Drain());
  EXPECT_EQ(units.Count(), 0u);
  EXPECT_EQ(encoder.Opens(), 0u);
  EXPECT_EQ(EncoderTest::OwnLines(capture), std::vector<std::string>{});
}

// Two kinds of empty picture are put in the middle of the stream: one without any information and
// one with information but no pixel format. If either ended the stream, the three pictures after
// it would be ignored and their times would be missing at the end.
TEST_P(LifecycleTest, AnEmptyPictureIsIgnoredNotTakenForADrain) {
  Tz::CLogCapture capture;
  UnitCollector units;
  Encoder encoder(GetParam());
  encoder->Subscribe(units.Functor());
  encoder->Configure(MakeConfig(2));
  std::vector<Oru::Picture> const pictures = EncoderTest::MakePictures(Small(), 6);
  for (int i = 0; i < 3; ++i) {
    encoder->PutPicture(pictures[i]);
  }
  encoder->PutPicture(Oru::Picture());
  auto info = std::make_shared<Info>(); // pixel format none
  encoder->PutPicture(Oru::Picture(info, Oru::Pcr(0, 0), true));
  for (int i = 3; i < 6; ++i) {
    encoder->PutPicture(pictures[i]);
  }
  ASSERT_TRUE(encoder->Drain());
  EXPECT_EQ(encoder.Opens(), 1u);
  EXPECT_EQ(Times(EncoderTest::DecodeUnits(CodecId(GetParam()), units.Units())), Times(pictures));
  EXPECT_EQ(EncoderTest::OwnLines(capture), std::vector<std::string>{});
}

// Drain passes through the same queue as the pictures, so its marker must not be treated as a
// picture that collects captions. A packet still pending after the drain shows that it was left
// alone.
TEST_P(LifecycleTest, TheDrainMarkerTakesNoCaption) {
  Encoder encoder(GetParam());
  encoder->Configure(MakeConfig(2));
  std::vector<Oru::Picture> const pictures = EncoderTest::MakePictures(Small(), 2);
  for (auto const& picture : pictures) {
    encoder->PutPicture(picture);
  }
  // A frame and a half after the last picture: it waits for a later picture.
  encoder->ReceiveCc(MakeCcPacket(pictures.back().GetPts() + Oru::Pcr(5400, 0), FrameTriplets(1)));
  ASSERT_TRUE(encoder->Drain());
  EXPECT_EQ(encoder.PendingCc(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, LifecycleTest, ::testing::Values(Kind::AVC, Kind::MPEG2),
                         [](auto const& param) { return std::string(param.param == Kind::AVC ? "Avc" : "Mpeg2"); });

// The MPEG-2 encoder emits the unit of a picture when it gets the next one,
// so a gate in the subscriber holds the worker, after two pictures, with a
// known number of pictures queued.
TEST(FfmpegMpeg2VideoEncoder, WithoutBlockingThe151stQueuedPictureIsDroppedWithALine) {
  Tz::CLogCapture capture;
  UnitCollector units;
  VideoTest::Gate gate;
  Encoder encoder(Kind::MPEG2);
  // Subscribed before the collector, so the worker stops here before the first unit is counted.
  encoder->Subscribe(gate.Functor<Oru::VideoAccessUnit const&>());
  encoder->Subscribe(units.Functor());
  encoder->Configure(MakeConfig(1));
  // With blocking off, a full queue makes PutPicture drop the picture and return, instead of
  // waiting for a free slot.
  encoder->AllowInputBlocking(false);
  std::vector<Oru::Picture> const pictures = EncoderTest::MakePictures(Small(), 1);
  // All the pictures share the content of one generated picture and differ only in time, 3600
  // ticks apart, so they count as advancing.
  auto picture = [&](int i) {
    Oru::Picture copy(pictures[0], false, false);
    copy.SetPts(Oru::Pcr(int64_t{3600} * i, 0));
    return copy;
  };
  encoder->PutPicture(picture(0));
  encoder->PutPicture(picture(1));
  // From here on the worker has taken both pictures and is held while delivering the first unit,
  // so the queue is empty and stays untouched.
  ASSERT_TRUE(gate.WaitEntered());
  // Pictures 2 to 151 are 150 pictures and fill the queue exactly, still without a log line.
  // Picture 152 is then the first that finds no room.
  for (int i = 2; i < 152; ++i) {
    encoder->PutPicture(picture(i));
  }
  EXPECT_EQ(EncoderTest::OwnLines(capture), std::vector<std::string>{});
  encoder->PutPicture(picture(152));
  std::vector<std::string> const lines = EncoderTest::OwnLines(capture);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(EncoderTest::IsDropLine(lines[0], "FfmpegMpeg2VideoEncoder")) << lines[0];
  // Has to come before Drain, which waits for the worker that the gate is holding. The expected
  // count is the 2 pictures taken plus the 150 queued.
  gate.Open();
  ASSERT_TRUE(encoder->Drain());
  EXPECT_EQ(units.Count(), 152u);
}

TEST(FfmpegMpeg2VideoEncoder, WithBlockingAFullQueueMakesTheHostWait) {
  UnitCollector units;
  VideoTest::Gate gate;
  Encoder encoder(Kind::MPEG2);
  encoder->Subscribe(gate.Functor<Oru::VideoAccessUnit const&>());
  encoder->Subscribe(units.Functor());
  encoder->Configure(MakeConfig(1));
  std::vector<Oru::Picture> const pictures = EncoderTest::MakePictures(Small(), 1);
  std::atomic<int> put{0};
  // A thread of its own, because the last PutPicture is meant to block and only the test thread
  // can open the gate that frees it.
  std::thread host([&] {
    for (int i = 0; i <= 152; ++i) {
      Oru::Picture copy(pictures[0], false, false);
      copy.SetPts(Oru::Pcr(int64_t{3600} * i, 0));
      encoder->PutPicture(copy);
      ++put;
    }
  });
  ASSERT_TRUE(gate.WaitEntered());
  // Copying 150 pictures into the queue takes a while on a slow build.
  auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (put.load() < 152 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Gives the 153rd picture time to slip through: if PutPicture did not wait, the counter would
  // reach 153 in this pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(put.load(), 152); // two pictures taken, 150 queued, the next one waits
  gate.Open();
  // Joined before the drain, so that the waiting picture is in the queue first; pictures put after
  // a drain are ignored. All 153 units then show that waiting loses nothing.
  host.join();
  ASSERT_TRUE(encoder->Drain());
  EXPECT_EQ(units.Count(), 153u);
}

TEST(FfmpegVideoEncoder, AHostThatReusesItsPictureMemoryChangesNoQueuedPicture) {
  for (Kind kind : {Kind::AVC, Kind::MPEG2}) {
    SCOPED_TRACE(ClassName(kind));
    std::vector<Oru::Picture> const pictures = EncoderTest::MakePictures(Small(), 6);
    UnitCollector units;
    Encoder encoder(kind);
    encoder->Subscribe(units.Functor());
    encoder->Configure(MakeConfig(2, 2000000, 2000000));
    for (auto const& picture : pictures) {
      Oru::Picture host(picture, true, true); // the host's own buffer
      encoder->PutPicture(host);
      // Clears every channel as soon as PutPicture returns, while the picture may still be queued.
      // An encoder that kept a reference to the host's memory would encode zeros, and the
      // comparison with the untouched originals would fall below 30 dB.
      for (unsigned channel = 0; channel < Oru::Picture::MAX_CHANNELS; ++channel) {
        Tz::CSlice<unsigned char> const& bytes = host.GetChannel(static_cast<uint64_t>(channel));
        std::fill_n(bytes.GetData(), bytes.GetSize(), 0); // reused at once for the next picture
      }
    }
    ASSERT_TRUE(encoder->Drain());
    std::vector<DecodedFrame_t> const decoded = EncoderTest::DecodeUnits(CodecId(kind), units.Units());
    ASSERT_EQ(decoded.size(), pictures.size());
    for (size_t i = 0; i < decoded.size(); ++i) {
      EXPECT_GT(EncoderTest::PlanePsnr(decoded[i].frame.get(), pictures[i], 0), 30.0) << i;
    }
  }
}

TEST(FfmpegVideoEncoder, TeardownWithPicturesQueuedNeitherHangsNorLeaks) {
  for (Kind kind : {Kind::AVC, Kind::MPEG2}) {
    SCOPED_TRACE(ClassName(kind));
    VideoTest::Gate gate;
    // Held by pointer so that the destruction can be started and timed at a chosen moment.
    auto encoder = std::make_unique<Encoder>(kind);
    (*encoder)->Subscribe(gate.Functor<Oru::VideoAccessUnit const&>());
    (*encoder)->Configure(MakeConfig(1));
    (*encoder)->AllowInputBlocking(false);
    std::vector<Oru::Picture> const pictures = EncoderTest::MakePictures(Small(), 1);
    // How many pictures it takes until the first unit comes out depends on the codec, so pictures
    // are put until the worker reaches the gate. The zero wait only polls.
    for (int i = 0; i < 200 && !gate.WaitEntered(0); ++i) {
      Oru::Picture copy(pictures[0], false, false);
      copy.SetPts(Oru::Pcr(int64_t{3600} * i, 0));
      (*encoder)->PutPicture(copy);
    }
    ASSERT_TRUE(gate.WaitEntered());
    // Numbering goes on at 200, beyond any index the first loop can have used, so none of these
    // times goes back and the pictures really reach the queue.
    for (int i = 200; i < 400; ++i) {
      Oru::Picture copy(pictures[0], false, false);
      copy.SetPts(Oru::Pcr(int64_t{3600} * i, 0));
      (*encoder)->PutPicture(copy); // fills the queue; the rest are dropped
    }
    auto const start = std::chrono::steady_clock::now();
    // The gate is never opened in this test, so the destructor has to finish with a held worker
    // and a full queue.
    encoder.reset(); // the worker is parked in the subscriber
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

TEST(FfmpegVideoEncoder, ASubscriberMayDestroyTheEncoderFromItsCallback) {
  for (Kind kind : {Kind::AVC, Kind::MPEG2}) {
    SCOPED_TRACE(ClassName(kind));
    auto encoder = std::make_unique<Encoder>(kind);
    VideoTest::Gate gate;
    std::atomic<bool> destroying{false};
    std::atomic<bool> destroyed{false};
    std::atomic<int> calls{0};
    (*encoder)->Subscribe(gate.Functor<Oru::VideoAccessUnit const&>());
    (*encoder)->Subscribe(
        Tz::CFunctor<void(Oru::VideoAccessUnit const&)>::FromCallable([&](Oru::VideoAccessUnit const& unit) {
          ++calls;
          // Only the first call destroys the encoder. A second delivery would skip this block but
          // still be counted, which is what the final check looks for.
          if (!destroying.exchange(true)) {
            // The copy is made first because the reference belongs to the delivery in progress and
            // cannot be relied on once the encoder is gone.
            Oru::VideoAccessUnit const kept = unit;
            encoder.reset();               // on the worker, in the middle of its delivery, pictures still queued
            EXPECT_GT(kept.GetSize(), 0u); // the unit's bytes outlive the encoder
            destroyed = true;
          }
        }));
    (*encoder)->Configure(MakeConfig(1));
    // The gate holds the worker in its first delivery while the host queues
    // the rest; the host does not touch the encoder once the gate opens.
    for (auto const& picture : EncoderTest::MakePictures(Small(), 100)) {
      (*encoder)->PutPicture(picture);
    }
    ASSERT_TRUE(gate.WaitEntered());
    gate.Open();
    ASSERT_TRUE(VideoTest::WaitFor([&] { return destroyed.load(); }));
    // Leaves time for a delivery that should not happen: with pictures still queued, a worker that
    // carried on would raise the count above one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(calls.load(), 1);
  }
}

TEST(FfmpegVideoEncoder, TwoHostsDrainingAtOnceEachWaitForTheirOwnPictures) {
  UnitCollector units;
  VideoTest::Gate gate;
  Encoder encoder(Kind::MPEG2);
  encoder->Subscribe(gate.Functor<Oru::VideoAccessUnit const&>());
  encoder->Subscribe(units.Functor());
  encoder->Configure(MakeConfig(1));
  for (auto const& picture : EncoderTest::MakePictures(Small(), 5)) {
    encoder->PutPicture(picture);
  }
  ASSERT_TRUE(gate.WaitEntered());
  // Zero means that Drain has not returned yet. The threads store the unit count plus one, so a
  // drain that returned before any unit was delivered would show as 1 and not pass for one still
  // waiting.
  std::atomic<size_t> seenByFirst{0};
  std::atomic<size_t> seenBySecond{0};
  std::thread first([&] {
    EXPECT_TRUE(encoder->Drain());
    seenByFirst = units.Count() + 1;
  });
  std::thread second([&] {
    EXPECT_TRUE(encoder->Drain());
    seenBySecond = units.Count() + 1;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(seenByFirst.load(), 0u); // both still wait: the worker is held
  EXPECT_EQ(seenBySecond.load(), 0u);
  gate.Open();
  first.join();
  second.join();
  // Five pictures give five units, plus the offset of one.
  EXPECT_EQ(seenByFirst.load(), 6u); // every picture delivered when each returned
  EXPECT_EQ(seenBySecond.load(), 6u);
}

TEST(FfmpegVideoEncoder, AProducerCancelledWhileItWaitsForASlotLogsNothing) {
  Tz::CLogCapture capture;
  VideoTest::Gate gate;
  Encoder encoder(Kind::MPEG2);
  encoder->Subscribe(gate.Functor<Oru::VideoAccessUnit const&>());
  encoder->Configure(MakeConfig(1));
  std::vector<Oru::Picture> const pictures = EncoderTest::MakePictures(Small(), 1);
  int next = 0;
  // Counts up next by itself and is called from the test thread first and from the producer later.
  // The test thread makes its last call before the producer runs, so the plain int is never used
  // by both at once.
  auto put = [&] {
    Oru::Picture copy(pictures[0], false, false);
    copy.SetPts(Oru::Pcr(int64_t{3600} * next++, 0));
    encoder->PutPicture(copy);
  };
  put();
  put();
  ASSERT_TRUE(gate.WaitEntered());
  // Two pictures are with the held worker and these 150 fill the queue, so the producer's single
  // put finds no slot. Blocking is on by default here.
  for (int i = 0; i < 150; ++i) {
    put();
  }
  std::atomic<bool> inside{false};
  std::atomic<bool> returned{false};
  auto body = Tz::CFunctor<bool()>::FromCallable([&] {
    inside = true;
    put(); // the queue is full: waits until its thread is cancelled
    returned = true;
    return false;
  });
  auto producer =
      std::make_unique<Tz::CThread>(body, "ORU-TestProducer", Tz::CThread::GetPriority(), Tz::CThread::GetPolicy());
  producer->Run();
  ASSERT_TRUE(VideoTest::WaitFor([&] { return inside.load(); }));
  // The flag is set just before the call to put, so this pause lets the producer get into the wait
  // for a slot before it is cancelled.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  producer->Cancel();
  // Read directly after Cancel, so Cancel must not return before the body has finished. The
  // abandoned picture must not be logged as dropped either, since the producer gave up and the
  // queue did not refuse it.
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(EncoderTest::OwnLines(capture), std::vector<std::string>{});
  gate.Open();
  EXPECT_TRUE(encoder->Drain());
}

TEST(FfmpegVideoEncoder, TheFactoryGivesBothEncodersUnderFfmpeg) {
  InitializePlugin();
  std::unique_ptr<Oru::AvcEncoder> avc = Oru::PluginFactory<Oru::AvcEncoder>::Instance().Create("ffmpeg");
  std::unique_ptr<Oru::Mpeg2VideoEncoder> mpeg2 =
      Oru::PluginFactory<Oru::Mpeg2VideoEncoder>::Instance().Create("ffmpeg");
  // Each interface has its own factory, and both use the same key. The cast proves which class was
  // created; a null pointer from the factory would fail the check as well.
  EXPECT_NE(dynamic_cast<FfmpegAvcEncoder*>(avc.get()), nullptr);
  EXPECT_NE(dynamic_cast<FfmpegMpeg2VideoEncoder*>(mpeg2.get()), nullptr);
}

} // namespace
