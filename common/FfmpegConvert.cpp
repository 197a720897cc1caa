/*
 * Converts between the framework's media types and FFmpeg's: timestamps, codec settings, pictures,
 * sounds and packets. Enum values go through tables indexed by the framework's value or through
 * switches, with a fixed fallback for values that have no counterpart. Pictures and sounds mostly
 * cross over without copying samples: towards the framework a slice's holder owns an AVBufferRef,
 * and towards FFmpeg an AVBufferRef owns a heap copy of the slice. Weaving two fields into one
 * picture and building an access unit do copy. A frame's rate and field flag travel in its
 * metadata dictionary, so SetAvFrameMetadata has to run before a conversion that reads them.
 */
#include "common/FfmpegConvert.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/imgutils.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
}

#include "Tz/MyPrintf.h"

namespace {

using AudioInfo = Oru::AudioCodecInfo_t;
using PictureInfo = Oru::PictureInfo_t;
using SoundInfo = Oru::SoundInfo_t;
using VideoInfo = Oru::VideoCodecInfo_t;

// One tick of the base count. ConvertAvPacketToAu rescales stream times to it, because the
// one-argument ConvertAvPtsToPts hands its number to Oru::Pcr as a base with extension 0.
constexpr AVRational BASE_TIME_BASE = {1, static_cast<int>(Oru::Pcr::BASE_FREQUENCY)};
// One tick of the full clock, finer than the base count; the two-argument ConvertAvPtsToPts
// rescales to it so that less precision is lost.
constexpr AVRational CLOCK_TIME_BASE = {1, static_cast<int>(Oru::Pcr::CLOCK_FREQUENCY)};

// Framework pixel formats 0 to 14, by value.
constexpr AVPixelFormat PIXEL_FORMATS[] = {
    AV_PIX_FMT_YUV420P,     AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUVJ422P,
    AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_YUV444P,  AV_PIX_FMT_YUVJ444P,    AV_PIX_FMT_NV12,    AV_PIX_FMT_P010LE,
    AV_PIX_FMT_NV16,        AV_PIX_FMT_NV20LE,   AV_PIX_FMT_YUYV422,     AV_PIX_FMT_Y210LE,  AV_PIX_FMT_RGB24,
};

// Framework transfer characteristics 0 to 16, by value.
constexpr AVColorTransferCharacteristic TRANS_CHARS[] = {
    AVCOL_TRC_RESERVED0,  AVCOL_TRC_BT709,        AVCOL_TRC_GAMMA22,   AVCOL_TRC_GAMMA28,   AVCOL_TRC_SMPTE170M,
    AVCOL_TRC_SMPTE240M,  AVCOL_TRC_LINEAR,       AVCOL_TRC_LOG,       AVCOL_TRC_LOG_SQRT,  AVCOL_TRC_IEC61966_2_4,
    AVCOL_TRC_BT1361_ECG, AVCOL_TRC_IEC61966_2_1, AVCOL_TRC_BT2020_10, AVCOL_TRC_BT2020_12, AVCOL_TRC_SMPTE2084,
    AVCOL_TRC_SMPTE428,   AVCOL_TRC_ARIB_STD_B67,
};

// Channel masks of the sound configurations 0 to 7, by value.
constexpr uint64_t SOUND_LAYOUT_MASKS[] = {
    AV_CH_LAYOUT_MONO,    AV_CH_LAYOUT_STEREO, AV_CH_LAYOUT_SURROUND, AV_CH_LAYOUT_2_1,
    AV_CH_LAYOUT_4POINT0, AV_CH_LAYOUT_QUAD,   AV_CH_LAYOUT_5POINT1,  AV_CH_LAYOUT_7POINT1,
};

// ConvertAvPacketToAu puts these bytes in front of an H.264 payload and takes the prefix length
// from sizeof, so the size of the access unit follows this array.
constexpr unsigned char H264_DELIMITER[] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};
// The size of a header without a CRC, which is the kind WriteAdtsHeader writes. The frame length
// field of ADTS counts these bytes too.
constexpr int ADTS_HEADER_SIZE = 7;

// The mask of a layout in FFmpeg's native order, else 0.
uint64_t NativeMask(AVChannelLayout const& layout) {
  // The layout keeps its mask in a union, where a custom order has a pointer instead, so the order
  // must be tested before the mask is read. The 0 matches no case in the switches on this value
  // and sends them to their default, where the channel count decides.
  return layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0;
}

// Lines of a plane of a frame: the frame height for plane 0, the chroma height
// for the others. An odd height has one more chroma line than half of it, as
// FFmpeg and the framework allocate them.
int64_t PlaneHeight(AVFrame const* frame, uint64_t plane) {
  // Plane 0 needs no descriptor, so its height is right even for a format FFmpeg does not know.
  if (plane == 0) {
    return frame->height;
  }
  AVPixFmtDescriptor const* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  // Without a descriptor the shift is 0 and a chroma plane counts as full height;
  // GetVideoBufferFromAvFrame still limits its slice to the bytes the buffer has.
  int const shift = descriptor != nullptr ? descriptor->log2_chroma_h : 0;
  // Rounds up where a plain shift rounds down: 1081 lines of 4:2:0 have 541 chroma lines, not 540.
  return AV_CEIL_RSHIFT(frame->height, shift);
}

// Bytes from `data` to the end of `buffer` (0 when `data` lies outside it).
uint64_t BytesLeftInBuffer(AVBufferRef const* buffer, uint8_t const* data) {
  // The range is half open: a pointer exactly at the end of the buffer has 0 bytes left. For a
  // buffer of 1000 bytes and data at offset 100 the result is 900.
  if (data < buffer->data || data >= buffer->data + buffer->size) {
    return 0;
  }
  return static_cast<uint64_t>(buffer->data + buffer->size - data);
}

// A holder owning a new reference to `buffer` (null if FFmpeg has no memory for it).
Tz::CPtrRef* HoldBuffer(AVBufferRef* buffer) {
  // The caller's own reference stays as it was. The new one belongs to the holder, which gives it
  // back through UnrefAvBuffer, so the memory outlives the frame or packet it came from. Callers
  // turn a null result into an empty slice.
  AVBufferRef* reference = av_buffer_ref(buffer);
  return reference != nullptr ? Tz::CPtrRef::Create(reference, &UnrefAvBuffer) : nullptr;
}

// Divides in double, so 34000/50000 gives 0.68 and a zero denominator gives an infinity or NaN
// instead of an integer division trap.
float ToFloat(AVRational value) { return static_cast<float>(static_cast<double>(value.num) / value.den); }

// HDR side data of a frame into a description.
void ReadHdrSideData(AVFrame const* frame, PictureInfo& info) {
  AVFrameSideData const* display = av_frame_get_side_data(frame, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA);
  // The size is compared with the struct before the cast, as reading a shorter block through it
  // would run past its end.
  if (display != nullptr && display->data != nullptr && display->size >= sizeof(AVMasteringDisplayMetadata)) {
    auto const* metadata = reinterpret_cast<AVMasteringDisplayMetadata const*>(display->data);
    // Set as soon as the block exists, even if it has neither primaries nor luminance; the fields
    // of an absent part keep the defaults of the description.
    info.hasMasteringDisplay = true;
    if (metadata->has_primaries != 0) {
      // FFmpeg stores the primaries in the order red, green, blue, each as an x and y pair.
      info.primaryRedX = ToFloat(metadata->display_primaries[0][0]);
      info.primaryRedY = ToFloat(metadata->display_primaries[0][1]);
      info.primaryGreenX = ToFloat(metadata->display_primaries[1][0]);
      info.primaryGreenY = ToFloat(metadata->display_primaries[1][1]);
      info.primaryBlueX = ToFloat(metadata->display_primaries[2][0]);
      info.primaryBlueY = ToFloat(metadata->display_primaries[2][1]);
      info.whitePointX = ToFloat(metadata->white_point[0]);
      info.whitePointY = ToFloat(metadata->white_point[1]);
    }
    if (metadata->has_luminance != 0) {
      info.minLuminance = ToFloat(metadata->min_luminance);
      info.maxLuminance = ToFloat(metadata->max_luminance);
    }
  }
  AVFrameSideData const* light = av_frame_get_side_data(frame, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL);
  if (light != nullptr && light->data != nullptr && light->size >= sizeof(AVContentLightMetadata)) {
    auto const* metadata = reinterpret_cast<AVContentLightMetadata const*>(light->data);
    info.hasContentLightLevel = true;
    // FFmpeg keeps both light levels as unsigned int, the description as 16 bits, which leaves a
    // range of 0 to 65535.
    info.maxCll = static_cast<uint16_t>(metadata->MaxCLL);
    info.maxFall = static_cast<uint16_t>(metadata->MaxFALL);
  }
}

// The side data of `type` the frame has, or a new one of `size` bytes (null if that fails).
AVFrameSideData* TakeSideData(AVFrame* frame, AVFrameSideDataType type, size_t size) {
  // Looks for an existing block first because av_frame_new_side_data appends another entry of the
  // same type. A block found this way may have a different size than the one asked for, so the
  // callers test the size again before they write.
  AVFrameSideData* sideData = av_frame_get_side_data(frame, type);
  return sideData != nullptr ? sideData : av_frame_new_side_data(frame, type, size);
}

