/*
 * Describes a video stream as a plain value that can be copied and compared. One set of profile
 * numbers and one of level numbers serve all codecs, so either is read together with codec.
 */
#pragma once

#include <cstdint>

#include "Oru/PictureInfo.h"

namespace Oru {

// Description of a video stream as the framework carries it with its units.
struct VideoCodecInfo_t {
  enum Codec_e : int32_t {
    CODEC_MPEG2 = 0,
    CODEC_AVC = 1,
    CODEC_HEVC = 2,
    CODEC_OTHER = 3,
  };

  // These are the framework's own numbers, not the profile_idc of a bitstream: AVC High is 11 here
  // but 100 in an SPS. Parsers must translate, never cast.
  enum Profile_e : int32_t {
    PROFILE_NONE = 0,
    PROFILE_MPEG2_SIMPLE = 1,
    PROFILE_MPEG2_MAIN = 2,
    PROFILE_MPEG2_422 = 3,
    PROFILE_MPEG2_SNR_SCALABLE = 4,
    PROFILE_MPEG2_SPATIALLY_SCALABLE = 5,
    PROFILE_MPEG2_HIGH = 6,
    PROFILE_AVC_BASELINE = 7,
    PROFILE_AVC_CONSTRAINED_BASELINE = 8,
    PROFILE_AVC_MAIN = 9,
    PROFILE_AVC_EXTENDED = 10,
    PROFILE_AVC_HIGH = 11,
    PROFILE_AVC_HIGH_10 = 12,
    PROFILE_AVC_HIGH_422 = 13,
    PROFILE_AVC_HIGH_444 = 14,
    PROFILE_HEVC_MAIN = 15,
    PROFILE_16 = 16,
    PROFILE_HEVC_MAIN_10 = 17,
    PROFILE_18 = 18,
    PROFILE_19 = 19,
    PROFILE_20 = 20,
    PROFILE_21 = 21,
    PROFILE_HEVC_MAIN_STILL_PICTURE = 22,
    PROFILE_HEVC_REXT = 23,
    PROFILE_HEVC_REXT_24 = 24,
    PROFILE_AVC_HIGH_10_INTRA = 25,
    PROFILE_AVC_HIGH_422_INTRA = 26,
    PROFILE_AVC_HIGH_444_INTRA = 27,
    PROFILE_HEVC_MAIN_28 = 28,
  };

  // Levels: 1 to 4 for MPEG-2, then the AVC and HEVC levels by number.
  enum Level_e : int32_t {
    LEVEL_NONE = 0,
    LEVEL_LOW = 1,
    LEVEL_MAIN = 2,
    LEVEL_HIGH_1440 = 3,
    LEVEL_HIGH = 4,
    LEVEL_1 = 5,
    LEVEL_1B = 6,
    LEVEL_1_1 = 7,
    LEVEL_1_2 = 8,
    LEVEL_1_3 = 9,
    LEVEL_2 = 10,
    LEVEL_2_1 = 11,
    LEVEL_2_2 = 12,
    LEVEL_3 = 13,
    LEVEL_3_1 = 14,
    LEVEL_3_2 = 15,
    LEVEL_4 = 16,
    LEVEL_4_1 = 17,
    LEVEL_4_2 = 18,
    LEVEL_5 = 19,
    LEVEL_5_1 = 20,
    LEVEL_5_2 = 21,
    LEVEL_6 = 22,
    LEVEL_6_1 = 23,
    LEVEL_6_2 = 24,
  };

  Codec_e codec = CODEC_OTHER;
  // 0/0 until filled in; the AVC parser writes 0/1 when the stream names no ratio, so test the
  // numerator before using it.
  int64_t aspectRatioNum = 0; // sample aspect ratio of the stream
  int64_t aspectRatioDen = 0;
  Profile_e profile = PROFILE_NONE;
  Level_e level = LEVEL_NONE;
  PictureInfo_t picture; // description of the pictures the stream decodes to

  // Ratios are compared term by term, so 1/1 and 2/2 count as different. AvcDataExtractor reports
  // a format change through this comparison; a field left out here would change unnoticed.
  bool operator==(VideoCodecInfo_t const& other) const {
    return codec == other.codec && aspectRatioNum == other.aspectRatioNum && aspectRatioDen == other.aspectRatioDen &&
           profile == other.profile && level == other.level && picture == other.picture;
  }
  bool operator!=(VideoCodecInfo_t const& other) const { return !(*this == other); }
};

} // namespace Oru
