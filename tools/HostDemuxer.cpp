/*
 * Reads a media file with FFmpeg and turns its packets into the framework's audio and video access
 * units, with codec description, times and picture type. Open must succeed first: it describes the
 * audio and video streams and gives length-prefixed H.264 and HEVC a bitstream filter. Read then
 * empties the filters before it takes another packet, which it either converts at once or sends to
 * its stream's filter. Small header parsers supply the picture type and the AAC framing. ReadAudio
 * and ReadVideo run the whole sequence for one stream and return its units.
 */
#include "tools/HostDemuxer.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavutil/mathematics.h>
}

namespace OruHost {

namespace {

// av_strerror puts a generic text in the buffer for codes it doesn't know, so its result need not
// be checked.
std::string ErrorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof(text));
  return text;
}

// ---- Bit-level helpers for the few header fields a host demultiplexer reads ----

// Reads bits of a NAL unit header area with the emulation prevention bytes removed.
class BitReader {
public:
  // Keeps at most 64 bytes, counted after the removal, as only the first header fields are read. A
  // 3 that follows two zeros is dropped: 00 00 03 01 is stored as 00 00 01.
  BitReader(uint8_t const* data, size_t size) {
    size_t zeros = 0;
    for (size_t i = 0; i < size && m_bytes.size() < 64; ++i) {
      if (zeros >= 2 && data[i] == 3) {
        // The count starts again after a dropped byte, so two new zeros are needed before another
        // 3 is removed.
        zeros = 0;
        continue;
      }
      zeros = data[i] == 0 ? zeros + 1 : 0;
      m_bytes.push_back(data[i]);
    }
  }

  // Reads the most significant bit first and fails when the stored bytes run out. A count of 0
  // succeeds with the value 0, which Ue needs for its shortest code.
  bool Bits(unsigned count, unsigned& value) {
    value = 0;
    for (unsigned i = 0; i < count; ++i) {
      if (m_position >= m_bytes.size() * 8) {
        return false;
      }
      // At position 10 this takes byte 1 and shifts it right by 5, which is the third bit from the
      // top.
      value = (value << 1) | ((m_bytes[m_position / 8] >> (7 - m_position % 8)) & 1u);
      ++m_position;
    }
    return true;
  }

  // Unsigned Exp-Golomb code.
  bool Ue(unsigned& value) {
    // Counts the zeros before the marker bit, then reads as many bits after it. For 00101 there
    // are two zeros and the rest is 01, so the value is 4 - 1 + 1 = 4.
    unsigned zeros = 0;
    unsigned bit = 0;
    while (Bits(1, bit) && bit == 0) {
      // Longer runs are refused because the shift by `zeros` below has to stay under 32.
      if (++zeros > 31) {
        return false;
      }
    }
    // Bits clears its output before it reads, so a 0 here means that the data ended before the
    // marker bit.
    if (bit != 1) {
      return false;
    }
    unsigned rest = 0;
    if (!Bits(zeros, rest)) {
      return false;
    }
    value = (1u << zeros) - 1 + rest;
    return true;
  }

private:
  std::vector<uint8_t> m_bytes;
  size_t m_position = 0;
};

// Calls visit(payload, size) for each NAL unit of an Annex B byte stream,
// payload starting at the NAL header; stops when visit returns true.
template <typename F> void ForEachNal(uint8_t const* data, size_t size, F&& visit) {
  size_t i = 0;
  // Finds the next 00 00 01 and returns `size` when there is none, which ends the loop below. With
  // a four-byte start code the match is on its last three bytes, so the extra zero counts as the
  // tail of the NAL unit before.
  auto nextStart = [&](size_t from) {
    for (size_t j = from; j + 3 <= size; ++j) {
      if (data[j] == 0 && data[j + 1] == 0 && data[j + 2] == 1) {
        return j;
      }
    }
    return size;
  };
  i = nextStart(0);
  while (i < size) {
    size_t const payload = i + 3;
    size_t const next = nextStart(payload);
    // Empty NAL units are passed over, so a visitor may read nal[0] without a check of its own.
    if (payload < next && visit(data + payload, next - payload)) {
      return;
    }
    i = next;
  }
}

// The first coded slice decides for the whole picture; parameter sets and other NAL units before
// it are skipped. A slice header that can't be read leaves the type unknown, and MakeVideoUnit
// then goes by the packet's key flag.
Oru::VideoAccessUnit::FrameType_e H264FrameType(uint8_t const* data, size_t size) {
  Oru::VideoAccessUnit::FrameType_e type = Oru::VideoAccessUnit::FRAME_TYPE_UNKNOWN;
  ForEachNal(data, size, [&](uint8_t const* nal, size_t length) {
    unsigned const nalType = nal[0] & 0x1f;
    if (nalType != 1 && nalType != 5) {
      return false;
    }
    BitReader bits(nal + 1, length - 1);
    unsigned firstMb = 0;
    unsigned sliceType = 0;
    if (bits.Ue(firstMb) && bits.Ue(sliceType)) {
      switch (sliceType % 5) {
      case 0: // P
      case 3: // SP
        type = Oru::VideoAccessUnit::FRAME_TYPE_P;
        break;
      case 1:
        type = Oru::VideoAccessUnit::FRAME_TYPE_B;
        break;
      default: // I, SI
        type = Oru::VideoAccessUnit::FRAME_TYPE_I;
        break;
      }
    }
    return true;
  });
  return type;
}