// HDR fields of a description into frame side data.
void WriteHdrSideData(PictureInfo const& info, AVFrame* frame) {
  // The display block is written without a test of its flag: ConvertPictureToAvFrame calls this
  // after it has seen hasMasteringDisplay.
  AVFrameSideData* display =
      TakeSideData(frame, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA, sizeof(AVMasteringDisplayMetadata));
  if (display != nullptr && display->data != nullptr && display->size >= sizeof(AVMasteringDisplayMetadata)) {
    auto* metadata = reinterpret_cast<AVMasteringDisplayMetadata*>(display->data);
    // The limit av_d2q puts on numerator and denominator. It is large enough for small luminances
    // such as 1/10000 and for large ones such as 10000/1; 0.68 becomes 17/25.
    constexpr int MAX = 100000;
    // The description has one flag for primaries and luminance together, so both FFmpeg flags are
    // raised with it.
    metadata->has_primaries = 1;
    metadata->has_luminance = 1;
    metadata->display_primaries[0][0] = av_d2q(info.primaryRedX, MAX);
    metadata->display_primaries[0][1] = av_d2q(info.primaryRedY, MAX);
    metadata->display_primaries[1][0] = av_d2q(info.primaryGreenX, MAX);
    metadata->display_primaries[1][1] = av_d2q(info.primaryGreenY, MAX);
    metadata->display_primaries[2][0] = av_d2q(info.primaryBlueX, MAX);
    metadata->display_primaries[2][1] = av_d2q(info.primaryBlueY, MAX);
    metadata->white_point[0] = av_d2q(info.whitePointX, MAX);
    metadata->white_point[1] = av_d2q(info.whitePointY, MAX);
    metadata->min_luminance = av_d2q(info.minLuminance, MAX);
    metadata->max_luminance = av_d2q(info.maxLuminance, MAX);
  }
  // The light level has its own flag in the description; without it, a light level block already
  // on the frame is left alone.
  if (!info.hasContentLightLevel) {
    return;
  }
  AVFrameSideData* light = TakeSideData(frame, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL, sizeof(AVContentLightMetadata));
  if (light != nullptr && light->data != nullptr && light->size >= sizeof(AVContentLightMetadata)) {
    auto* metadata = reinterpret_cast<AVContentLightMetadata*>(light->data);
    metadata->MaxCLL = info.maxCll;
    metadata->MaxFALL = info.maxFall;
  }
}

// Returns 0 for a missing key as well as for a stored 0 or a text that does not start with a
// number. A caller that must tell these apart passes `found`; the others pass null.
long ReadMetadataNumber(AVFrame const* frame, char const* key, bool* found) {
  AVDictionaryEntry const* entry = av_dict_get(frame->metadata, key, nullptr, 0);
  if (found != nullptr) {
    *found = entry != nullptr;
  }
  return entry != nullptr ? std::strtol(entry->value, nullptr, 10) : 0;
}

// The position in the table is the index that AudioSpecificConfig and ADTS use for the rate, so
// the order must stay: 48000 gives 3 and 24000 gives 6. The match is exact, without rounding to a
// near rate, and a rate not in the table takes the fallback at the end.
int SamplingFrequencyIndex(int sampleRate) {
  static constexpr int RATES[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                  22050, 16000, 12000, 11025, 8000,  7350};
  for (int i = 0; i < static_cast<int>(std::size(RATES)); ++i) {
    if (RATES[i] == sampleRate) {
      return i;
    }
  }
  return 4; // 44100 Hz
}

// What an ADTS header needs of a stream's AudioSpecificConfig: the object
// type, rate index and channel configuration of the core AAC stream. With SBR
// or PS (HE-AAC, HE-AAC v2) signalled explicitly, the core is the object type
// that follows the extension, at the rate before the extension.
struct AacCoreConfig_t {
  // The audio object type as the configuration counts it; the ADTS profile is one less.
  unsigned objectType = 0;
  // An index into the rate table, not a rate in Hz.
  unsigned frequencyIndex = 0;
  // WriteAdtsHeader takes 0 as no channel information and keeps its own count then.
  unsigned channelConfig = 0;
};

// Reads the fields bit by bit from the start of the configuration. The bytes 0x12 0x10 are 00010
// 0100 0010 and then unused bits: object type 2 (LC), rate index 4 (44100 Hz), channel
// configuration 2. When the bits run out the result is false, but `config` may already be partly
// filled, so it counts for something only after a true result.
bool ReadAacCoreConfig(uint8_t const* data, int size, AacCoreConfig_t& config) {
  if (data == nullptr || size < 2) {
    return false;
  }
  // Widened to 64 bits before the multiplication, so the bit count cannot overflow an int.
  uint64_t const bits = static_cast<uint64_t>(size) * 8;
  uint64_t position = 0;
  bool exhausted = false;
  auto read = [&](unsigned count) {
    unsigned value = 0;
    for (unsigned i = 0; i < count; ++i) {
      // Running out of bits sets a flag and returns 0 instead of stopping the parse. The code
      // below can then read field after field without checks and test the flag once at the end.
      if (position >= bits) {
        exhausted = true;
        return 0u;
      }
      // Takes the most significant bit first: position 0 is bit 7 of the first byte, position 9 is
      // bit 6 of the second.
      value = (value << 1) | ((data[position / 8] >> (7 - position % 8)) & 1u);
      ++position;
    }
    return value;
  };
  auto objectType = [&] {
    unsigned const type = read(5);
    // 31 is an escape: six more bits follow and count from 32, so a following 10 means object type
    // 42.
    return type == 31 ? 32 + read(6) : type;
  };
  auto frequencyIndex = [&] {
    unsigned const index = read(4);
    // 15 announces an explicit rate of 24 bits in Hz. It is turned back into an index, since ADTS
    // has no room for a rate; one outside the table becomes index 4.
    return index == 15 ? static_cast<unsigned>(SamplingFrequencyIndex(static_cast<int>(read(24)))) : index;
  };
  constexpr unsigned SBR = 5;
  constexpr unsigned PS = 29;
  config.objectType = objectType();
  config.frequencyIndex = frequencyIndex();
  config.channelConfig = read(4);
  // For explicit HE-AAC the fields read so far are 5 or 29, the core rate and the channels. The
  // rate and the channels stay as they are and the extension type is replaced by that of the core,
  // which is typically 2.
  if (config.objectType == SBR || config.objectType == PS) {
    // The value is dropped, but the call must stay: it moves the position past the field, so that
    // the next read starts at the core's object type.
    frequencyIndex(); // the output rate
    config.objectType = objectType();
  }
  return !exhausted;
}

// Fills seven bytes, so `header` must have room for ADTS_HEADER_SIZE. The stream's
// AudioSpecificConfig is the first choice for profile, rate and channels; the profile and sample
// rate in the parameters serve when it is missing, cut short or outside what ADTS can carry.
void WriteAdtsHeader(AVCodecParameters const* parameters, int payloadSize, unsigned char* header) {
  // Channel configurations 1 to 6 are channel counts; eight channels (7.1) are configuration 7.
  int const channelCount = parameters->ch_layout.nb_channels;
  unsigned channels = channelCount == 8 ? 7u : static_cast<unsigned>(channelCount);
  // From here on `objectType` holds the ADTS profile, which is the audio object type minus one: LC
  // is object type 2 and profile 1.
  unsigned objectType = 1; // AAC LC
  unsigned frequencyIndex = 0;
  AacCoreConfig_t core;
  // ADTS carries the object types 1 to 4 (Main, LC, SSR, LTP) as profile 0 to 3.
  if (ReadAacCoreConfig(parameters->extradata, parameters->extradata_size, core) && core.objectType >= 1 &&
      core.objectType <= 4 && core.frequencyIndex < 13) {
    objectType = core.objectType - 1;
    frequencyIndex = core.frequencyIndex;
    // Configuration 0 leaves the layout to be described elsewhere in the stream, so the channel
    // count from the parameters stays in use.
    if (core.channelConfig != 0 && core.channelConfig <= 7) {
      channels = core.channelConfig;
    }
  } else {
    // Without a configuration: HE-AAC streams (profiles 4 and 28) are LC at
    // half the rate they decode to.
    int const profile = parameters->profile;
    // The sample rate of an HE-AAC stream is the rate after SBR, while ADTS names that of the
    // core: 48000 Hz here becomes 24000 Hz, index 6.
    bool const sbr = profile == AV_PROFILE_AAC_HE || profile == AV_PROFILE_AAC_HE_V2;
    // FFmpeg numbers Main, LC, SSR and LTP from 0 to 3, the same as ADTS, so the value goes in
    // without the minus one used above. Other profiles keep LC.
    if (profile >= AV_PROFILE_AAC_MAIN && profile <= AV_PROFILE_AAC_LTP) {
      objectType = static_cast<unsigned>(profile);
    }
    frequencyIndex =
        static_cast<unsigned>(SamplingFrequencyIndex(sbr ? parameters->sample_rate / 2 : parameters->sample_rate));
  }
  // The length includes the header. The field has 13 bits, so the longest frame it can express is
  // 8191 bytes, which leaves 8184 for the payload.
  unsigned const frameLength = static_cast<unsigned>(payloadSize + ADTS_HEADER_SIZE) & 0x1FFF;
  header[0] = 0xFF;
  header[1] = 0xF1; // MPEG-4, layer 0, no CRC
  header[2] = static_cast<unsigned char>((objectType << 6) | (frequencyIndex << 2) | ((channels >> 2) & 0x1));
  // The fields cross byte borders, so the channel number and the length are split. For LC at 48000
  // Hz in stereo with a payload of 200 bytes (profile 1, index 3, channels 2, length 207) the
  // bytes from here are 0x4C 0x80 0x19 0xFF 0xFC.
  header[3] = static_cast<unsigned char>(((channels & 0x3) << 6) | (frameLength >> 11));
  header[4] = static_cast<unsigned char>((frameLength >> 3) & 0xFF);
  header[5] = static_cast<unsigned char>(((frameLength & 0x7) << 5) | 0x1F); // fullness 0x7FF
  header[6] = 0xFC;                                                          // one raw data block
}

