/*
 * Reads the picture format out of AVC sequence parameter sets and tells subscribers when it
 * changes. PutAu passes each SPS of an access unit to ParseSps, which strips the emulation
 * prevention bytes, walks the fields with BitReader and translates them into a VideoCodecInfo_t.
 * SPS fields have variable length and no index, so even unwanted ones must be read, in exactly the
 * stream's order. The last format reported is kept between calls to suppress repeats.
 */
#include "Oru/AvcDataExtractor.h"

#include <vector>

namespace Oru {

namespace {

// Bit reader over an RBSP (emulation prevention bytes already removed).
class BitReader {
public:
  explicit BitReader(std::vector<unsigned char> const& bytes) : m_bytes(bytes) {}

  // The failure flag is never cleared, and reads past the end give 0, so a caller may read many
  // fields and check once at the end.
  bool Ok() const { return !m_overrun; }
  // Marks the data as unusable (a value out of its range), as an overrun does.
  void Fail() { m_overrun = true; }

  uint32_t Bits(unsigned count) {
    uint32_t value = 0;
    for (unsigned i = 0; i < count; ++i) {
      value = (value << 1) | Bit();
    }
    return value;
  }

  uint32_t Bit() {
    if (m_position >= m_bytes.size() * 8) {
      m_overrun = true;
      return 0;
    }
    uint32_t const bit = (m_bytes[m_position / 8] >> (7 - m_position % 8)) & 1;
    ++m_position;
    return bit;
  }

  // Exp-Golomb code: n zeros, a one, then n more bits, worth 2^n - 1 plus those bits. 00101 has n
  // = 2 and the bits 01, giving 3 + 1 = 4. More than 31 zeros would not fit 32 bits and counts as
  // a failure.
  uint32_t Ue() {
    unsigned zeros = 0;
    while (Bit() == 0) {
      if (m_overrun || ++zeros > 31) {
        m_overrun = true;
        return 0;
      }
    }
    return zeros == 0 ? 0 : ((1u << zeros) - 1 + Bits(zeros));
  }