Oru::VideoAccessUnit::FrameType_e Mpeg2FrameType(uint8_t const* data, size_t size) {
  // Looks for the picture start code 00 00 01 00 and needs two bytes after it, hence the bound of
  // 6. Only the first picture header in the unit is used.
  for (size_t i = 0; i + 6 <= size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0) {
      // temporal_reference (10 bits), picture_coding_type (3 bits)
      unsigned const codingType = (data[i + 5] >> 3) & 7;
      // In the second header byte two bits still belong to the temporal reference. For 0x50 the
      // shift gives 10, and 10 & 7 = 2, a P picture.
      switch (codingType) {
      case 1:
        return Oru::VideoAccessUnit::FRAME_TYPE_I;
      case 2:
        return Oru::VideoAccessUnit::FRAME_TYPE_P;
      case 3:
        return Oru::VideoAccessUnit::FRAME_TYPE_B;
      default:
        return Oru::VideoAccessUnit::FRAME_TYPE_UNKNOWN;
      }
    }
  }
  return Oru::VideoAccessUnit::FRAME_TYPE_UNKNOWN;
}

// Reads the picture parameter sets it meets and the type of the first slice.
Oru::VideoAccessUnit::FrameType_e HevcFrameType(uint8_t const* data, size_t size,
                                                std::map<unsigned, unsigned>& extraSliceHeaderBits) {
  Oru::VideoAccessUnit::FrameType_e type = Oru::VideoAccessUnit::FRAME_TYPE_UNKNOWN;
  // The caller keeps the map between units, since a picture parameter set sent once serves the
  // slices of later units as well.
  ForEachNal(data, size, [&](uint8_t const* nal, size_t length) {
    // The NAL header takes two bytes, so anything shorter than three has no payload to read.
    if (length < 3) {
      return false;
    }
    // The type sits in the six bits below the top one: 0x44 gives 34.
    unsigned const nalType = (nal[0] >> 1) & 0x3f;
    BitReader bits(nal + 2, length - 2);
    if (nalType == 34) { // picture parameter set
      unsigned ppsId = 0, spsId = 0, dependentSlices = 0, outputFlag = 0, extraBits = 0;
      // The fields have to be read in this order, as the codes before the last one vary in length
      // and nothing else tells where it starts.
      if (bits.Ue(ppsId) && bits.Ue(spsId) && bits.Bits(1, dependentSlices) && bits.Bits(1, outputFlag) &&
          bits.Bits(3, extraBits)) {
        extraSliceHeaderBits[ppsId] = extraBits;
      }
      // The search goes on, because the slice that uses this set may follow in the same unit.
      return false;
    }
    // Types up to 21 are handled as slices; those above, apart from 34, are passed over.
    if (nalType > 21) {
      return false;
    }
    // Types 16 to 21 are random access pictures. Their slice header has one more flag before the
    // parameter set id, which must be read to keep the position right.
    bool const irap = nalType >= 16;
    unsigned firstSlice = 0, ignored = 0, ppsId = 0, sliceType = 0;
    if (!bits.Bits(1, firstSlice) || (irap && !bits.Bits(1, ignored)) || !bits.Ue(ppsId)) {
      return true;
    }
    if (firstSlice == 0) {
      // Later slice segments need the sequence parameters to be read; the
      // first segment of a picture comes before them anyway.
      type = irap ? Oru::VideoAccessUnit::FRAME_TYPE_I : Oru::VideoAccessUnit::FRAME_TYPE_UNKNOWN;
      return true;
    }
    // The parameter set says how many reserved bits lie before the slice type; reading them moves
    // past them. When the set hasn't been seen, none are assumed. If the header then ends early, a
    // random access picture still counts as I.
    auto const extra = extraSliceHeaderBits.find(ppsId);
    if ((extra != extraSliceHeaderBits.end() && !bits.Bits(extra->second, ignored)) || !bits.Ue(sliceType)) {
      type = irap ? Oru::VideoAccessUnit::FRAME_TYPE_I : Oru::VideoAccessUnit::FRAME_TYPE_UNKNOWN;
      return true;
    }
    // HEVC numbers its slice types 0 for B, 1 for P and 2 for I, unlike H.264, so the two switches
    // can't be shared.
    switch (sliceType) {
    case 0:
      type = Oru::VideoAccessUnit::FRAME_TYPE_B;
      break;
    case 1:
      type = Oru::VideoAccessUnit::FRAME_TYPE_P;
      break;
    default:
      type = Oru::VideoAccessUnit::FRAME_TYPE_I;
      break;
    }
    return true;
  });
  return type;
}

// ---- Codec descriptions ----