// True when the bytes already are one ADTS frame (as AAC from a transport
// stream is): the syncword, layer 0, and a frame length that fits the bytes.
bool IsAdtsFrame(uint8_t const* data, int size) {
  // The mask 0xF6 keeps the lower half of the syncword and the two layer bits and ignores the MPEG
  // version and CRC bits, so both 0xF1 and 0xF9 pass. The size is tested before the bytes are
  // read.
  if (data == nullptr || size < ADTS_HEADER_SIZE || data[0] != 0xFF || (data[1] & 0xF6) != 0xF0) {
    return false;
  }
  // Joins the 13 bits that WriteAdtsHeader spreads over three bytes: 0x80 0x19 0xFF gives 0 + 200
  // + 7 = 207.
  int const frameLength = ((data[3] & 0x3) << 11) | (data[4] << 3) | (data[5] >> 5);
  // A length below the header size cannot be a frame, and one above `size` means a cut frame or a
  // chance match of the syncword. Bytes after the frame are accepted.
  return frameLength >= ADTS_HEADER_SIZE && frameLength <= size;
}

// The frame channel that becomes channel `index` of a sound of `config`: the
// channel at the same position (a side channel stands in for a back one and
// the other way round, as the configurations read them), else the one at
// `index`. Low-frequency channels a configuration lacks are passed over.
uint64_t FrameChannelOf(AVChannelLayout const& layout, SoundInfo::ChannelConfig_e config, unsigned index) {
  // Channels can be matched by position only if the frame names its positions and the
  // configuration has a mask in the table; otherwise channel `index` maps to itself.
  int const value = static_cast<int>(config);
  if (layout.order != AV_CHANNEL_ORDER_NATIVE || value < 0 ||
      value >= static_cast<int>(std::size(SOUND_LAYOUT_MASKS))) {
    return index;
  }
  AVChannelLayout wanted{};
  // A layout made from a mask is of native order and owns no memory, so it needs no uninit.
  av_channel_layout_from_mask(&wanted, SOUND_LAYOUT_MASKS[value]);
  AVChannel const channel = av_channel_layout_channel_from_index(&wanted, index);
  // For a 4.1 frame read as 3/1, index 3 wants the back centre. The frame's channels are left,
  // right, centre, low frequency, back centre, so the result is 4 and the low-frequency channel is
  // skipped.
  int found = av_channel_layout_index_from_channel(&layout, channel);
  // Many layouts exist in a side and a back form. A 5.1 frame with back channels lacks the side
  // left that the table's 5.1 asks for, and its back left is taken instead.
  if (found < 0) {
    AVChannel alternative = AV_CHAN_NONE;
    switch (channel) {
    case AV_CHAN_BACK_LEFT:
      alternative = AV_CHAN_SIDE_LEFT;
      break;
    case AV_CHAN_BACK_RIGHT:
      alternative = AV_CHAN_SIDE_RIGHT;
      break;
    case AV_CHAN_SIDE_LEFT:
      alternative = AV_CHAN_BACK_LEFT;
      break;
    case AV_CHAN_SIDE_RIGHT:
      alternative = AV_CHAN_BACK_RIGHT;
      break;
    default:
      break;
    }
    found = alternative != AV_CHAN_NONE ? av_channel_layout_index_from_channel(&layout, alternative) : -1;
  }
  return found >= 0 ? static_cast<uint64_t>(found) : index;
}

// True when every channel the picture's pixel format needs holds whole lines
// of at least the picture's width, for all of its height; logs the first
// channel that does not. A picture of an unknown format or without a size is
// passed on for its consumer to judge.
bool PictureCoversItsSize(Oru::Picture const& picture) {
  AVPixelFormat const format = ConvertToAvFramePixelFormat(picture.GetInfo()->pixelFormat.format);
  AVPixFmtDescriptor const* descriptor = av_pix_fmt_desc_get(format);
  int64_t const width = picture.GetWidth();
  int64_t const height = picture.GetHeight();
  // The upper limits keep the casts to int below from changing the value.
  if (descriptor == nullptr || width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX) {
    return true;
  }
  // The least number of bytes a line of each plane needs, without padding. For NV12 at width 1920
  // both planes need 1920 bytes, as the chroma plane holds pairs of half the width.
  int rowBytes[4] = {};
  if (av_image_fill_linesizes(rowBytes, format, static_cast<int>(width)) < 0) {
    return true;
  }
  int const planes = av_pix_fmt_count_planes(format);
  for (int plane = 0; plane < planes && plane < static_cast<int>(Oru::Picture::MAX_CHANNELS); ++plane) {
    uint64_t const lines =
        plane == 0 ? static_cast<uint64_t>(height)
                   : static_cast<uint64_t>(AV_CEIL_RSHIFT(static_cast<int>(height), descriptor->log2_chroma_h));
    uint64_t const lineSize = picture.GetChannelLineSize(static_cast<uint64_t>(plane));
    Tz::CSlice<unsigned char> const& channel = picture.GetChannel(static_cast<uint64_t>(plane));
    // The order of the tests matters: a line size of 0 is below the needed row and ends the
    // condition before the division. Dividing the size, rather than multiplying lines by line
    // size, also avoids an overflow for very large values.
    if (channel.GetData() == nullptr || lineSize < static_cast<uint64_t>(rowBytes[plane]) ||
        channel.GetSize() / lineSize < lines) {
      Tz::MyPrintf("ConvertPictureToAvFrame(): Channel %d does not cover a %lldx%lld %s picture", plane,
                   static_cast<long long>(width), static_cast<long long>(height), descriptor->name);
      return false;
    }
  }
  return true;
}

} // namespace

// ---- Timestamps and codec settings ----

int64_t ConvertPtsToAvPts(Oru::Pcr const& pts) { return pts.IsValid() ? pts.GetBase() : AV_NOPTS_VALUE; }

// A count too large for the 27 MHz clock gives an invalid time, as a missing one does.
Oru::Pcr ConvertAvPtsToPts(int64_t pts) { return pts == AV_NOPTS_VALUE ? Oru::Pcr() : Oru::Pcr(pts, 0); }

// Takes a time in a time base of the caller's choice. At 1/25, a value of 3 is 0.12 seconds and
// becomes 3,240,000 ticks of 27 MHz. A time base that is zero or negative in either part gives an
// invalid time, as it could not be rescaled.
Oru::Pcr ConvertAvPtsToPts(int64_t pts, AVRational timeBase) {
  if (pts == AV_NOPTS_VALUE || timeBase.num <= 0 || timeBase.den <= 0) {
    return {};
  }
  // FFmpeg gives INT64_MIN for a result that does not fit.
  int64_t const ticks = av_rescale_q(pts, timeBase, CLOCK_TIME_BASE);
  // The single-argument constructor takes full clock ticks, unlike the base and extension pair in
  // the overload above.
  return ticks == INT64_MIN ? Oru::Pcr() : Oru::Pcr(ticks);
}

