// Timestamps and codec settings between the framework and FFmpeg. Layouts and
// profiles are named by FFmpeg's own strings, so a wrong mask or number in the
// conversion tables shows up as a wrong name.

#include <string>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "Tz/MyPrintf.h"
#include "common/FfmpegConvert.h"
#include "common/FfmpegPtr.h"

namespace {

using AudioInfo = Oru::AudioCodecInfo_t;
using VideoInfo = Oru::VideoCodecInfo_t;

// Turns a channel mask into FFmpeg's layout name, so a failed comparison prints something like
// "5.1(side)" instead of a bare number. A mask FFmpeg rejects, zero among them, gives "invalid
// mask", which matches no expected name and therefore fails the comparing test.
std::string DescribeMask(uint64_t mask) {
  AVChannelLayout layout{};
  if (av_channel_layout_from_mask(&layout, mask) < 0) {
    return "invalid mask";
  }
  char name[64] = {};
  av_channel_layout_describe(&layout, name, sizeof(name));
  av_channel_layout_uninit(&layout);
  return name;
}

// Owns one AVCodecParameters for the length of a scope, so an ASSERT that leaves the test early
// still frees it along with its channel layout. Copying is deleted because two owners would free
// the same pointer twice. A fresh object has no codec, no channels and zero bits per coded sample,
// and some tests below rely on those defaults.
struct Parameters {
  Parameters() : value(avcodec_parameters_alloc()) {}
  ~Parameters() { avcodec_parameters_free(&value); }
  Parameters(Parameters const&) = delete;
  Parameters& operator=(Parameters const&) = delete;
  AVCodecParameters* value;
};

TEST(ConvertPts, InvalidTimesAndMissingTimesMapToEachOtherInEveryForm) {
  EXPECT_EQ(ConvertPtsToAvPts(Oru::Pcr()), AV_NOPTS_VALUE);
  EXPECT_FALSE(ConvertAvPtsToPts(AV_NOPTS_VALUE).IsValid());
  // AV_NOPTS_VALUE is itself an int64_t, the smallest one, so it has to be recognised before any
  // rescaling. Multiplied as an ordinary count it would no longer be recognisable as a missing
  // time.
  EXPECT_FALSE(ConvertAvPtsToPts(AV_NOPTS_VALUE, AVRational{1, 1000}).IsValid());
  EXPECT_FALSE(ConvertAvPtsToPts(AV_NOPTS_VALUE, AVRational{1, 90000}).IsValid());
}

TEST(ConvertPts, TheBaseCrossesAndTheExtensionIsDropped) {
  EXPECT_EQ(ConvertPtsToAvPts(Oru::Pcr(90000, 150)), 90000);
  // 299 is the largest extension, one tick short of a full base unit. Expecting 0 pins down
  // truncation: rounding to the nearest base unit would give 1.
  EXPECT_EQ(ConvertPtsToAvPts(Oru::Pcr(0, 299)), 0);

  Oru::Pcr const second = ConvertAvPtsToPts(90000);
  ASSERT_TRUE(second.IsValid());
  EXPECT_EQ(second.GetBase(), 90000);
  EXPECT_EQ(second.GetExtension(), 0);
  EXPECT_EQ(ConvertAvPtsToPts(0), Oru::Pcr(0, 0)); // zero is a valid time
}

// Counts the 27 MHz clock cannot hold overflowed (undefined behaviour); they
// are invalid times now, in both forms and through a demuxed packet.
TEST(ConvertPts, CountsBeyondTheClocksRangeGiveInvalidTimes) {
  // The clock value is base * 300 + extension in a signed 64-bit integer, so the largest usable
  // base is INT64_MAX / 300 = 30744573456182586.
  constexpr int64_t max = INT64_MAX;
  struct Case {
    char const* what;
    Oru::Pcr pts;
  };
  for (Case const& c : {
           // Each case fails at a different point. INT64_MIN + 1 is one above the missing-time
           // marker, so only a lower range check catches it. One base past the limit gives
           // 9223372036854776100 ticks, 293 more than INT64_MAX. 4e14 ms times 27000 is 1.08e19,
           // also above about 9.22e18. The 1/0 time base must be turned away before anything
           // divides by it.
           Case{"largest count", ConvertAvPtsToPts(max)},
           Case{"smallest count above the missing time", ConvertAvPtsToPts(INT64_MIN + 1)},
           Case{"first base past the range", ConvertAvPtsToPts(max / 300 + 1)},
           Case{"milliseconds past the range", ConvertAvPtsToPts(400000000000000, AVRational{1, 1000})},
           Case{"largest count in milliseconds", ConvertAvPtsToPts(max, AVRational{1, 1000})},
           Case{"no time base", ConvertAvPtsToPts(1000, AVRational{1, 0})},
       }) {
    EXPECT_FALSE(c.pts.IsValid()) << c.what;
  }
  // Guards against a limit that is too strict: this base gives 9223372036854775800 ticks, 7 below
  // INT64_MAX, and must survive unchanged.
  EXPECT_EQ(ConvertAvPtsToPts(max / 300).GetBase(), max / 300); // the largest that fits

  Ffmpeg::FormatContextPtr context(avformat_alloc_context());
  // The new stream gets index 0, which is also the stream_index of a fresh packet. Without a
  // matching stream the unit would come back empty with an invalid pts, and the check below would
  // pass for the wrong reason.
  AVStream* stream = avformat_new_stream(context.get(), nullptr);
  stream->time_base = {1, 1000};
  // MP2 payloads get no delimiter or header in front, so the packet can stay without data and only
  // its times matter here.
  stream->codecpar->codec_id = AV_CODEC_ID_MP2;
  Ffmpeg::PacketPtr packet = Ffmpeg::MakePacket();
  packet->pts = 400000000000000; // 4e14 ms: above 2^63 / 300 in 90 kHz units
  packet->dts = max;
  Oru::AccessUnit const unit = ConvertAvPacketToAu(context.get(), packet.get());
  EXPECT_FALSE(unit.GetPts().IsValid());
  EXPECT_FALSE(unit.GetDts().IsValid());
}

TEST(ConvertPts, TheTimeBaseFormKeepsTheFullClockPrecision) {
  struct Case {
    int64_t count;
    AVRational timeBase;
    // Expected time in 27 MHz ticks: count * num * 27000000 / den. For the NTSC frame that is 1001
    // * 27000000 / 30000 = 900900, and for the coarse base 5 * 2 * 27000000 = 270000000.
    int64_t ticks;
  };
  // The 1/27000000 case is the one that rules out a detour through 90 kHz, where a single tick
  // would round to 0. The negative case shows that a time before the origin is valid and must not
  // be mistaken for a missing one.
  for (Case const& c : {
           Case{1, {1, 1000}, 27000},      // 1 ms
           Case{1, {1, 90000}, 300},       // one base unit
           Case{1, {1, 27000000}, 1},      // below the base: only the extension
           Case{1001, {1, 30000}, 900900}, // one NTSC frame
           Case{-3, {1, 1000}, -81000},    // before the origin
           Case{5, {2, 1}, 270000000},     // a coarse time base
       }) {
    Oru::Pcr const pcr = ConvertAvPtsToPts(c.count, c.timeBase);
    ASSERT_TRUE(pcr.IsValid());
    EXPECT_EQ(pcr.GetValue(), c.ticks) << c.count << " in " << c.timeBase.num << "/" << c.timeBase.den;
  }
}

TEST(GetAudioCodecChannelConfig, NamedLayoutsByMaskOthersByChannelCount) {
  struct Case {
    char const* layout; // FFmpeg's name, or a channel count for an unspecified order
    // Read only when layout is null; the named cases leave it at 0 and take their channel count
    // from the name.
    int channels;
    AudioInfo::ChannelConfig_e expected;
  };
  // The mask decides first, so the same number of channels can give different results: "5.1" is
  // CHANNEL_CONFIG_5_1, while six channels of unspecified order are CHANNEL_CONFIG_6_OR_7. By
  // count alone, 1 gives mono, 3 gives stereo, 4 and 5 give 2_2, 6 and 7 share one value, and 8
  // upwards share another. A low-frequency channel does not change the result for "2.1", "3.1" and
  // "4.1".
  for (Case const& c : {
           Case{"mono", 0, AudioInfo::CHANNEL_CONFIG_MONO},
           Case{"stereo", 0, AudioInfo::CHANNEL_CONFIG_STEREO},
           Case{"2.1", 0, AudioInfo::CHANNEL_CONFIG_STEREO},
           Case{"3.0", 0, AudioInfo::CHANNEL_CONFIG_3_0},
           Case{"3.1", 0, AudioInfo::CHANNEL_CONFIG_3_0},
           Case{"3.0(back)", 0, AudioInfo::CHANNEL_CONFIG_2_1},
           Case{"4.0", 0, AudioInfo::CHANNEL_CONFIG_3_1},
           Case{"4.1", 0, AudioInfo::CHANNEL_CONFIG_3_1},
           Case{"quad", 0, AudioInfo::CHANNEL_CONFIG_2_2},
           Case{"quad(side)", 0, AudioInfo::CHANNEL_CONFIG_2_2},
           Case{"5.1", 0, AudioInfo::CHANNEL_CONFIG_5_1},
           Case{"5.1(side)", 0, AudioInfo::CHANNEL_CONFIG_5_1},
           Case{"7.1", 0, AudioInfo::CHANNEL_CONFIG_7_1},
           // Other masks and unspecified orders go by the count.
           Case{"downmix", 0, AudioInfo::CHANNEL_CONFIG_STEREO}, // two channels, an unlisted mask
           Case{"5.0(side)", 0, AudioInfo::CHANNEL_CONFIG_2_2},
           Case{"6.1", 0, AudioInfo::CHANNEL_CONFIG_6_OR_7},
           Case{"7.1(wide)", 0, AudioInfo::CHANNEL_CONFIG_8_OR_MORE},
           Case{nullptr, 1, AudioInfo::CHANNEL_CONFIG_MONO},
           Case{nullptr, 3, AudioInfo::CHANNEL_CONFIG_STEREO},
           Case{nullptr, 4, AudioInfo::CHANNEL_CONFIG_2_2},
           Case{nullptr, 6, AudioInfo::CHANNEL_CONFIG_6_OR_7},
           Case{nullptr, 7, AudioInfo::CHANNEL_CONFIG_6_OR_7},
           Case{nullptr, 8, AudioInfo::CHANNEL_CONFIG_8_OR_MORE},
           Case{nullptr, 16, AudioInfo::CHANNEL_CONFIG_8_OR_MORE},
       }) {
    Parameters parameters;
    if (c.layout != nullptr) {
      ASSERT_EQ(av_channel_layout_from_string(&parameters.value->ch_layout, c.layout), 0) << c.layout;
    } else {
      // Resets the layout before its fields are set by hand, so no mask or other state is left
      // beside the unspecified order.
      av_channel_layout_uninit(&parameters.value->ch_layout);
      parameters.value->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
      parameters.value->ch_layout.nb_channels = c.channels;
    }
    EXPECT_EQ(GetAudioCodecChannelConfig(parameters.value), c.expected)
        << (c.layout != nullptr ? c.layout : "unspecified") << " " << c.channels;
  }
  Parameters empty; // no layout at all: counted as one channel
  EXPECT_EQ(GetAudioCodecChannelConfig(empty.value), AudioInfo::CHANNEL_CONFIG_MONO);
}

TEST(GetAudioCodecBitsPerSample, KnownDepthsGiveTheirCodeOthersAreLoggedAsZero) {
  struct Case {
    int bits;
    AudioInfo::BitsPerSample_e expected;
  };
  for (Case const& c : {Case{16, AudioInfo::BITS_PER_SAMPLE_16}, Case{20, AudioInfo::BITS_PER_SAMPLE_20},
                        Case{24, AudioInfo::BITS_PER_SAMPLE_24}, Case{32, AudioInfo::BITS_PER_SAMPLE_32}}) {
    // A new capture for each depth keeps the log lines of one case from being counted in the next.
    Tz::CLogCapture capture;
    Parameters parameters;
    parameters.value->bits_per_coded_sample = c.bits;
    EXPECT_EQ(GetAudioCodecBitsPerSample(parameters.value), c.expected) << c.bits;
    EXPECT_TRUE(capture.Lines().empty()) << c.bits;
  }
  // 0 is what a stream with no stated depth carries, so it takes the same path as an unsupported
  // depth: the unknown code and exactly one log line naming the value.
  for (int bits : {8, 0}) {
    Tz::CLogCapture capture;
    Parameters parameters;
    parameters.value->bits_per_coded_sample = bits;
    EXPECT_EQ(GetAudioCodecBitsPerSample(parameters.value), AudioInfo::BITS_PER_SAMPLE_UNKNOWN);
    EXPECT_EQ(capture.Count("Unsupported bits_per_coded_sample " + std::to_string(bits) + " for audio stream"), 1u);
  }
}

TEST(TranslateProfileToFfmpeg, AacProfilesByFfmpegName) {
  struct Case {
    Oru::AudioEncoder::Profile_e profile;
    char const* name;
  };
  for (Case const& c :
       {Case{Oru::AudioEncoder::PROFILE_AAC_MAIN, "Main"}, Case{Oru::AudioEncoder::PROFILE_AAC_LC, "LC"},
        Case{Oru::AudioEncoder::PROFILE_HE_AAC, "HE-AAC"}, Case{Oru::AudioEncoder::PROFILE_HE_AAC_V2, "HE-AACv2"}}) {
    // The number is translated back to a name by FFmpeg itself, so the test does not repeat the
    // constants of the conversion table.
    char const* name = avcodec_profile_name(AV_CODEC_ID_AAC, TranslateProfileToFfmpeg(c.profile));
    ASSERT_NE(name, nullptr) << c.profile;
    EXPECT_STREQ(name, c.name);
  }
  // One value is above the four profiles tested and one is negative, so a lookup that checks only
  // its upper limit would fail here.
  EXPECT_EQ(TranslateProfileToFfmpeg(static_cast<Oru::AudioEncoder::Profile_e>(4)), AV_PROFILE_UNKNOWN);
  EXPECT_EQ(TranslateProfileToFfmpeg(static_cast<Oru::AudioEncoder::Profile_e>(-1)), AV_PROFILE_UNKNOWN);
}

TEST(TranslateChannelLayout, EncoderMaskAndDecodedChannelCountPerConfiguration) {
  struct Case {
    int config;
    char const* layout; // FFmpeg's name of the mask the encoder uses
    unsigned channels;  // channels of the sound the configuration decodes to
  };
  // Configurations 5 and 7 are where the two functions must disagree: the encoder mask has two
  // channels, but the decoded sound has three and four. Configuration 8 has to be "5.1(side)",
  // because "5.1" names a different mask with back instead of side channels.
  for (Case const& c : {
           Case{2, "mono", 1},
           Case{3, "stereo", 2},
           Case{4, "3.0", 3},
           Case{5, "stereo", 3}, // 2/1: encoded as stereo, decoded to three channels
           Case{6, "4.0", 4},
           Case{7, "stereo", 4}, // 2/2
           Case{8, "5.1(side)", 6},
           Case{9, "stereo", 2},
           Case{10, "7.1", 8},
           Case{0, "stereo", 2}, // other values
           Case{12, "stereo", 2},
           Case{13, "stereo", 2},
       }) {
    auto const config = static_cast<AudioInfo::ChannelConfig_e>(c.config);
    EXPECT_EQ(DescribeMask(TranslateChannelLayoutToFfmpeg(config)), c.layout) << c.config;
    EXPECT_EQ(TranslateChannelLayoutToChannelCount(config), c.channels) << c.config;
  }
}

TEST(ConvertVideoProfileToAvProfile, EveryProfileByFfmpegName) {
  struct Case {
    int profile;
    // Profile numbers mean something only within a codec: "Main" is a different number in MPEG-2,
    // H.264 and HEVC. The conversion takes no codec, so the test supplies the one used to look up
    // the name.
    AVCodecID codec;
    char const* name; // null: FFmpeg has no such profile (-99)
  };
  // Profiles are written as plain integers, so renumbering the enum breaks this table as well. 23
  // and 24 both become "Rext", which means the conversion cannot be reversed for them. 0 and 29
  // lie just outside the listed range.
  for (Case const& c : {
           Case{1, AV_CODEC_ID_MPEG2VIDEO, "Simple"},
           Case{2, AV_CODEC_ID_MPEG2VIDEO, "Main"},
           Case{3, AV_CODEC_ID_MPEG2VIDEO, "4:2:2"},
           Case{4, AV_CODEC_ID_MPEG2VIDEO, "SNR Scalable"},
           Case{5, AV_CODEC_ID_MPEG2VIDEO, "Spatially Scalable"},
           Case{6, AV_CODEC_ID_MPEG2VIDEO, "High"},
           Case{7, AV_CODEC_ID_H264, "Baseline"},
           Case{8, AV_CODEC_ID_H264, "Constrained Baseline"},
           Case{9, AV_CODEC_ID_H264, "Main"},
           Case{10, AV_CODEC_ID_H264, "Extended"},
           Case{11, AV_CODEC_ID_H264, "High"},
           Case{12, AV_CODEC_ID_H264, "High 10"},
           Case{13, AV_CODEC_ID_H264, "High 4:2:2"},
           Case{14, AV_CODEC_ID_H264, "High 4:4:4"},
           Case{15, AV_CODEC_ID_HEVC, "Main"},
           Case{16, AV_CODEC_ID_HEVC, nullptr},
           Case{17, AV_CODEC_ID_HEVC, "Main 10"},
           Case{18, AV_CODEC_ID_HEVC, nullptr},
           Case{19, AV_CODEC_ID_HEVC, nullptr},
           Case{20, AV_CODEC_ID_HEVC, nullptr},
           Case{21, AV_CODEC_ID_HEVC, nullptr},
           Case{22, AV_CODEC_ID_HEVC, "Main Still Picture"},
           Case{23, AV_CODEC_ID_HEVC, "Rext"},
           Case{24, AV_CODEC_ID_HEVC, "Rext"},
           Case{25, AV_CODEC_ID_H264, "High 10 Intra"},
           Case{26, AV_CODEC_ID_H264, "High 4:2:2 Intra"},
           Case{27, AV_CODEC_ID_H264, "High 4:4:4 Intra"},
           Case{28, AV_CODEC_ID_HEVC, "Main"},
           Case{0, AV_CODEC_ID_H264, nullptr},
           Case{29, AV_CODEC_ID_H264, nullptr},
       }) {
    int const av = ConvertVideoProfileToAvProfile(static_cast<VideoInfo::Profile_e>(c.profile));
    // Profiles without an FFmpeg counterpart are compared with the constant, since there is no
    // name to look up for them.
    if (c.name == nullptr) {
      EXPECT_EQ(av, AV_PROFILE_UNKNOWN) << c.profile;
      continue;
    }
    char const* name = avcodec_profile_name(c.codec, av);
    ASSERT_NE(name, nullptr) << c.profile << " gave " << av;
    EXPECT_STREQ(name, c.name) << c.profile;
  }
}

TEST(ConvertVideoLevel, AvcAndHevcLevelNumbers) {
  // FFmpeg counts AVC levels as level_idc (ten times the level, 9 for 1b) and
  // HEVC levels as general_level_idc (thirty times the level).
  struct Case {
    int level;
    int avc;
    int hevc;
  };
  // Each level goes through both conversions, and -99 marks a level that one of them does not
  // have. Case 14 is level 3.1, giving 31 for AVC and 93 for HEVC. Case 12 is 2.2, which only AVC
  // has, and case 22 is 6, where only the HEVC conversion gives a number (180). The values 25 and
  // -1 check both ends of the range.
  for (Case const& c : {
           Case{0, -99, -99},  Case{1, -99, -99},  Case{2, -99, 0},    Case{3, -99, 1},    Case{4, -99, 1},
           Case{5, 10, 30},    Case{6, 9, -99},    Case{7, 11, -99},   Case{8, 12, -99},   Case{9, 13, -99},
           Case{10, 20, 60},   Case{11, 21, 63},   Case{12, 22, -99},  Case{13, 30, 90},   Case{14, 31, 93},
           Case{15, 32, -99},  Case{16, 40, 120},  Case{17, 41, 123},  Case{18, 42, -99},  Case{19, 50, 150},
           Case{20, 51, 153},  Case{21, 52, 156},  Case{22, -99, 180}, Case{23, -99, 183}, Case{24, -99, 186},
           Case{25, -99, -99}, Case{-1, -99, -99},
       }) {
    auto const level = static_cast<VideoInfo::Level_e>(c.level);
    EXPECT_EQ(ConvertVideoLevelToAvAvcLevel(level), c.avc) << c.level;
    EXPECT_EQ(ConvertVideoLevelToAvHevcLevel(level), c.hevc) << c.level;
  }
}

} // namespace