Oru::AudioCodecInfo_t::ChannelConfig_e ChannelConfigOf(AVChannelLayout const& layout) {
  // A native layout is matched by its speaker mask, which tells apart layouts with the same number
  // of channels. Some lose their low-frequency channel in the description: 2.1 is reported as
  // stereo and 4.1 as 3_1.
  if (layout.order == AV_CHANNEL_ORDER_NATIVE) {
    switch (layout.u.mask) {
    case AV_CH_LAYOUT_MONO:
      return Oru::AudioCodecInfo_t::CHANNEL_CONFIG_MONO;
    case AV_CH_LAYOUT_STEREO:
    case AV_CH_LAYOUT_2POINT1:
      return Oru::AudioCodecInfo_t::CHANNEL_CONFIG_STEREO;
    case AV_CH_LAYOUT_SURROUND:
    case AV_CH_LAYOUT_3POINT1:
      return Oru::AudioCodecInfo_t::CHANNEL_CONFIG_3_0;
    // FFmpeg's 2_1 is two front channels and a back centre, not the 2.1 with a low-frequency
    // channel handled above.
    case AV_CH_LAYOUT_2_1:
      return Oru::AudioCodecInfo_t::CHANNEL_CONFIG_2_1;
    case AV_CH_LAYOUT_4POINT0:
    case AV_CH_LAYOUT_4POINT1:
      return Oru::AudioCodecInfo_t::CHANNEL_CONFIG_3_1;
    case AV_CH_LAYOUT_QUAD:
    case AV_CH_LAYOUT_2_2:
      return Oru::AudioCodecInfo_t::CHANNEL_CONFIG_2_2;
    case AV_CH_LAYOUT_5POINT1:
    case AV_CH_LAYOUT_5POINT1_BACK:
      return Oru::AudioCodecInfo_t::CHANNEL_CONFIG_5_1;
    case AV_CH_LAYOUT_7POINT1:
      return Oru::AudioCodecInfo_t::CHANNEL_CONFIG_7_1;
    default:
      break;
    }
  }
  // Other channel orders and unlisted masks go by the count alone. Four channels are then taken
  // for 2_2, though they might be arranged as 3_1.
  switch (layout.nb_channels) {
  case 0:
    return Oru::AudioCodecInfo_t::CHANNEL_CONFIG_NONE;
  case 1:
    return Oru::AudioCodecInfo_t::CHANNEL_CONFIG_MONO;
  case 2:
    return Oru::AudioCodecInfo_t::CHANNEL_CONFIG_STEREO;
  case 3:
    return Oru::AudioCodecInfo_t::CHANNEL_CONFIG_3_0;
  case 4:
    return Oru::AudioCodecInfo_t::CHANNEL_CONFIG_2_2;
  case 6:
    return Oru::AudioCodecInfo_t::CHANNEL_CONFIG_5_1;
  case 5:
  case 7:
    return Oru::AudioCodecInfo_t::CHANNEL_CONFIG_6_OR_7;
  default:
    return Oru::AudioCodecInfo_t::CHANNEL_CONFIG_8_OR_MORE;
  }
}

Oru::AudioCodecInfo_t::BitsPerSample_e BitsPerSampleOf(int bits) {
  switch (bits) {
  case 16:
    return Oru::AudioCodecInfo_t::BITS_PER_SAMPLE_16;
  case 20:
    return Oru::AudioCodecInfo_t::BITS_PER_SAMPLE_20;
  case 24:
    return Oru::AudioCodecInfo_t::BITS_PER_SAMPLE_24;
  case 32:
    return Oru::AudioCodecInfo_t::BITS_PER_SAMPLE_32;
  default:
    return Oru::AudioCodecInfo_t::BITS_PER_SAMPLE_UNKNOWN;
  }
}

Oru::AudioCodecInfo_t::Codec_e AudioCodecOf(AVCodecParameters const* parameters) {
  // Codecs outside this list give CODEC_NONE; Open still keeps their streams and Read still
  // returns their units.
  switch (parameters->codec_id) {
  case AV_CODEC_ID_AAC:
    // A first guess; the first packet decides (ADTS carries a syncword).
    return parameters->extradata_size > 0 ? Oru::AudioCodecInfo_t::CODEC_AAC : Oru::AudioCodecInfo_t::CODEC_AAC_ADTS;
  case AV_CODEC_ID_AAC_LATM:
    return Oru::AudioCodecInfo_t::CODEC_AAC_LATM;
  case AV_CODEC_ID_MP1:
  case AV_CODEC_ID_MP2:
  case AV_CODEC_ID_MP3:
    return Oru::AudioCodecInfo_t::CODEC_MPEG_AUDIO;
  case AV_CODEC_ID_AC3:
    return Oru::AudioCodecInfo_t::CODEC_AC3;
  case AV_CODEC_ID_EAC3:
    return Oru::AudioCodecInfo_t::CODEC_EAC3;
  default:
    return Oru::AudioCodecInfo_t::CODEC_NONE;
  }
}

Oru::AudioCodecInfo_t AudioInfoOf(AVCodecParameters const* parameters) {
  Oru::AudioCodecInfo_t info;
  info.codec = AudioCodecOf(parameters);
  // An unset rate becomes 0, which makes MakeAudioUnit leave the sample count at 0.
  info.sampleRate = parameters->sample_rate > 0 ? static_cast<uint32_t>(parameters->sample_rate) : 0;
  info.channelConfig = ChannelConfigOf(parameters->ch_layout);
  // The raw depth is the real precision of the samples, so the coded size is used only when it is
  // unset.
  info.bitsPerSample = BitsPerSampleOf(parameters->bits_per_raw_sample != 0 ? parameters->bits_per_raw_sample
                                                                            : parameters->bits_per_coded_sample);
  return info;
}

// The ADTS header at the start of an AAC frame, if there is one.
struct AdtsHeader_t {
  size_t length = 0; // 7, or 9 with a CRC
  uint32_t sampleRate = 0;
  Oru::AudioCodecInfo_t::ChannelConfig_e channelConfig = Oru::AudioCodecInfo_t::CHANNEL_CONFIG_NONE;
};