// Named layouts are matched by mask, where a low-frequency channel next to fewer than five others
// is ignored: 2.1 counts as stereo and 4.1 as 3/1. Layouts without a match are sorted by channel
// count alone.
AudioInfo::ChannelConfig_e GetAudioCodecChannelConfig(AVCodecParameters* parameters) {
  switch (NativeMask(parameters->ch_layout)) {
  case AV_CH_FRONT_CENTER:
    return AudioInfo::CHANNEL_CONFIG_MONO;
  case AV_CH_LAYOUT_STEREO:
  case AV_CH_LAYOUT_2POINT1:
    return AudioInfo::CHANNEL_CONFIG_STEREO;
  case AV_CH_LAYOUT_SURROUND:
  case AV_CH_LAYOUT_3POINT1:
    return AudioInfo::CHANNEL_CONFIG_3_0;
  case AV_CH_LAYOUT_2_1:
    return AudioInfo::CHANNEL_CONFIG_2_1;
  case AV_CH_LAYOUT_4POINT0:
  case AV_CH_LAYOUT_4POINT1:
    return AudioInfo::CHANNEL_CONFIG_3_1;
  case AV_CH_LAYOUT_QUAD:
  case AV_CH_LAYOUT_2_2:
    return AudioInfo::CHANNEL_CONFIG_2_2;
  case AV_CH_LAYOUT_5POINT1_BACK:
  case AV_CH_LAYOUT_5POINT1:
    return AudioInfo::CHANNEL_CONFIG_5_1;
  case AV_CH_LAYOUT_7POINT1:
    return AudioInfo::CHANNEL_CONFIG_7_1;
  default:
    break;
  }
  int const channels = parameters->ch_layout.nb_channels;
  // A count of 0 ends here too, so a stream without channel information is reported as mono.
  if (channels <= 1) {
    return AudioInfo::CHANNEL_CONFIG_MONO;
  }
  // Three channels of unknown positions count as stereo, since nothing tells 3/0 from 2/1.
  if (channels <= 3) {
    return AudioInfo::CHANNEL_CONFIG_STEREO;
  }
  if (channels <= 5) {
    return AudioInfo::CHANNEL_CONFIG_2_2;
  }
  if (channels <= 7) {
    return AudioInfo::CHANNEL_CONFIG_6_OR_7;
  }
  return AudioInfo::CHANNEL_CONFIG_8_OR_MORE;
}

AudioInfo::BitsPerSample_e GetAudioCodecBitsPerSample(AVCodecParameters* parameters) {
  switch (parameters->bits_per_coded_sample) {
  case 16:
    return AudioInfo::BITS_PER_SAMPLE_16;
  case 20:
    return AudioInfo::BITS_PER_SAMPLE_20;
  case 24:
    return AudioInfo::BITS_PER_SAMPLE_24;
  case 32:
    return AudioInfo::BITS_PER_SAMPLE_32;
  default:
    // Streams that give no sample size have 0 here, so they are logged and reported as unknown as
    // well.
    Tz::MyPrintf("Unsupported bits_per_coded_sample %d for audio stream", parameters->bits_per_coded_sample);
    return AudioInfo::BITS_PER_SAMPLE_UNKNOWN;
  }
}

// Leaving out a default lets compilers warn about a new enumerator; a value outside the enum drops
// through to the unknown profile.
int TranslateProfileToFfmpeg(Oru::AudioEncoder::Profile_e profile) {
  switch (profile) {
  case Oru::AudioEncoder::PROFILE_AAC_MAIN:
    return AV_PROFILE_AAC_MAIN;
  case Oru::AudioEncoder::PROFILE_AAC_LC:
    return AV_PROFILE_AAC_LOW;
  case Oru::AudioEncoder::PROFILE_HE_AAC:
    return AV_PROFILE_AAC_HE;
  case Oru::AudioEncoder::PROFILE_HE_AAC_V2:
    return AV_PROFILE_AAC_HE_V2;
  }
  return AV_PROFILE_UNKNOWN;
}

// Gives a mask, not an AVChannelLayout, so a caller has to build the layout from it.
uint64_t TranslateChannelLayoutToFfmpeg(AudioInfo::ChannelConfig_e config) {
  switch (config) {
  case AudioInfo::CHANNEL_CONFIG_MONO:
    return AV_CH_LAYOUT_MONO;
  case AudioInfo::CHANNEL_CONFIG_3_0:
    return AV_CH_LAYOUT_SURROUND;
  case AudioInfo::CHANNEL_CONFIG_3_1:
    return AV_CH_LAYOUT_4POINT0;
  case AudioInfo::CHANNEL_CONFIG_5_1:
    return AV_CH_LAYOUT_5POINT1;
  case AudioInfo::CHANNEL_CONFIG_7_1:
    return AV_CH_LAYOUT_7POINT1;
  default: // 2/1 and 2/2 are encoded as stereo
    return AV_CH_LAYOUT_STEREO;
  }
}

// Finds the matching sound configuration and asks SoundInfo for its channel count, so that the
// counts themselves are kept in one place. A configuration without a case here counts as stereo.
unsigned TranslateChannelLayoutToChannelCount(AudioInfo::ChannelConfig_e config) {
  SoundInfo::ChannelConfig_e soundConfig = SoundInfo::CHANNEL_CONFIG_STEREO;
  switch (config) {
  case AudioInfo::CHANNEL_CONFIG_MONO:
    soundConfig = SoundInfo::CHANNEL_CONFIG_MONO;
    break;
  case AudioInfo::CHANNEL_CONFIG_STEREO:
  case AudioInfo::CHANNEL_CONFIG_9:
    soundConfig = SoundInfo::CHANNEL_CONFIG_STEREO;
    break;
  case AudioInfo::CHANNEL_CONFIG_3_0:
    soundConfig = SoundInfo::CHANNEL_CONFIG_3_0;
    break;
  case AudioInfo::CHANNEL_CONFIG_2_1:
    soundConfig = SoundInfo::CHANNEL_CONFIG_2_1;
    break;
  case AudioInfo::CHANNEL_CONFIG_3_1:
    soundConfig = SoundInfo::CHANNEL_CONFIG_3_1;
    break;
  case AudioInfo::CHANNEL_CONFIG_2_2:
    soundConfig = SoundInfo::CHANNEL_CONFIG_QUAD;
    break;
  case AudioInfo::CHANNEL_CONFIG_5_1:
    soundConfig = SoundInfo::CHANNEL_CONFIG_5_1;
    break;
  case AudioInfo::CHANNEL_CONFIG_7_1:
    soundConfig = SoundInfo::CHANNEL_CONFIG_7_1;
    break;
  default:
    break;
  }
  return SoundInfo::GetChannelCount(soundConfig);
}

// Several framework values may share one FFmpeg profile: the two HEVC Main values do, and so do
// the two range extension ones. A profile without a case gives FFmpeg's unknown value.
int ConvertVideoProfileToAvProfile(VideoInfo::Profile_e profile) {
  switch (profile) {
  case VideoInfo::PROFILE_MPEG2_SIMPLE:
    return AV_PROFILE_MPEG2_SIMPLE;
  case VideoInfo::PROFILE_MPEG2_MAIN:
    return AV_PROFILE_MPEG2_MAIN;
  case VideoInfo::PROFILE_MPEG2_422:
    return AV_PROFILE_MPEG2_422;
  case VideoInfo::PROFILE_MPEG2_SNR_SCALABLE:
    return AV_PROFILE_MPEG2_SNR_SCALABLE;
  case VideoInfo::PROFILE_MPEG2_SPATIALLY_SCALABLE:
    return AV_PROFILE_MPEG2_SS;
  case VideoInfo::PROFILE_MPEG2_HIGH:
    return AV_PROFILE_MPEG2_HIGH;
  case VideoInfo::PROFILE_AVC_BASELINE:
    return AV_PROFILE_H264_BASELINE;
  case VideoInfo::PROFILE_AVC_CONSTRAINED_BASELINE:
    return AV_PROFILE_H264_CONSTRAINED_BASELINE;
  case VideoInfo::PROFILE_AVC_MAIN:
    return AV_PROFILE_H264_MAIN;
  case VideoInfo::PROFILE_AVC_EXTENDED:
    return AV_PROFILE_H264_EXTENDED;
  case VideoInfo::PROFILE_AVC_HIGH:
    return AV_PROFILE_H264_HIGH;
  case VideoInfo::PROFILE_AVC_HIGH_10:
    return AV_PROFILE_H264_HIGH_10;
  case VideoInfo::PROFILE_AVC_HIGH_422:
    return AV_PROFILE_H264_HIGH_422;
  case VideoInfo::PROFILE_AVC_HIGH_444:
    return AV_PROFILE_H264_HIGH_444;
  case VideoInfo::PROFILE_HEVC_MAIN:
  case VideoInfo::PROFILE_HEVC_MAIN_28:
    return AV_PROFILE_HEVC_MAIN;
  case VideoInfo::PROFILE_HEVC_MAIN_10:
    return AV_PROFILE_HEVC_MAIN_10;
  case VideoInfo::PROFILE_HEVC_MAIN_STILL_PICTURE:
    return AV_PROFILE_HEVC_MAIN_STILL_PICTURE;
  case VideoInfo::PROFILE_HEVC_REXT:
  case VideoInfo::PROFILE_HEVC_REXT_24:
    return AV_PROFILE_HEVC_REXT;
  case VideoInfo::PROFILE_AVC_HIGH_10_INTRA:
    return AV_PROFILE_H264_HIGH_10_INTRA;
  case VideoInfo::PROFILE_AVC_HIGH_422_INTRA:
    return AV_PROFILE_H264_HIGH_422_INTRA;
  case VideoInfo::PROFILE_AVC_HIGH_444_INTRA:
    return AV_PROFILE_H264_HIGH_444_INTRA;
  default:
    return AV_PROFILE_UNKNOWN;
  }
}