  // Maps the unsigned codes 0, 1, 2, 3, 4 to 0, 1, -1, 2, -2.
  int32_t Se() {
    uint32_t const code = Ue();
    return (code & 1) ? static_cast<int32_t>((code + 1) / 2) : -static_cast<int32_t>(code / 2);
  }

private:
  std::vector<unsigned char> const& m_bytes;
  uint64_t m_position = 0;
  bool m_overrun = false;
};

// The values are not kept, but they must be computed, because they decide how many deltas the list
// holds. Once next becomes 0 (a first delta of -8, from 8), the remaining entries repeat last and
// take no bits.
void SkipScalingList(BitReader& reader, int size) {
  int last = 8;
  int next = 8;
  for (int j = 0; j < size && reader.Ok(); ++j) {
    if (next != 0) {
      int32_t const delta = reader.Se(); // delta_scale: -128 to 127
      if (delta < -128 || delta > 127) {
        reader.Fail();
        return;
      }
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
}

// The constrained flag matters for profile_idc 66 alone. A profile without a case gives
// PROFILE_NONE, which does not make ParseSps fail.
VideoCodecInfo_t::Profile_e TranslateProfile(uint32_t profileIdc, bool constrained) {
  switch (profileIdc) {
  case 66:
    return constrained ? VideoCodecInfo_t::PROFILE_AVC_CONSTRAINED_BASELINE : VideoCodecInfo_t::PROFILE_AVC_BASELINE;
  case 77:
    return VideoCodecInfo_t::PROFILE_AVC_MAIN;
  case 88:
    return VideoCodecInfo_t::PROFILE_AVC_EXTENDED;
  case 100:
    return VideoCodecInfo_t::PROFILE_AVC_HIGH;
  case 110:
    return VideoCodecInfo_t::PROFILE_AVC_HIGH_10;
  case 122:
    return VideoCodecInfo_t::PROFILE_AVC_HIGH_422;
  case 244:
  case 144:
    return VideoCodecInfo_t::PROFILE_AVC_HIGH_444;
  default:
    return VideoCodecInfo_t::PROFILE_NONE;
  }
}

VideoCodecInfo_t::Level_e TranslateLevel(uint32_t levelIdc, bool constraintSet3) {
  switch (levelIdc) {
  case 9:
    return VideoCodecInfo_t::LEVEL_1B;
  case 10:
    return VideoCodecInfo_t::LEVEL_1;
  case 11:
    // level_idc 11 stands for two levels; constraint_set3_flag tells 1b from 1.1.
    return constraintSet3 ? VideoCodecInfo_t::LEVEL_1B : VideoCodecInfo_t::LEVEL_1_1;
  case 12:
    return VideoCodecInfo_t::LEVEL_1_2;
  case 13:
    return VideoCodecInfo_t::LEVEL_1_3;
  case 20:
    return VideoCodecInfo_t::LEVEL_2;
  case 21:
    return VideoCodecInfo_t::LEVEL_2_1;
  case 22:
    return VideoCodecInfo_t::LEVEL_2_2;
  case 30:
    return VideoCodecInfo_t::LEVEL_3;
  case 31:
    return VideoCodecInfo_t::LEVEL_3_1;
  case 32:
    return VideoCodecInfo_t::LEVEL_3_2;
  case 40:
    return VideoCodecInfo_t::LEVEL_4;
  case 41:
    return VideoCodecInfo_t::LEVEL_4_1;
  case 42:
    return VideoCodecInfo_t::LEVEL_4_2;
  case 50:
    return VideoCodecInfo_t::LEVEL_5;
  case 51:
    return VideoCodecInfo_t::LEVEL_5_1;
  case 52:
    return VideoCodecInfo_t::LEVEL_5_2;
  case 60:
    return VideoCodecInfo_t::LEVEL_6;
  case 61:
    return VideoCodecInfo_t::LEVEL_6_1;
  case 62:
    return VideoCodecInfo_t::LEVEL_6_2;
  default:
    return VideoCodecInfo_t::LEVEL_NONE;
  }
}

// Sample aspect ratios of aspect_ratio_idc 1 to 16.
constexpr int SAR_TABLE[17][2] = {{0, 1},   {1, 1},    {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                  {24, 11}, {20, 11},  {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                  {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1}};

} // namespace

// Expects one NAL unit from its header byte on, without a start code. `info` is written only on
// success, so after false it still holds the caller's values.
bool AvcDataExtractor::ParseSps(unsigned char const* data, uint64_t size, VideoCodecInfo_t& info) {
  if (data == nullptr || size < 4 || (data[0] & 0x1F) != 7) {
    return false;
  }
  std::vector<unsigned char> rbsp;
  rbsp.reserve(size);
  int zeros = 0;
  for (uint64_t i = 1; i < size; ++i) {
    // The encoder puts a 03 after two zero bytes so that the payload never imitates a start code:
    // 00 00 03 01 stands for 00 00 01. Left in, it would shift every later field by eight bits.
    if (zeros >= 2 && data[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = data[i] == 0 ? zeros + 1 : 0;
    rbsp.push_back(data[i]);
  }
  BitReader reader(rbsp);
  uint32_t const profileIdc = reader.Bits(8);
  uint32_t const constraints = reader.Bits(8);
  uint32_t const levelIdc = reader.Bits(8);
  reader.Ue(); // seq_parameter_set_id
  // Profiles outside the list below do not send this field; 1 (4:2:0) is then implied.
  uint32_t chromaFormat = 1;
  bool separateColourPlane = false;
  if (profileIdc == 100 || profileIdc == 110 || profileIdc == 122 || profileIdc == 244 || profileIdc == 44 ||
      profileIdc == 83 || profileIdc == 86 || profileIdc == 118 || profileIdc == 128 || profileIdc == 138 ||
      profileIdc == 139 || profileIdc == 134 || profileIdc == 135) {
    chromaFormat = reader.Ue();
    if (chromaFormat == 3) {
      separateColourPlane = reader.Bit() != 0;
    }
    reader.Ue();             // bit_depth_luma_minus8
    reader.Ue();             // bit_depth_chroma_minus8
    reader.Bit();            // qpprime_y_zero_transform_bypass_flag
    if (reader.Bit() != 0) { // seq_scaling_matrix_present_flag
      int const lists = chromaFormat != 3 ? 8 : 12;
      for (int i = 0; i < lists && reader.Ok(); ++i) {
        if (reader.Bit() != 0) {
          // The first six lists are 4x4 matrices, the others 8x8.
          SkipScalingList(reader, i < 6 ? 16 : 64);
        }
      }
    }
  }
  reader.Ue(); // log2_max_frame_num_minus4
  uint32_t const pocType = reader.Ue();
  if (pocType == 0) {
    reader.Ue(); // log2_max_pic_order_cnt_lsb_minus4
  } else if (pocType == 1) {
    reader.Bit();
    reader.Se();
    reader.Se();
    uint32_t const cycle = reader.Ue();
    // The count comes from the stream; the cap and Ok() keep a damaged one from looping for long.
    for (uint32_t i = 0; i < cycle && i < 256 && reader.Ok(); ++i) {
      reader.Se();
    }
  }
  reader.Ue();  // max_num_ref_frames
  reader.Bit(); // gaps_in_frame_num_value_allowed_flag
  uint32_t const widthMbs = reader.Ue() + 1;
  uint32_t const heightMapUnits = reader.Ue() + 1;
  uint32_t const frameMbsOnly = reader.Bit();
  if (frameMbsOnly == 0) {
    reader.Bit(); // mb_adaptive_frame_field_flag
  }
  reader.Bit(); // direct_8x8_inference_flag
  uint32_t cropLeft = 0;
  uint32_t cropRight = 0;
  uint32_t cropTop = 0;
  uint32_t cropBottom = 0;
  if (reader.Bit() != 0) {
    cropLeft = reader.Ue();
    cropRight = reader.Ue();
    cropTop = reader.Ue();
    cropBottom = reader.Ue();
  }
  int64_t sarNum = 0;
  int64_t sarDen = 1;
  int64_t rateNum = 0;
  int64_t rateDen = 1;
  if (reader.Bit() != 0) { // vui_parameters_present_flag
    if (reader.Bit() != 0) {
      uint32_t const idc = reader.Bits(8);
      // 255 means the ratio follows explicitly. Otherwise the idc picks a row, 14 giving 4:3; 0
      // and the reserved values leave 0/1.
      if (idc == 255) {
        sarNum = reader.Bits(16);
        sarDen = reader.Bits(16);
      } else if (idc > 0 && idc <= 16) {
        sarNum = SAR_TABLE[idc][0];
        sarDen = SAR_TABLE[idc][1];
      }
    }
    if (reader.Bit() != 0) { // overscan_info_present_flag
      reader.Bit();
    }
    if (reader.Bit() != 0) { // video_signal_type_present_flag
      reader.Bits(4);
      if (reader.Bit() != 0) {
        reader.Bits(24);
      }
    }
    if (reader.Bit() != 0) { // chroma_loc_info_present_flag
      reader.Ue();
      reader.Ue();
    }
    if (reader.Bit() != 0) { // timing_info_present_flag
      uint32_t const unitsInTick = reader.Bits(32);
      uint32_t const timeScale = reader.Bits(32);
      if (unitsInTick != 0 && timeScale != 0) {
        rateNum = timeScale;
        // A tick lasts one field, hence two per frame: a time scale of 60000 with 1001 units gives
        // 60000/2002, about 29.97 frames per second.
        rateDen = 2 * static_cast<int64_t>(unitsInTick);
      }
    }
  }
  // The remaining VUI fields are not needed, so reading stops here. This one check covers all the
  // reads above.
  if (!reader.Ok()) {
    return false;
  }
  // Cropping is counted in chroma samples: 4:2:0 halves both directions, 4:2:2 only the width.
  uint32_t const subWidth = (chromaFormat == 1 || chromaFormat == 2) && !separateColourPlane ? 2 : 1;
  uint32_t const subHeight = chromaFormat == 1 && !separateColourPlane ? 2 : 1;
  uint32_t const cropUnitX = chromaFormat == 0 || separateColourPlane ? 1 : subWidth;
  uint32_t const cropUnitY = (chromaFormat == 0 || separateColourPlane ? 1 : subHeight) * (2 - frameMbsOnly);
  int64_t const width = static_cast<int64_t>(widthMbs) * 16 - static_cast<int64_t>(cropUnitX) * (cropLeft + cropRight);
  // Without frame_mbs_only_flag a map unit covers two macroblock rows, and vertical crop units
  // double too. 1080 interlaced lines in 4:2:0: 34 * 16 * 2 = 1088, less a bottom crop of 2 * 4 =
  // 8.
  int64_t const height = static_cast<int64_t>(heightMapUnits) * 16 * (2 - frameMbsOnly) -
                         static_cast<int64_t>(cropUnitY) * (cropTop + cropBottom);
  // Rejects cropping that leaves no picture.
  if (width <= 0 || height <= 0) {
    return false;
  }
  info = VideoCodecInfo_t{};
  info.codec = VideoCodecInfo_t::CODEC_AVC;
  info.profile = TranslateProfile(profileIdc, (constraints & 0x40) != 0);
  info.level = TranslateLevel(levelIdc, (constraints & 0x10) != 0);
  info.aspectRatioNum = sarNum;
  info.aspectRatioDen = sarDen;
  info.picture.width = width;
  info.picture.height = height;
  info.picture.frameRateNum = rateNum;
  info.picture.frameRateDen = rateDen;
  info.picture.aspectRatioNum = sarNum;
  info.picture.aspectRatioDen = sarDen;
  // A cleared flag only permits field coding; the stream is reported as interlaced even if its
  // pictures are coded as frames.
  info.picture.scanType =
      frameMbsOnly != 0 ? PictureInfo_t::SCAN_TYPE_PROGRESSIVE : PictureInfo_t::SCAN_TYPE_INTERLACED;
  return true;
}

void AvcDataExtractor::PutAu(AvcAu const& unit) {
  for (uint64_t i = 0; i < unit.GetNalCount(); ++i) {
    AvcNal const nal = unit.GetNalByIndex(i);
    if (nal.GetUnitType() != 7) {
      continue;
    }
    VideoCodecInfo_t info;
    // An unreadable SPS is passed over and leaves the last format in force.
    if (!ParseSps(nal.GetData().GetData(), nal.GetData().GetSize(), info)) {
      continue;
    }
    // Streams repeat their SPS often, so only a difference from the previous one is reported;
    // going from A to B and back to A gives three reports. m_haveLast lets the first one through
    // whatever it holds.
    if (!m_haveLast || info != m_last) {
      m_last = info;
      m_haveLast = true;
      m_delegate.Invoke(info);
    }
  }
}

} // namespace Oru