bool ParseAdtsHeader(uint8_t const* data, size_t size, AdtsHeader_t& header) {
  // Indexed by the four-bit rate field of the header. The table has 13 entries, so indices 13 to
  // 15 are refused below.
  static constexpr uint32_t RATES[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000,  7350};
  static constexpr Oru::AudioCodecInfo_t::ChannelConfig_e CONFIGS[] = {
      Oru::AudioCodecInfo_t::CHANNEL_CONFIG_NONE,   Oru::AudioCodecInfo_t::CHANNEL_CONFIG_MONO,
      Oru::AudioCodecInfo_t::CHANNEL_CONFIG_STEREO, Oru::AudioCodecInfo_t::CHANNEL_CONFIG_3_0,
      Oru::AudioCodecInfo_t::CHANNEL_CONFIG_3_1,    Oru::AudioCodecInfo_t::CHANNEL_CONFIG_6_OR_7,
      Oru::AudioCodecInfo_t::CHANNEL_CONFIG_5_1,    Oru::AudioCodecInfo_t::CHANNEL_CONFIG_7_1};
  // The syncword is twelve set bits: the whole first byte and the upper half of the second. The
  // size test also covers the reads of data[2] and data[3].
  if (size < 7 || data[0] != 0xff || (data[1] & 0xf0) != 0xf0) {
    return false;
  }
  // With data[2] = 0x50 the index is 20 & 15 = 4, which is 44100 Hz.
  unsigned const rateIndex = (data[2] >> 2) & 0xf;
  if (rateIndex >= std::size(RATES)) {
    return false;
  }
  // The lowest bit of the second byte is set when there is no CRC; a CRC adds two bytes.
  header.length = (data[1] & 1) ? 7 : 9;
  header.sampleRate = RATES[rateIndex];
  // The three-bit channel field is split over two bytes, with its top bit at the end of data[2].
  // With 0x50 and 0x80 it is 0 and 2, so stereo.
  header.channelConfig = CONFIGS[((data[2] & 1) << 2) | (data[3] >> 6)];
  // Seven or eight bytes that announce a CRC fail here, with `header` already filled in.
  // MakeAudioUnit can therefore subtract the length without wrapping.
  return size >= header.length;
}

Oru::VideoCodecInfo_t::Profile_e VideoProfileOf(AVCodecParameters const* parameters) {
  using P = Oru::VideoCodecInfo_t;
  // The codec is chosen first because FFmpeg's profile numbers overlap: 1 is High for MPEG-2 and
  // Main for HEVC.
  switch (parameters->codec_id) {
  case AV_CODEC_ID_MPEG2VIDEO:
    switch (parameters->profile) {
    case AV_PROFILE_MPEG2_SIMPLE:
      return P::PROFILE_MPEG2_SIMPLE;
    case AV_PROFILE_MPEG2_MAIN:
      return P::PROFILE_MPEG2_MAIN;
    case AV_PROFILE_MPEG2_422:
      return P::PROFILE_MPEG2_422;
    case AV_PROFILE_MPEG2_SNR_SCALABLE:
      return P::PROFILE_MPEG2_SNR_SCALABLE;
    case AV_PROFILE_MPEG2_SS:
      return P::PROFILE_MPEG2_SPATIALLY_SCALABLE;
    case AV_PROFILE_MPEG2_HIGH:
      return P::PROFILE_MPEG2_HIGH;
    default:
      return P::PROFILE_NONE;
    }
  case AV_CODEC_ID_H264:
    switch (parameters->profile) {
    case AV_PROFILE_H264_BASELINE:
      return P::PROFILE_AVC_BASELINE;
    case AV_PROFILE_H264_CONSTRAINED_BASELINE:
      return P::PROFILE_AVC_CONSTRAINED_BASELINE;
    case AV_PROFILE_H264_MAIN:
      return P::PROFILE_AVC_MAIN;
    case AV_PROFILE_H264_EXTENDED:
      return P::PROFILE_AVC_EXTENDED;
    case AV_PROFILE_H264_HIGH:
      return P::PROFILE_AVC_HIGH;
    case AV_PROFILE_H264_HIGH_10:
      return P::PROFILE_AVC_HIGH_10;
    case AV_PROFILE_H264_HIGH_422:
      return P::PROFILE_AVC_HIGH_422;
    // Both of FFmpeg's 4:4:4 High profiles share one value in the framework.
    case AV_PROFILE_H264_HIGH_444:
    case AV_PROFILE_H264_HIGH_444_PREDICTIVE:
      return P::PROFILE_AVC_HIGH_444;
    case AV_PROFILE_H264_HIGH_10_INTRA:
      return P::PROFILE_AVC_HIGH_10_INTRA;
    case AV_PROFILE_H264_HIGH_422_INTRA:
      return P::PROFILE_AVC_HIGH_422_INTRA;
    case AV_PROFILE_H264_HIGH_444_INTRA:
      return P::PROFILE_AVC_HIGH_444_INTRA;
    default:
      return P::PROFILE_NONE;
    }
  case AV_CODEC_ID_HEVC:
    switch (parameters->profile) {
    case AV_PROFILE_HEVC_MAIN:
      return P::PROFILE_HEVC_MAIN;
    case AV_PROFILE_HEVC_MAIN_10:
      return P::PROFILE_HEVC_MAIN_10;
    case AV_PROFILE_HEVC_MAIN_STILL_PICTURE:
      return P::PROFILE_HEVC_MAIN_STILL_PICTURE;
    case AV_PROFILE_HEVC_REXT:
      return P::PROFILE_HEVC_REXT;
    default:
      return P::PROFILE_NONE;
    }
  default:
    return P::PROFILE_NONE;
  }
}