int ConvertVideoLevelToAvAvcLevel(VideoInfo::Level_e level) {
  // Levels 1 (5) to 5.2 (21); 1b (6) is FFmpeg's 9.
  static constexpr int LEVELS[] = {10, 9, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51, 52};
  // The table starts at level 1, so its value is the offset: value 16 is index 11 and gives 40,
  // level 4. A level below the first entry has a negative index and, like one past the end, gives
  // the unknown level.
  int const index = static_cast<int>(level) - VideoInfo::LEVEL_1;
  return index >= 0 && index < static_cast<int>(std::size(LEVELS)) ? LEVELS[index] : AV_LEVEL_UNKNOWN;
}

// The entries of -99, FFmpeg's unknown level, fill the values that have no HEVC level and keep the
// later ones in place. Value 16 is index 14 and gives 120, which is 30 times level 4.
int ConvertVideoLevelToAvHevcLevel(VideoInfo::Level_e level) {
  // Values 2 to 24; FFmpeg counts HEVC levels as 30 times the level number.
  static constexpr int LEVELS[] = {0,  1,   1,   30,  -99, -99, -99, -99, 60,  63,  -99, 90,
                                   93, -99, 120, 123, -99, 150, 153, 156, 180, 183, 186};
  int const index = static_cast<int>(level) - VideoInfo::LEVEL_MAIN;
  return index >= 0 && index < static_cast<int>(std::size(LEVELS)) ? LEVELS[index] : AV_LEVEL_UNKNOWN;
}

// ---- Pictures ----

void UnrefAvBuffer(void* buffer) {
  // av_buffer_unref wants the address of the pointer and sets it to null. Here that is a local
  // copy, so a caller's pointer keeps its old value and must not be used again.
  auto* reference = static_cast<AVBufferRef*>(buffer);
  av_buffer_unref(&reference);
}

// The free callback of the buffers GetAvBufferFromPicture makes. The bytes are not freed directly:
// deleting the slice copy gives up its hold on the memory, which other slices may still use.
void FreeBuffer(void* opaque, uint8_t* /*data*/) { delete static_cast<Tz::CSlice<unsigned char>*>(opaque); }

// The slice shares the plane's memory and holds its own reference, so it stays valid after the
// frame is unreferenced. A missing buffer, an unusable line size or a failed reference gives an
// empty slice.
Tz::CSlice<unsigned char> GetVideoBufferFromAvFrame(AVFrame* frame, uint64_t plane) {
  // The plane number is tested before it is narrowed to int. Several planes may lie in one buffer;
  // each slice then has its own reference to it and starts at its own plane.
  AVBufferRef* buffer =
      plane < AV_NUM_DATA_POINTERS ? av_frame_get_plane_buffer(frame, static_cast<int>(plane)) : nullptr;
  if (buffer == nullptr) {
    Tz::MyPrintf("Missing buffer for plane %zu\n", static_cast<size_t>(plane));
    return {};
  }
  uint8_t* data = frame->data[plane];
  int const lineSize = frame->linesize[plane];
  int64_t const lines = PlaneHeight(frame, plane);
  if (lineSize <= 0 || lines <= 0) {
    return {}; // a picture cannot describe bottom-up planes
  }
  // Never reach past the buffer, however the frame was put together.
  uint64_t const size = std::min<uint64_t>(static_cast<uint64_t>(lineSize) * static_cast<uint64_t>(lines),
                                           BytesLeftInBuffer(buffer, data));
  Tz::CPtrRef* holder = HoldBuffer(buffer);
  if (holder == nullptr) {
    return {};
  }
  return Tz::CSlice<unsigned char>(holder, data, size);
}

// The caller owns the returned reference. Null means that the channel is empty or that FFmpeg had
// no memory for the buffer.
AVBufferRef* GetAvBufferFromPicture(Oru::Picture const& picture, Oru::Picture::Channel_e channel) {
  Tz::CSlice<unsigned char> const& slice = picture.GetChannel(channel);
  if (slice.GetData() == nullptr) {
    return nullptr;
  }
  // Others may hold the picture too: FFmpeg must copy before it writes.
  auto* copy = new Tz::CSlice<unsigned char>(slice);
  AVBufferRef* buffer = av_buffer_create(copy->GetData(), copy->GetSize(), &FreeBuffer, copy, AV_BUFFER_FLAG_READONLY);
  // The free callback does not run for a buffer that was not created, so the copy must be deleted
  // here or it leaks.
  if (buffer == nullptr) {
    delete copy;
  }
  return buffer;
}

// Stores the values as text under the keys that GetAvFrameRate and IsAvFrameField read. With flags
// of 0 a second call replaces the earlier values.
void SetAvFrameMetadata(AVFrame* frame, AVRational frameRate, bool field) {
  av_dict_set_int(&frame->metadata, "fpsNum", frameRate.num, 0);
  av_dict_set_int(&frame->metadata, "fpsDen", frameRate.den, 0);
  av_dict_set_int(&frame->metadata, "field", field ? 1 : 0, 0);
}

// A frame without these entries has the rate 0/0, which callers get without a warning.
AVRational GetAvFrameRate(AVFrame const* frame) {
  return {static_cast<int>(ReadMetadataNumber(frame, "fpsNum", nullptr)),
          static_cast<int>(ReadMetadataNumber(frame, "fpsDen", nullptr))};
}

// A missing entry is logged and taken as a whole frame; a stored 0 gives the same result without
// the log.
bool IsAvFrameField(AVFrame const* frame) {
  bool found = false;
  long const field = ReadMetadataNumber(frame, "field", &found);
  if (!found) {
    Tz::MyPrintf("Field info not set on frame");
    return false;
  }
  return field != 0;
}

// Searches the table for the format, as its index is the framework's value: NV12 stands at index
// 8. A format it lacks leaves `format` at the default of PixelFormat_t.
PictureInfo::PixelFormat_t ConvertToPicturePixelFormat(AVPixelFormat format, bool flag) {
  PictureInfo::PixelFormat_t result;
  result.flag = flag;
  for (int i = 0; i < static_cast<int>(std::size(PIXEL_FORMATS)); ++i) {
    if (PIXEL_FORMATS[i] == format) {
      result.format = static_cast<PictureInfo::PixelFormat_e>(i);
      break;
    }
  }
  return result;
}

// The reverse of ConvertToPicturePixelFormat, by direct index. The range test covers values
// outside the table, which give AV_PIX_FMT_NONE.
AVPixelFormat ConvertToAvFramePixelFormat(PictureInfo::PixelFormat_e format) {
  int const index = static_cast<int>(format);
  return index >= 0 && index < static_cast<int>(std::size(PIXEL_FORMATS)) ? PIXEL_FORMATS[index] : AV_PIX_FMT_NONE;
}

AVColorTransferCharacteristic ConvertTransCharsToAvTransChars(PictureInfo::TransChars_e transChars) {
  int const index = static_cast<int>(transChars);
  // Values past the table become FFmpeg's unspecified; value 0 is inside it and gives the reserved
  // entry.
  return index >= 0 && index < static_cast<int>(std::size(TRANS_CHARS)) ? TRANS_CHARS[index] : AVCOL_TRC_UNSPECIFIED;
}

PictureInfo::TransChars_e ConvertAvTransCharsToTransChars(AVColorTransferCharacteristic transChars) {
  // FFmpeg 0 (reserved), 2 (unspecified) and 3 (reserved) all give 0, as every value the table lacks.
  for (int i = 1; i < static_cast<int>(std::size(TRANS_CHARS)); ++i) {
    if (TRANS_CHARS[i] == transChars) {
      return static_cast<PictureInfo::TransChars_e>(i);
    }
  }
  return PictureInfo::TRANS_CHARS_UNSPECIFIED;
}

// The picture shares the frame's planes. Its rate comes from the metadata written by
// SetAvFrameMetadata, not from a field of the frame, so it is 0/0 if that was not called.
Oru::Picture ConvertAvFrameToPicture(AVFrame* frame) {
  AVRational const rate = GetAvFrameRate(frame);
  auto info = std::make_shared<PictureInfo>();
  ReadHdrSideData(frame, *info);
  info->width = frame->width;
  info->height = frame->height;
  info->frameRateNum = rate.num;
  info->frameRateDen = rate.den;
  info->aspectRatioNum = frame->sample_aspect_ratio.num;
  info->aspectRatioDen = frame->sample_aspect_ratio.den;
  info->pixelFormat = ConvertToPicturePixelFormat(static_cast<AVPixelFormat>(frame->format), false);
  info->transChars = ConvertAvTransCharsToTransChars(frame->color_trc);
  info->scanType = (frame->flags & AV_FRAME_FLAG_INTERLACED) != 0 ? PictureInfo::SCAN_TYPE_INTERLACED
                                                                  : PictureInfo::SCAN_TYPE_PROGRESSIVE;

  Tz::CSlice<unsigned char> slices[Oru::Picture::MAX_CHANNELS];
  slices[0] = GetVideoBufferFromAvFrame(frame, 0);
  slices[1] = GetVideoBufferFromAvFrame(frame, 1);
  // Formats with two planes, such as NV12, have no plane 2; asking for it would log a missing
  // buffer for each picture.
  if (frame->linesize[2] > 0) {
    slices[2] = GetVideoBufferFromAvFrame(frame, 2);
  }
  // A channel without memory has no lines either.
  unsigned long lineSizes[Oru::Picture::MAX_CHANNELS];
  for (unsigned i = 0; i < Oru::Picture::MAX_CHANNELS; ++i) {
    lineSizes[i] =
        frame->linesize[i] > 0 && slices[i].GetData() != nullptr ? static_cast<unsigned long>(frame->linesize[i]) : 0;
  }
  return Oru::Picture(std::move(info), ConvertAvPtsToPts(frame->pts), slices, lineSizes);
}

Oru::Picture ConvertAvFramesToInterlacedPicture(AVFrame const* first, AVFrame const* second) {
  auto info = std::make_shared<PictureInfo>();
  ReadHdrSideData(first, *info);
  AVRational const fieldRate = GetAvFrameRate(first);
  // Two fields make one picture: a field rate of 60000/1001 gives 30000/1001 pictures per second.
  info->frameRateNum = fieldRate.num / 2; // fields carry the field rate
  info->frameRateDen = fieldRate.den;
  info->width = first->width;
  info->aspectRatioNum = first->sample_aspect_ratio.num;
  info->aspectRatioDen = first->sample_aspect_ratio.den;
  info->pixelFormat = ConvertToPicturePixelFormat(static_cast<AVPixelFormat>(first->format), false);
  info->scanType = PictureInfo::SCAN_TYPE_INTERLACED;
  info->transChars = ConvertAvTransCharsToTransChars(first->color_trc);

  // Half-height fields are read line by line; full-height frames every other
  // line, the second from its line 1.
  bool const halfHeight = (first->flags & AV_FRAME_FLAG_INTERLACED) != 0;
  // A full-height frame contributes half of its lines, so its source advances by two lines for
  // each one copied.
  int const step = halfHeight ? 1 : 2;
  info->height = halfHeight ? 2 * static_cast<int64_t>(first->height) : first->height;
  // Codecs that work in blocks of 16 lines store 1080-line video as 1088, so two fields of 544
  // lines add up to this. The last 8 lines are padding and are left out.
  if (info->height == 1088) {
    info->height = 1080;
  }

  // A field without a time gives a picture without a time.
  Oru::Picture picture(std::move(info), ConvertAvPtsToPts(first->pts), true);

  AVFrame const* const fields[2] = {first, second};
  for (unsigned channel = 0; channel < Oru::Picture::MAX_CHANNELS; ++channel) {
    unsigned char* destination = picture.GetChannel(channel).GetData();
    uint64_t const destinationStride = picture.GetChannelLineSize(channel);
    uint64_t const lines = picture.GetChannelHeight(channel);
    // Formats with fewer planes leave the remaining channels without memory.
    if (destination == nullptr || lines == 0 || destinationStride == 0) {
      continue;
    }
    // Where each field's lines start, how far apart they are, how many bytes
    // of each both sides hold and how many lines the field has.
    uint8_t const* source[2] = {nullptr, nullptr};
    uint64_t sourceStride[2] = {0, 0};
    uint64_t lineBytes[2] = {0, 0};
    uint64_t linesLeft[2] = {0, 0};
    for (int f = 0; f < 2; ++f) {
      AVFrame const* field = fields[f];
      int const lineSize = field->linesize[channel];
      int64_t const planeLines = PlaneHeight(field, channel);
      // The counters of a plane the field does not have stay 0, so its lines are filled with zeros
      // below instead of being read.
      if (field->data[channel] == nullptr || lineSize <= 0 || planeLines <= 0) {
        continue;
      }
      int64_t const firstLine = halfHeight ? 0 : f;
      source[f] = field->data[channel] + firstLine * lineSize;
      sourceStride[f] = static_cast<uint64_t>(lineSize) * static_cast<uint64_t>(step);
      // The smaller of the two line sizes, so a copy neither reads past the source line nor writes
      // past the destination line.
      lineBytes[f] = std::min<uint64_t>(destinationStride, static_cast<uint64_t>(lineSize));
      // Rounds up, as the first field owns the extra line of an odd height: 5 lines at step 2 give
      // 3 for the first field and 2 for the second. With step 1 it is the plane's own line count.
      linesLeft[f] = planeLines > firstLine ? static_cast<uint64_t>(planeLines - firstLine + step - 1) / step : 0;
    }
    // Without this plane in the first field the channel is passed over as a whole, even if the
    // second field has it.
    if (lineBytes[0] == 0) {
      continue;
    }
    for (uint64_t n = 0; n < lines; ++n) {
      int const f = static_cast<int>(n & 1);
      unsigned char* line = destination + n * destinationStride;
      uint64_t copied = 0;
      // The destination can have more lines than a field supplies; counting down keeps the source
      // pointer inside the plane.
      if (linesLeft[f] > 0) {
        std::memmove(line, source[f], lineBytes[f]);
        copied = lineBytes[f];
        source[f] += sourceStride[f];
        --linesLeft[f];
      }
      // Clears what was not copied, so no uninitialised bytes remain: the last 64 bytes for a
      // source line of 1920 and a stride of 1984, or the whole line when the field had none left.
      if (copied < destinationStride) {
        std::memset(line + copied, 0, destinationStride - copied);
      }
    }
  }
  return picture;
}

// Makes the frame refer to the picture's own memory through read-only buffers. Each buffer holds a
// copy of its slice, so the picture may be destroyed before the frame.
bool ConvertPictureToAvFrame(Oru::Picture const& picture, AVFrame* frame) {
  std::shared_ptr<PictureInfo> const& info = picture.GetInfo();
  // Tested before anything is written, so a refused picture leaves the frame as it was. FFmpeg
  // works from format, size and line size and would read past a channel that is too short for
  // them.
  if (!PictureCoversItsSize(picture)) {
    return false;
  }
  if (info->hasMasteringDisplay) {
    WriteHdrSideData(*info, frame);
  }
  frame->format = ConvertToAvFramePixelFormat(info->pixelFormat.format);
  frame->width = static_cast<int>(picture.GetWidth());
  frame->height = static_cast<int>(picture.GetHeight());
  frame->sample_aspect_ratio = {static_cast<int>(info->aspectRatioNum), static_cast<int>(info->aspectRatioDen)};
  frame->color_trc = ConvertTransCharsToAvTransChars(info->transChars);
  av_dict_set_int(&frame->metadata, "frameRateNum", info->frameRateNum, 0);
  av_dict_set_int(&frame->metadata, "frameRateDen", info->frameRateDen, 0);
  // Any scan type but progressive goes to FFmpeg as interlaced, in the field
  // order of the description (top field first unless it says otherwise).
  frame->flags &= ~(AV_FRAME_FLAG_INTERLACED | AV_FRAME_FLAG_TOP_FIELD_FIRST);
  if (info->scanType != PictureInfo::SCAN_TYPE_PROGRESSIVE) {
    frame->flags |= AV_FRAME_FLAG_INTERLACED;
    if (info->topFieldFirst) {
      frame->flags |= AV_FRAME_FLAG_TOP_FIELD_FIRST;
    }
  }
  frame->pts = ConvertPtsToAvPts(picture.GetPts());
  for (unsigned i = 0; i < Oru::Picture::MAX_CHANNELS; ++i) {
    // Gives back the reference a reused frame still holds; overwriting the pointer would leak it.
    av_buffer_unref(&frame->buf[i]);
    frame->linesize[i] = static_cast<int>(picture.GetChannelLineSize(i));
    frame->buf[i] = GetAvBufferFromPicture(picture, static_cast<Oru::Picture::Channel_e>(i));
    frame->data[i] = frame->buf[i] != nullptr ? frame->buf[i]->data : nullptr;
    // A channel without memory must not keep a line size, or the frame would describe a plane it
    // does not have.
    if (frame->data[i] == nullptr) {
      frame->linesize[i] = 0;
    }
  }
  return true;
}

// ---- Sounds ----

void FreeSoundBuffer(void* opaque, uint8_t* /*data*/) { delete static_cast<Tz::CSlice<float>*>(opaque); }

// The counterpart of GetAvBufferFromPicture for one channel of samples. The size is in bytes: 1024
// samples make 4096. The caller owns the reference, and null means an empty channel or a failed
// allocation.
AVBufferRef* GetAvBufferFromSound(Oru::Sound const& sound, uint64_t channel) {
  Tz::CSlice<float> const& slice = sound.GetChannel(channel);
  if (slice.GetData() == nullptr) {
    return nullptr;
  }
  // Others may hold the sound too: FFmpeg must copy before it writes.
  auto* copy = new Tz::CSlice<float>(slice);
  AVBufferRef* buffer =
      av_buffer_create(reinterpret_cast<uint8_t*>(copy->GetData()), sound.GetSampleCount() * sizeof(float),
                       &FreeSoundBuffer, copy, AV_BUFFER_FLAG_READONLY);
  // As for pictures, a failed creation does not run the free callback, so the copy is deleted
  // here.
  if (buffer == nullptr) {
    delete copy;
  }
  return buffer;
}