Oru::VideoCodecInfo_t::Level_e VideoLevelOf(AVCodecParameters const* parameters) {
  using L = Oru::VideoCodecInfo_t;
  int const level = parameters->level;
  // The same number means different levels per codec: 30 is level 3 in H.264 but level 1 in HEVC.
  switch (parameters->codec_id) {
  case AV_CODEC_ID_MPEG2VIDEO:
    // MPEG-2 level numbers fall as the level rises, from 10 for low to 4 for high.
    switch (level) {
    case 10:
      return L::LEVEL_LOW;
    case 8:
      return L::LEVEL_MAIN;
    case 6:
      return L::LEVEL_HIGH_1440;
    case 4:
      return L::LEVEL_HIGH;
    default:
      return L::LEVEL_NONE;
    }
  case AV_CODEC_ID_H264: {
    // H.264 stores ten times the level, so 31 is 3.1; 9 stands for level 1b, which has no number
    // of its own on that scale.
    static constexpr std::pair<int, L::Level_e> LEVELS[] = {
        {10, L::LEVEL_1},   {9, L::LEVEL_1B},   {11, L::LEVEL_1_1}, {12, L::LEVEL_1_2}, {13, L::LEVEL_1_3},
        {20, L::LEVEL_2},   {21, L::LEVEL_2_1}, {22, L::LEVEL_2_2}, {30, L::LEVEL_3},   {31, L::LEVEL_3_1},
        {32, L::LEVEL_3_2}, {40, L::LEVEL_4},   {41, L::LEVEL_4_1}, {42, L::LEVEL_4_2}, {50, L::LEVEL_5},
        {51, L::LEVEL_5_1}, {52, L::LEVEL_5_2}};
    for (auto const& [number, value] : LEVELS) {
      if (number == level) {
        return value;
      }
    }
    return L::LEVEL_NONE;
  }
  case AV_CODEC_ID_HEVC: {
    // HEVC stores thirty times the level: 93 / 30 = 3.1.
    static constexpr std::pair<int, L::Level_e> LEVELS[] = {
        {30, L::LEVEL_1},  {60, L::LEVEL_2},    {63, L::LEVEL_2_1}, {90, L::LEVEL_3},    {93, L::LEVEL_3_1},
        {120, L::LEVEL_4}, {123, L::LEVEL_4_1}, {150, L::LEVEL_5},  {153, L::LEVEL_5_1}, {156, L::LEVEL_5_2},
        {180, L::LEVEL_6}, {183, L::LEVEL_6_1}, {186, L::LEVEL_6_2}};
    for (auto const& [number, value] : LEVELS) {
      if (number == level) {
        return value;
      }
    }
    return L::LEVEL_NONE;
  }
  default:
    return L::LEVEL_NONE;
  }
}

Oru::PictureInfo_t::PixelFormat_e PixelFormatOf(int format) {
  using P = Oru::PictureInfo_t;
  // FFmpeg keeps the format as a plain int, as the same field holds sample formats for audio. The
  // deeper formats are matched in little-endian order only; whatever isn't listed becomes
  // PIXEL_FORMAT_NONE.
  switch (format) {
  case AV_PIX_FMT_YUV420P:
    return P::PIXEL_FORMAT_YUV420P;
  case AV_PIX_FMT_YUVJ420P:
    return P::PIXEL_FORMAT_YUVJ420P;
  case AV_PIX_FMT_YUV420P10LE:
    return P::PIXEL_FORMAT_YUV420P10;
  case AV_PIX_FMT_YUV422P:
    return P::PIXEL_FORMAT_YUV422P;
  case AV_PIX_FMT_YUVJ422P:
    return P::PIXEL_FORMAT_YUVJ422P;
  case AV_PIX_FMT_YUV422P10LE:
    return P::PIXEL_FORMAT_YUV422P10;
  case AV_PIX_FMT_YUV444P:
    return P::PIXEL_FORMAT_YUV444P;
  case AV_PIX_FMT_YUVJ444P:
    return P::PIXEL_FORMAT_YUVJ444P;
  case AV_PIX_FMT_NV12:
    return P::PIXEL_FORMAT_NV12;
  case AV_PIX_FMT_P010LE:
    return P::PIXEL_FORMAT_P010;
  case AV_PIX_FMT_NV16:
    return P::PIXEL_FORMAT_NV16;
  case AV_PIX_FMT_NV20LE:
    return P::PIXEL_FORMAT_NV20;
  case AV_PIX_FMT_YUYV422:
    return P::PIXEL_FORMAT_YUYV422;
  case AV_PIX_FMT_Y210LE:
    return P::PIXEL_FORMAT_Y210;
  case AV_PIX_FMT_RGB24:
    return P::PIXEL_FORMAT_RGB24;
  default:
    return P::PIXEL_FORMAT_NONE;
  }
}

Oru::PictureInfo_t::TransChars_e TransferOf(AVColorTransferCharacteristic transfer) {
  using P = Oru::PictureInfo_t;
  // Values without a counterpart, and an unset one, end up as unspecified.
  switch (transfer) {
  case AVCOL_TRC_BT709:
    return P::TRANS_CHARS_BT709;
  case AVCOL_TRC_GAMMA22:
    return P::TRANS_CHARS_GAMMA22;
  case AVCOL_TRC_GAMMA28:
    return P::TRANS_CHARS_GAMMA28;
  case AVCOL_TRC_SMPTE170M:
    return P::TRANS_CHARS_SMPTE170M;
  case AVCOL_TRC_SMPTE240M:
    return P::TRANS_CHARS_SMPTE240M;
  case AVCOL_TRC_LINEAR:
    return P::TRANS_CHARS_LINEAR;
  case AVCOL_TRC_LOG:
    return P::TRANS_CHARS_LOG;
  case AVCOL_TRC_LOG_SQRT:
    return P::TRANS_CHARS_LOG_SQRT;
  case AVCOL_TRC_IEC61966_2_4:
    return P::TRANS_CHARS_IEC61966_2_4;
  case AVCOL_TRC_BT1361_ECG:
    return P::TRANS_CHARS_BT1361_ECG;
  case AVCOL_TRC_IEC61966_2_1:
    return P::TRANS_CHARS_IEC61966_2_1;
  case AVCOL_TRC_BT2020_10:
    return P::TRANS_CHARS_BT2020_10;
  case AVCOL_TRC_BT2020_12:
    return P::TRANS_CHARS_BT2020_12;
  case AVCOL_TRC_SMPTE2084:
    return P::TRANS_CHARS_SMPTE2084;
  case AVCOL_TRC_SMPTE428:
    return P::TRANS_CHARS_SMPTE428;
  case AVCOL_TRC_ARIB_STD_B67:
    return P::TRANS_CHARS_ARIB_STD_B67;
  default:
    return P::TRANS_CHARS_UNSPECIFIED;
  }
}