// Shares one channel of a planar frame with a reference of its own. The samples are taken to be
// float, so the caller has to check the format first.
Tz::CSlice<float> GetSoundBufferFromAvFrame(AVFrame* frame, uint64_t channel) {
  AVBufferRef* buffer = channel < static_cast<uint64_t>(INT32_MAX)
                            ? av_frame_get_plane_buffer(frame, static_cast<int>(channel))
                            : nullptr;
  if (buffer == nullptr) {
    Tz::MyPrintf("Missing buffer for channel %zu\n", static_cast<size_t>(channel));
    return {};
  }
  // Read from extended_data because a planar frame with more than eight channels has the rest of
  // its planes there and not in `data`.
  auto* data = reinterpret_cast<float*>(frame->extended_data[channel]);
  // The frame's sample count is limited to the whole floats left in the buffer, so the slice
  // cannot reach past its end.
  uint64_t const samples = std::min<uint64_t>(static_cast<uint64_t>(frame->nb_samples),
                                              BytesLeftInBuffer(buffer, frame->extended_data[channel]) / sizeof(float));
  Tz::CPtrRef* holder = HoldBuffer(buffer);
  if (holder == nullptr) {
    return {};
  }
  return Tz::CSlice<float>(holder, data, samples);
}

namespace {

// The buffers behind the channels of one sound made from a frame, with the
// one holder every channel slice of that sound shares, in one allocation.
struct SharedSoundBuffers {
  // The holder sits inside the object it manages and has this object as its target. Releasing its
  // last reference therefore destroys the buffers and the holder together, which is why the object
  // must live on the heap.
  SharedSoundBuffers() : holder(this, nullptr, &Destroy) {}
  ~SharedSoundBuffers() {
    for (unsigned i = 0; i < count; ++i) {
      av_buffer_unref(&buffers[i]);
    }
  }
  // A copy would give back the same buffer references twice, and its holder would still point to
  // the first object.
  SharedSoundBuffers(SharedSoundBuffers const&) = delete;
  SharedSoundBuffers& operator=(SharedSoundBuffers const&) = delete;

  static void Destroy(Tz::CPtrRef* holder) { delete static_cast<SharedSoundBuffers*>(holder->GetObject()); }

  // Keeps `buffer` (once, however many channels it carries): the frame's own
  // reference when `take` and the frame has it in `buf`, else a new one.
  bool Keep(AVFrame* frame, AVBufferRef* buffer, bool take) {
    for (unsigned i = 0; i < count; ++i) {
      // Compared with the frame's reference, not with the kept one, because a new reference has a
      // different address. Channels in one shared buffer so add a single entry.
      if (sources[i] == buffer) {
        return true;
      }
    }
    AVBufferRef* kept = nullptr;
    for (int i = 0; take && i < AV_NUM_DATA_POINTERS; ++i) {
      if (frame->buf[i] == buffer) {
        // Moves the reference without touching its count. The null left in the frame stops a later
        // unref of the frame from giving it back a second time.
        kept = std::exchange(frame->buf[i], nullptr);
        break;
      }
    }
    // Reached when nothing is to be taken, or when the buffer is not in `buf`, as with planes held
    // in the frame's extended buffers.
    if (kept == nullptr) {
      kept = av_buffer_ref(buffer);
    }
    // A null reference means FFmpeg had no memory; unref accepts it. With at most eight channels
    // the array has room, so the second test guards its bound for other callers.
    if (kept == nullptr || count == std::size(buffers)) {
      av_buffer_unref(&kept);
      return false;
    }
    sources[count] = buffer;
    buffers[count++] = kept;
    return true;
  }

  // Its reference count decides how long this whole object lives; each slice handed out accounts
  // for one reference.
  Tz::CPtrRef holder;
  AVBufferRef* buffers[AV_NUM_DATA_POINTERS] = {};
  AVBufferRef const* sources[AV_NUM_DATA_POINTERS] = {}; // the frame's references they came from
  // The number of filled entries in both arrays, which can be lower than the number of channels
  // when some share a buffer.
  unsigned count = 0;
};

// Frame channels `frameChannels[0..channels)` (at most eight) of a planar
// frame as slices sharing one holder; a channel without a buffer is logged
// and left empty.
void ShareSoundChannels(AVFrame* frame, uint64_t const* frameChannels, unsigned channels, bool take,
                        Tz::CSlice<float>* slices) {
  // With `take` set, Keep removes references from `buf`, and FFmpeg's lookup searches that array.
  // A later channel in the same buffer would no longer be found if the lookup came afterwards.
  AVBufferRef* planes[AV_NUM_DATA_POINTERS] = {};
  for (unsigned i = 0; i < channels; ++i) {
    // All found before any is taken out of the frame.
    planes[i] = av_frame_get_plane_buffer(frame, static_cast<int>(frameChannels[i]));
  }
  auto* shared = new SharedSoundBuffers;
  unsigned references = 0;
  for (unsigned i = 0; i < channels; ++i) {
    if (planes[i] == nullptr) {
      Tz::MyPrintf("Missing buffer for channel %zu\n", static_cast<size_t>(i));
      continue;
    }
    if (!shared->Keep(frame, planes[i], take)) {
      continue;
    }
    // The holder is created with one reference, so six channels need five more. Adding one for the
    // first slice too would leave a count that never reaches zero.
    if (references++ > 0) {
      shared->holder.AddRef(); // the first slice adopts the holder's initial reference
    }
    uint8_t* const data = frame->extended_data[frameChannels[i]];
    uint64_t const samples = std::min<uint64_t>(static_cast<uint64_t>(frame->nb_samples),
                                                BytesLeftInBuffer(planes[i], data) / sizeof(float));
    slices[i] = Tz::CSlice<float>(&shared->holder, reinterpret_cast<float*>(data), samples);
  }
  // No slice has adopted the first reference, so nothing else would free the object.
  if (references == 0) {
    delete shared;
  }
}

} // namespace

// The frame borrows the sound's memory through read-only buffers. All checks come before the first
// write, so a false result leaves the frame as it was.
bool ConvertSoundToAvFrame(Oru::Sound const& sound, AVFrame* frame) {
  if (frame == nullptr) {
    return false;
  }
  int const config = static_cast<int>(sound.GetInfo().channelConfig);
  bool const known = config >= 0 && config < static_cast<int>(std::size(SOUND_LAYOUT_MASKS));
  // A known configuration takes exactly its channels; one of unspecified
  // layout takes the sound's channels within its range (at most eight, the
  // frame's own data pointers).
  unsigned needed = 0;
  unsigned channels = 0;
  // For the configurations that stand for a range, the check uses the lower end of it: a sound of
  // 6 or 7 channels must have at least 6.
  switch (sound.GetInfo().channelConfig) {
  case SoundInfo::CHANNEL_CONFIG_4_OR_5:
    needed = 4;
    break;
  case SoundInfo::CHANNEL_CONFIG_6_OR_7:
    needed = 6;
    break;
  case SoundInfo::CHANNEL_CONFIG_8_OR_MORE:
    needed = 8;
    break;
  default:
    needed = SoundInfo::GetChannelCount(sound.GetInfo().channelConfig);
    break;
  }
  channels = known ? needed
                   : std::min({sound.GetChannelCount(), sound.GetInfo().GetChannelCount(),
                               static_cast<unsigned>(AV_NUM_DATA_POINTERS)});
  unsigned present = 0;
  // Counts the channels that have data from the front and stops at the first gap, since the frame
  // needs its planes without holes.
  while (present < sound.GetChannelCount() && sound.GetChannel(present).GetData() != nullptr) {
    ++present;
  }
  // `needed` sets the least a configuration requires and `channels` what will be attached; both
  // must be there. A configuration with no channels at all is refused too.
  if (needed == 0 || present < needed || present < channels) {
    Tz::MyPrintf("ConvertSoundToAvFrame(): A sound of configuration %d has %u of its %u channels", config, present,
                 std::max(needed, channels));
    return false;
  }
  // A layout of custom order owns a map, which would leak if the fields were just overwritten.
  av_channel_layout_uninit(&frame->ch_layout);
  if (known) {
    av_channel_layout_from_mask(&frame->ch_layout, SOUND_LAYOUT_MASKS[config]);
  } else {
    // This order gives a count without positions; NativeMask returns 0 for it, so a conversion
    // back goes by the count.
    frame->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
    frame->ch_layout.nb_channels = static_cast<int>(channels);
  }
  frame->format = AV_SAMPLE_FMT_FLTP;
  frame->sample_rate = static_cast<int>(sound.GetSampleFrequency());
  frame->nb_samples = static_cast<int>(sound.GetSampleCount());
  // Planar audio has the same size for every plane and FFmpeg reads it from entry 0: 1024 samples
  // give 4096.
  frame->linesize[0] = static_cast<int>(sound.GetSampleCount() * sizeof(float));
  frame->pts = ConvertPtsToAvPts(sound.GetPts());
  for (unsigned i = 0; i < channels; ++i) {
    av_buffer_unref(&frame->buf[i]);
    frame->buf[i] = GetAvBufferFromSound(sound, i);
    frame->data[i] = frame->buf[i] != nullptr ? frame->buf[i]->data : nullptr;
  }
  return true;
}