Oru::VideoCodecInfo_t VideoInfoOf(AVStream const* stream) {
  AVCodecParameters const* parameters = stream->codecpar;
  Oru::VideoCodecInfo_t info;
  switch (parameters->codec_id) {
  case AV_CODEC_ID_MPEG2VIDEO:
    info.codec = Oru::VideoCodecInfo_t::CODEC_MPEG2;
    break;
  case AV_CODEC_ID_H264:
    info.codec = Oru::VideoCodecInfo_t::CODEC_AVC;
    break;
  case AV_CODEC_ID_HEVC:
    info.codec = Oru::VideoCodecInfo_t::CODEC_HEVC;
    break;
  default:
    info.codec = Oru::VideoCodecInfo_t::CODEC_OTHER;
    break;
  }
  // FFmpeg uses a numerator of 0 for an unknown aspect ratio; square pixels are assumed then. The
  // result goes into both the codec and the picture description.
  AVRational const aspect =
      parameters->sample_aspect_ratio.num > 0 ? parameters->sample_aspect_ratio : AVRational{1, 1};
  info.aspectRatioNum = aspect.num;
  info.aspectRatioDen = aspect.den;
  info.profile = VideoProfileOf(parameters);
  info.level = VideoLevelOf(parameters);

  Oru::PictureInfo_t& picture = info.picture;
  picture.width = parameters->width;
  picture.height = parameters->height;
  // The average rate comes first and FFmpeg's guessed base rate is the fallback. When neither is
  // usable the picture keeps its default frame rate.
  AVRational const rate = stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
  if (rate.num > 0 && rate.den > 0) {
    picture.frameRateNum = rate.num;
    picture.frameRateDen = rate.den;
  }
  picture.aspectRatioNum = aspect.num;
  picture.aspectRatioDen = aspect.den;
  picture.pixelFormat.format = PixelFormatOf(parameters->format);
  switch (parameters->field_order) {
  case AV_FIELD_PROGRESSIVE:
    picture.scanType = Oru::PictureInfo_t::SCAN_TYPE_PROGRESSIVE;
    break;
  case AV_FIELD_TT:
  case AV_FIELD_TB:
    picture.scanType = Oru::PictureInfo_t::SCAN_TYPE_INTERLACED;
    picture.topFieldFirst = true;
    break;
  case AV_FIELD_BB:
  case AV_FIELD_BT:
    picture.scanType = Oru::PictureInfo_t::SCAN_TYPE_INTERLACED;
    picture.topFieldFirst = false;
    break;
  // An unknown field order leaves the scan type at its default.
  default:
    break;
  }
  picture.transChars = TransferOf(parameters->color_trc);
  return info;
}

Oru::Pcr TimeOf(int64_t value, AVRational timeBase) {
  // A missing time has to be caught before the scaling, or it would come out as a huge negative
  // number.
  if (value == AV_NOPTS_VALUE) {
    return Oru::Pcr();
  }
  // Converts from the stream's time base to ticks of BASE_FREQUENCY, rounding to the nearest tick
  // with halves away from zero. The PASS_MINMAX flag lets the two extreme 64-bit values through
  // unscaled.
  return Oru::Pcr(av_rescale_q_rnd(value, timeBase, AVRational{1, static_cast<int>(Oru::Pcr::BASE_FREQUENCY)},
                                   static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX)),
                  0);
}

// A unit over its own copy of the bytes.
Oru::AccessUnit OwnedUnit(uint8_t const* data, size_t size, Oru::Pcr const& pts, Oru::Pcr const& dts) {
  // Read releases the packet right after a unit is built, so the unit can't refer to the packet's
  // own buffer.
  Tz::CSlice<unsigned char> bytes = Tz::CSlice<unsigned char>::Allocate(size);
  if (size > 0) {
    std::memcpy(bytes.GetData(), data, size);
  }
  return Oru::AccessUnit(bytes, pts, dts);
}

} // namespace

bool HostDemuxer::Open(std::string const& path) {
  AVFormatContext* context = nullptr;
  int result = avformat_open_input(&context, path.c_str(), nullptr, nullptr);
  if (result < 0) {
    std::fprintf(stderr, "HostDemuxer: cannot open %s: %s\n", path.c_str(), ErrorText(result).c_str());
    return false;
  }
  // Ownership passes over only now, because avformat_open_input frees the context itself when it
  // fails.
  m_context.reset(context);
  result = avformat_find_stream_info(context, nullptr);
  if (result < 0) {
    std::fprintf(stderr, "HostDemuxer: no stream information in %s: %s\n", path.c_str(), ErrorText(result).c_str());
    // Without a context Read returns false at once instead of reading a half-opened file.
    m_context.reset();
    return false;
  }
  // Stream indices start from 0 in every file, so entries left from an earlier one would be taken
  // for streams of this one.
  m_streams.clear();
  m_filters.clear();
  m_aacFramingKnown.clear();
  m_ended = false;
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    AVStream const* avStream = context->streams[i];
    AVCodecParameters const* parameters = avStream->codecpar;
    // Subtitle, data and other streams get no entry, and Read drops their packets for that reason.
    if (parameters->codec_type != AVMEDIA_TYPE_AUDIO && parameters->codec_type != AVMEDIA_TYPE_VIDEO) {
      continue;
    }
    Stream_t stream;
    stream.index = static_cast<int>(i);
    stream.type = parameters->codec_type;
    stream.codecId = parameters->codec_id;
    if (stream.type == AVMEDIA_TYPE_AUDIO) {
      stream.audio = AudioInfoOf(parameters);
    } else {
      stream.video = VideoInfoOf(avStream);
      // Length-prefixed H.264 or HEVC (MP4, Matroska) becomes a start-code byte stream.
      bool const lengthPrefixed = parameters->extradata_size > 0 && parameters->extradata[0] == 1;
      // The MP4-style configuration record begins with version 1, while extradata made of start
      // codes begins with a zero byte.
      char const* filterName = nullptr;
      if (lengthPrefixed && parameters->codec_id == AV_CODEC_ID_H264) {
        filterName = "h264_mp4toannexb";
      } else if (lengthPrefixed && parameters->codec_id == AV_CODEC_ID_HEVC) {
        filterName = "hevc_mp4toannexb";
      }
      if (filterName != nullptr) {
        AVBSFContext* filter = nullptr;
        AVBitStreamFilter const* definition = av_bsf_get_by_name(filterName);
        if (definition == nullptr || av_bsf_alloc(definition, &filter) < 0) {
          std::fprintf(stderr, "HostDemuxer: no %s filter\n", filterName);
          return false;
        }
        // Owned from here on, so the filter is freed when starting it fails.
        Ffmpeg::BsfContextPtr owner(filter);
        // The filter needs the codec parameters and the time base before av_bsf_init, which reads
        // them to set itself up.
        avcodec_parameters_copy(filter->par_in, parameters);
        filter->time_base_in = avStream->time_base;
        if (av_bsf_init(filter) < 0) {
          std::fprintf(stderr, "HostDemuxer: cannot start %s\n", filterName);
          return false;
        }
        // A filter keeps state between packets, so each such stream has one of its own, found by
        // its index.
        m_filters[stream.index] = std::move(owner);
      }
    }
    m_streams.push_back(stream);
  }
  // One packet receives what the file gives and the other what a filter gives. Both are used again
  // for each read.
  m_packet = Ffmpeg::MakePacket();
  m_filtered = Ffmpeg::MakePacket();
  return m_packet != nullptr && m_filtered != nullptr;
}

int HostDemuxer::FindStream(AVMediaType type) const {
  // Returns the first match in file order, as the container's stream index and not the position in
  // m_streams. If stream 0 is data and stream 1 is audio, audio gives 1.
  for (Stream_t const& stream : m_streams) {
    if (stream.type == type) {
      return stream.index;
    }
  }
  return -1;
}

HostDemuxer::Stream_t* HostDemuxer::FindStreamByIndex(int index) {
  // The pointer leads into m_streams, which lets MakeAudioUnit correct the stored codec; it holds
  // until the next Open.
  for (Stream_t& stream : m_streams) {
    if (stream.index == index) {
      return &stream;
    }
  }
  return nullptr;
}

bool HostDemuxer::MakeAudioUnit(Stream_t& stream, AVPacket const* packet, Oru::AudioAccessUnit& unit) {
  AVStream const* avStream = m_context->streams[stream.index];
  Oru::Pcr const pts = TimeOf(packet->pts, avStream->time_base);
  Oru::Pcr const dts = TimeOf(packet->dts, avStream->time_base);
  uint64_t samples = 0;
  // Turns the duration into samples: 1920 ticks of 1/90000 s at 48000 Hz are 1920 * 48000 / 90000
  // = 1024. The count stays 0 when the duration or the rate is unknown.
  if (packet->duration > 0 && stream.audio.sampleRate > 0) {
    samples = static_cast<uint64_t>(
        av_rescale_q(packet->duration, avStream->time_base, AVRational{1, static_cast<int>(stream.audio.sampleRate)}));
  }
  uint8_t const* data = packet->data;
  size_t size = static_cast<size_t>(packet->size);
  // Worked on as a copy, so what is changed for this unit alone doesn't reach the stream's
  // description.
  Oru::AudioCodecInfo_t info = stream.audio;
  if (stream.codecId == AV_CODEC_ID_AAC) {
    AdtsHeader_t header;
    bool const adts = ParseAdtsHeader(data, size, header);
    // insert reports true only the first time an index is added, so later packets leave the
    // stream's codec as it is.
    if (m_aacFramingKnown.insert(stream.index).second) {
      // The first packet decides the framing of the stream: ADTS carries a
      // syncword, raw AAC (configuration out of band) does not.
      stream.audio.codec = adts ? Oru::AudioCodecInfo_t::CODEC_AAC_ADTS : Oru::AudioCodecInfo_t::CODEC_AAC;
      info.codec = stream.audio.codec;
    }
    // With rawAac set, the header is cut off and the unit is described from it, as the rate and
    // channels would otherwise be lost with it. A 200-byte packet with a 7-byte header leaves 193
    // bytes. The test runs per packet, so one without a header passes unchanged.
    if (adts && m_options.rawAac) {
      info.codec = Oru::AudioCodecInfo_t::CODEC_AAC;
      info.sampleRate = header.sampleRate;
      info.channelConfig = header.channelConfig;
      data += header.length;
      size -= header.length;
    }
  }
  unit = Oru::AudioAccessUnit(OwnedUnit(data, size, pts, dts), info, samples);
  return true;
}