// Shares the frame's samples with the sound. With `takeBuffers` the references move out of the
// frame, which saves new ones but leaves the frame without those buffers, so it should be
// unreferenced and not read again. A frame that is empty or not planar float is logged and gives
// an empty sound.
Oru::Sound ConvertAvFrameToSound(AVFrame* frame, bool takeBuffers) {
  if (frame->nb_samples == 0 || frame->ch_layout.nb_channels == 0 || frame->sample_rate == 0) {
    Tz::MyPrintf("Invalid AVFrame Audio");
    return {};
  }
  // A sound has one float array per channel, which only planar float matches; other formats would
  // need a resampler first.
  if (frame->format != AV_SAMPLE_FMT_FLTP) {
    char const* name = av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame->format));
    Tz::MyPrintf("Unsupported sample format: %s", name != nullptr ? name : "none");
    return {};
  }
  SoundInfo info;
  info.sampleFrequency = static_cast<uint32_t>(frame->sample_rate);
  // Chooses the nearest sound configuration. Low-frequency channels it has no place for are
  // dropped later by FrameChannelOf, and back and side forms of a layout share one configuration.
  switch (NativeMask(frame->ch_layout)) {
  case AV_CH_LAYOUT_MONO:
    info.channelConfig = SoundInfo::CHANNEL_CONFIG_MONO;
    break;
  case AV_CH_LAYOUT_STEREO:
  case AV_CH_LAYOUT_2POINT1:
    info.channelConfig = SoundInfo::CHANNEL_CONFIG_STEREO;
    break;
  case AV_CH_LAYOUT_SURROUND:
  case AV_CH_LAYOUT_3POINT1:
    info.channelConfig = SoundInfo::CHANNEL_CONFIG_3_0;
    break;
  case AV_CH_LAYOUT_2_1:
    info.channelConfig = SoundInfo::CHANNEL_CONFIG_2_1;
    break;
  case AV_CH_LAYOUT_4POINT0:
  case AV_CH_LAYOUT_4POINT1:
    info.channelConfig = SoundInfo::CHANNEL_CONFIG_3_1;
    break;
  case AV_CH_LAYOUT_QUAD:
  case AV_CH_LAYOUT_2_2:
    info.channelConfig = SoundInfo::CHANNEL_CONFIG_QUAD;
    break;
  case AV_CH_LAYOUT_5POINT1_BACK:
  case AV_CH_LAYOUT_5POINT1:
    info.channelConfig = SoundInfo::CHANNEL_CONFIG_5_1;
    break;
  case AV_CH_LAYOUT_7POINT1:
    info.channelConfig = SoundInfo::CHANNEL_CONFIG_7_1;
    break;
  default: {
    // The layout has no known mask, so only the count is left to go by: 3 channels become stereo
    // and lose the last, while 5 become the range of 4 or 5 and keep them all.
    int const count = frame->ch_layout.nb_channels;
    info.channelConfig = count == 1   ? SoundInfo::CHANNEL_CONFIG_MONO
                         : count <= 3 ? SoundInfo::CHANNEL_CONFIG_STEREO
                         : count <= 5 ? SoundInfo::CHANNEL_CONFIG_4_OR_5
                         : count <= 7 ? SoundInfo::CHANNEL_CONFIG_6_OR_7
                                      : SoundInfo::CHANNEL_CONFIG_8_OR_MORE;
    break;
  }
  }
  // A configuration of unspecified layout stands for a range of counts: take
  // the channels the frame has, never more.
  unsigned const channels =
      std::min(info.GetChannelCount(), static_cast<unsigned>(std::max(frame->ch_layout.nb_channels, 0)));
  Tz::CSlice<float> slices[AV_NUM_DATA_POINTERS];
  uint64_t frameChannels[AV_NUM_DATA_POINTERS] = {};
  // The slice arrays have eight entries, which is also the most ShareSoundChannels accepts.
  unsigned const kept = std::min<unsigned>(channels, AV_NUM_DATA_POINTERS);
  for (unsigned i = 0; i < kept; ++i) {
    // Filled before any buffer is shared. For a 4.1 frame the list becomes 0, 1, 2, 4.
    frameChannels[i] = FrameChannelOf(frame->ch_layout, info.channelConfig, i);
  }
  ShareSoundChannels(frame, frameChannels, kept, takeBuffers, slices);
  return Oru::Sound(info, ConvertAvPtsToPts(frame->pts), slices, kept);
}

// Leaves the frame's references in place, so the frame can still be used afterwards.
Oru::Sound ConvertAvFrameToSound(AVFrame* frame) { return ConvertAvFrameToSound(frame, false); }

// ---- Packets ----

Tz::CSlice<unsigned char> ConvertAvPacketToCBuffer(AVPacket* packet) {
  // A negative size counts as 0, as the cast would otherwise turn it into a huge one.
  uint64_t const size = packet->size > 0 ? static_cast<uint64_t>(packet->size) : 0;
  // A reference-counted packet is shared: the slice gets its own reference and stays valid after
  // the packet is unreferenced.
  if (packet->buf != nullptr) {
    Tz::CPtrRef* holder = HoldBuffer(packet->buf);
    if (holder != nullptr) {
      return Tz::CSlice<unsigned char>(holder, packet->data, size);
    }
    return {};
  }
  // A packet that is not reference counted cannot be shared: the slice gets a copy.
  if (packet->data == nullptr || size == 0) {
    return {};
  }
  auto bytes = std::make_unique_for_overwrite<unsigned char[]>(size);
  std::memcpy(bytes.get(), packet->data, size);
  // The unique_ptr keeps the bytes until the holder exists, so an exception here frees them. Only
  // then does release() leave them to the holder.
  Tz::CPtrRef* holder = Tz::CPtrRef::CreateArray(bytes.get());
  return Tz::CSlice<unsigned char>(holder, bytes.release(), size);
}

// Makes the header as a separate slice for callers that send it ahead of the payload.
// `payloadSize` is the size without the header; WriteAdtsHeader adds its seven bytes.
Tz::CSlice<unsigned char> CreateAdtsHeader(AVCodecParameters* parameters, int payloadSize) {
  auto header = std::make_unique_for_overwrite<unsigned char[]>(ADTS_HEADER_SIZE);
  WriteAdtsHeader(parameters, payloadSize, header.get());
  Tz::CPtrRef* holder = Tz::CPtrRef::CreateArray(header.get());
  return Tz::CSlice<unsigned char>(holder, header.release(), ADTS_HEADER_SIZE);
}

// Copies the packet into one new block, with a prefix where the codec needs one. An AAC payload of
// 200 bytes without a header gives 207 bytes, while one that already is an ADTS frame keeps its
// size. The packet is not changed and may be freed afterwards.
Oru::AccessUnit ConvertAvPacketToAu(AVFormatContext* context, AVPacket const* packet) {
  // The index selects an entry of the context's stream array, so one outside it gives an empty
  // access unit.
  if (packet->stream_index < 0 || static_cast<unsigned>(packet->stream_index) >= context->nb_streams) {
    return {};
  }
  AVStream const* stream = context->streams[packet->stream_index];
  AVCodecParameters const* parameters = stream->codecpar;
  uint64_t const payloadSize = packet->size > 0 ? static_cast<uint64_t>(packet->size) : 0;
  uint64_t prefixSize = 0;
  if (parameters->codec_id == AV_CODEC_ID_H264) {
    prefixSize = sizeof(H264_DELIMITER);
  } else if (parameters->codec_id == AV_CODEC_ID_AAC && !IsAdtsFrame(packet->data, packet->size)) {
    prefixSize = ADTS_HEADER_SIZE;
  }
  uint64_t const size = prefixSize + payloadSize;
  auto bytes = std::make_unique_for_overwrite<unsigned char[]>(size);
  if (parameters->codec_id == AV_CODEC_ID_H264) {
    std::memcpy(bytes.get(), H264_DELIMITER, sizeof(H264_DELIMITER));
  } else if (prefixSize == ADTS_HEADER_SIZE) {
    WriteAdtsHeader(parameters, packet->size, bytes.get());
  }
  if (payloadSize > 0 && packet->data != nullptr) {
    std::memcpy(bytes.get() + prefixSize, packet->data, payloadSize);
  }
  Tz::CPtrRef* holder = Tz::CPtrRef::CreateArray(bytes.get());
  Tz::CSlice<unsigned char> data(holder, bytes.release(), size);

  // AV_NOPTS_VALUE is INT64_MIN. Passing the extreme values through unscaled keeps a missing time
  // recognisable, and ConvertAvPtsToPts makes an invalid time of it; other values are rounded to
  // the nearest tick.
  constexpr auto ROUNDING = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
  Oru::Pcr const pts = ConvertAvPtsToPts(av_rescale_q_rnd(packet->pts, stream->time_base, BASE_TIME_BASE, ROUNDING));
  // Converted separately, since a packet may have one of the two times without the other.
  Oru::Pcr const dts = ConvertAvPtsToPts(av_rescale_q_rnd(packet->dts, stream->time_base, BASE_TIME_BASE, ROUNDING));
  return Oru::AccessUnit(data, pts, dts);
}