bool HostDemuxer::MakeVideoUnit(Stream_t& stream, AVPacket const* packet, Oru::VideoAccessUnit& unit) {
  AVStream const* avStream = m_context->streams[stream.index];
  Oru::Pcr const pts = TimeOf(packet->pts, avStream->time_base);
  Oru::Pcr const dts = TimeOf(packet->dts, avStream->time_base);
  size_t const size = static_cast<size_t>(packet->size);
  Oru::VideoAccessUnit::FrameType_e type = Oru::VideoAccessUnit::FRAME_TYPE_UNKNOWN;
  // The parsers for H.264 and HEVC look for start codes, which is why Open puts length-prefixed
  // streams through a filter first.
  switch (stream.codecId) {
  case AV_CODEC_ID_H264:
    type = H264FrameType(packet->data, size);
    break;
  case AV_CODEC_ID_MPEG2VIDEO:
    type = Mpeg2FrameType(packet->data, size);
    break;
  case AV_CODEC_ID_HEVC:
    // The map is a member, so parameter sets from earlier packets are still known here.
    type = HevcFrameType(packet->data, size, m_hevcExtraSliceHeaderBits);
    break;
  default:
    type = (packet->flags & AV_PKT_FLAG_KEY) ? Oru::VideoAccessUnit::FRAME_TYPE_I
                                             : Oru::VideoAccessUnit::FRAME_TYPE_UNKNOWN;
    break;
  }
  if (type == Oru::VideoAccessUnit::FRAME_TYPE_UNKNOWN && (packet->flags & AV_PKT_FLAG_KEY)) {
    type = Oru::VideoAccessUnit::FRAME_TYPE_I;
  }
  unit = Oru::VideoAccessUnit(OwnedUnit(packet->data, size, pts, dts), stream.video, type);
  return true;
}

bool HostDemuxer::Read(Unit_t& unit) {
  if (!m_context) {
    return false;
  }
  for (;;) {
    // A filter may hold more output for the last packet it was given.
    for (auto& [index, filter] : m_filters) {
      // Emptied before more input is read, since a filter refuses a new packet while it still
      // holds output. One unit is returned per call, and the next call carries on here.
      if (av_bsf_receive_packet(filter.get(), m_filtered.get()) == 0) {
        // Never null, as Open adds a filter only for a stream that it also puts in m_streams.
        Stream_t* stream = FindStreamByIndex(index);
        unit = Unit_t{};
        unit.stream = index;
        // Only video streams are given filters.
        unit.type = AVMEDIA_TYPE_VIDEO;
        MakeVideoUnit(*stream, m_filtered.get(), unit.video);
        av_packet_unref(m_filtered.get());
        return true;
      }
    }
    // Reached only when no filter had output left, so nothing is cut off at the end.
    if (m_ended) {
      return false;
    }
    int const result = av_read_frame(m_context.get(), m_packet.get());
    if (result < 0) {
      // A read error ends the stream just as the end of the file does; only the message on stderr
      // tells them apart.
      if (result != AVERROR_EOF) {
        std::fprintf(stderr, "HostDemuxer: read error: %s\n", ErrorText(result).c_str());
      }
      // Whatever the filters still hold comes out before the end.
      m_ended = true;
      for (auto& [index, filter] : m_filters) {
        // A null packet tells the filter that no more input comes, so it gives up what it still
        // holds. The loop then goes round to collect it.
        av_bsf_send_packet(filter.get(), nullptr);
      }
      continue;
    }
    Stream_t* stream = FindStreamByIndex(m_packet->stream_index);
    if (stream == nullptr) {
      av_packet_unref(m_packet.get());
      continue;
    }
    auto const filter = m_filters.find(stream->index);
    if (filter != m_filters.end()) {
      // On success the filter takes over the packet's contents and leaves m_packet blank. On
      // failure they are still ours, so they are released here and the packet is skipped.
      if (av_bsf_send_packet(filter->second.get(), m_packet.get()) < 0) {
        av_packet_unref(m_packet.get());
      }
      continue;
    }
    unit = Unit_t{};
    unit.stream = stream->index;
    unit.type = stream->type;
    if (stream->type == AVMEDIA_TYPE_AUDIO) {
      MakeAudioUnit(*stream, m_packet.get(), unit.audio);
    } else {
      MakeVideoUnit(*stream, m_packet.get(), unit.video);
    }
    // The unit has its own copy of the bytes, and the packet must be empty before it is filled
    // again.
    av_packet_unref(m_packet.get());
    return true;
  }
}

std::vector<Oru::AudioAccessUnit> HostDemuxer::ReadAudio(std::string const& path, int stream) {
  return ReadAudio(path, Options_t(), stream);
}

std::vector<Oru::AudioAccessUnit> HostDemuxer::ReadAudio(std::string const& path, Options_t const& options,
                                                         int stream) {
  // An empty result can mean that the file didn't open or that the stream gave no audio units.
  std::vector<Oru::AudioAccessUnit> units;
  HostDemuxer demuxer(options);
  if (!demuxer.Open(path)) {
    return units;
  }
  // A negative index asks for the first audio stream. If there is none it stays -1, which matches
  // no unit, so the file is read through and nothing is returned.
  if (stream < 0) {
    stream = demuxer.FindStream(AVMEDIA_TYPE_AUDIO);
  }
  Unit_t unit;
  while (demuxer.Read(unit)) {
    // The type is checked too, so an index that names a video stream gives an empty list and not
    // empty audio units.
    if (unit.stream == stream && unit.type == AVMEDIA_TYPE_AUDIO) {
      units.push_back(unit.audio);
    }
  }
  return units;
}

std::vector<Oru::VideoAccessUnit> HostDemuxer::ReadVideo(std::string const& path, int stream) {
  std::vector<Oru::VideoAccessUnit> units;
  HostDemuxer demuxer;
  if (!demuxer.Open(path)) {
    return units;
  }
  // Chosen as in ReadAudio: a negative index takes the first video stream, and a given index of
  // another type yields nothing.
  if (stream < 0) {
    stream = demuxer.FindStream(AVMEDIA_TYPE_VIDEO);
  }
  Unit_t unit;
  while (demuxer.Read(unit)) {
    if (unit.stream == stream && unit.type == AVMEDIA_TYPE_VIDEO) {
      // Units are gathered in file order, and the whole stream stays in memory until the caller
      // drops the list.
      units.push_back(unit.video);
    }
  }
  return units;
}

} // namespace OruHost
