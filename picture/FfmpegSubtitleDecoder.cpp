/*
 * Decodes DVB, teletext and other subtitle access units with libavcodec and converts them to video
 * pictures. Decode copies a unit into the reused packet, strips or checks the PES framing on the
 * way, runs the decoder and passes the result to SubVideo. A null m_context means that no decoder
 * is open, and Decode then tries to open one again. The overlay settings are kept in the object,
 * so that SetAvContext can apply them to a new context.
 */
#include "picture/FfmpegSubtitleDecoder.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

#include "Tz/MyPrintf.h"
#include "common/FfmpegConvert.h"

namespace {

constexpr uint8_t DVB_SUBTITLE_DATA_IDENTIFIER = 0x20;
constexpr uint8_t DVB_SUBTITLE_STREAM_ID = 0x00;
constexpr uint8_t DVB_END_OF_PES_DATA = 0xFF;
// A teletext PES packet is a whole number of 184-byte transport payloads, of
// which its header takes 45 bytes.
constexpr uint64_t TELETEXT_PES_HEADER_SIZE = 45;
// Valid teletext sizes are thus 184 * n - 45: 139 bytes, 323 bytes and so on.
constexpr uint64_t TS_PAYLOAD_SIZE = 184;

std::string ErrorText(int error) {
  char text[256] = {0};
  av_strerror(error, text, sizeof(text));
  return text;
}

bool IsTeletextDataIdentifier(uint8_t id) { return id >= 0x10 && id <= 0x1F; }

} // namespace

// A failure to open the decoder is only logged here; the next Decode tries again.
FfmpegSubtitleDecoder::FfmpegSubtitleDecoder(AVCodecID id) : m_codecId(id), m_packet(av_packet_alloc()) {
  SetAvContext();
}

FfmpegSubtitleDecoder::~FfmpegSubtitleDecoder() {
  avcodec_free_context(&m_context);
  av_packet_free(&m_packet);
}

// Frees the old context first, and each failure path leaves m_context null, which is the state
// Decode checks.
bool FfmpegSubtitleDecoder::SetAvContext() {
  avcodec_free_context(&m_context);
  AVCodec const* codec = avcodec_find_decoder(m_codecId);
  if (codec == nullptr) {
    Tz::MyPrintf("FfmpegSubtitleDecoder: Codec not found: %s", avcodec_get_name(m_codecId));
    return false;
  }
  m_context = avcodec_alloc_context3(codec);
  if (m_context == nullptr) {
    Tz::MyPrintf("FfmpegSubtitleDecoder: Could not allocate codec context");
    return false;
  }
  // Set before opening: packet timestamps count in units of 1/90000 second.
  m_context->pkt_timebase = AVRational{1, 90000};
  if (avcodec_open2(m_context, codec, nullptr) < 0) {
    Tz::MyPrintf("FfmpegSubtitleDecoder: Could not open codec");
    avcodec_free_context(&m_context);
    return false;
  }
  if (m_hasInfo) {
    // A new context starts with default options, so the stored settings are applied again.
    SetSubtitleInfo(m_info);
  }
  return true;
}

bool FfmpegSubtitleDecoder::ConvertAuToAvPacket(Oru::AccessUnit const& au, AVPacket* packet) {
  uint8_t const* data = au.GetData().GetData();
  uint64_t size = au.GetData().GetData() != nullptr ? au.GetSize() : 0;
  // A unit of 10 bytes that starts with 20 00 and ends with FF leaves 7 bytes of segments. Data
  // without this start is passed on unchanged.
  if (m_codecId == AV_CODEC_ID_DVB_SUBTITLE && size >= 2 && data[0] == DVB_SUBTITLE_DATA_IDENTIFIER &&
      data[1] == DVB_SUBTITLE_STREAM_ID) {
    // The PES data field as carried in a transport stream: the decoder wants
    // the segments only.
    data += 2;
    size -= 2;
    if (size > 0 && data[size - 1] == DVB_END_OF_PES_DATA) {
      --size;
    }
  }
  if (m_codecId == AV_CODEC_ID_DVB_TELETEXT &&
      (size == 0 || !IsTeletextDataIdentifier(data[0]) || (size + TELETEXT_PES_HEADER_SIZE) % TS_PAYLOAD_SIZE != 0)) {
    Tz::MyPrintf("FfmpegSubtitleDecoder: Teletext unit of %" PRIu64 " bytes is not a PES data field", size);
    return false;
  }
  // The size must fit an int together with the padding that av_new_packet adds behind the data.
  if (size > static_cast<uint64_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) ||
      av_new_packet(packet, static_cast<int>(size)) != 0) {
    Tz::MyPrintf("FfmpegSubtitleDecoder: Failed to initialize packet");
    return false;
  }
  if (size > 0) {
    std::memcpy(packet->data, data, size);
  }
  packet->pts = ConvertPtsToAvPts(au.GetPts());
  return true;
}

// Releases the packet's data on success and on failure, so m_packet is ready for the next unit. A
// packet that decodes without error but yields no subtitle also gives false.
bool FfmpegSubtitleDecoder::DecodeSubtitle(AVSubtitle& subtitle) {
  int got = 0;
  int const ret = avcodec_decode_subtitle2(m_context, &subtitle, &got, m_packet);
  if (ret < 0) {
    Tz::MyPrintf("FfmpegSubtitleDecoder: Codec not decode: %s", ErrorText(ret).c_str());
  }
  av_packet_unref(m_packet);
  return ret >= 0 && got > 0;
}

bool FfmpegSubtitleDecoder::Decode(Oru::AccessUnit const& au, SubVideo& out) {
  if (m_context == nullptr && !SetAvContext()) {
    return false;
  }
  if (au.IsEmpty() || !ConvertAuToAvPacket(au, m_packet)) {
    return false;
  }
  AVSubtitle subtitle{};
  if (!DecodeSubtitle(subtitle)) {
    return false;
  }
  // Read after decoding, because the decoder may take the canvas size from the stream.
  Sub2VideoParams_t const canvas{m_context->width, m_context->height};
  bool const result = SubVideo::ConvertAvSubtitleToVideo(&subtitle, canvas, out);
  avsubtitle_free(&subtitle);
  return result;
}

// Stores the settings even when no context is open; SetAvContext applies them later.
void FfmpegSubtitleDecoder::SetSubtitleInfo(Oru::SubtitleOverlayInfo_t const& info) {
  m_info = info;
  m_hasInfo = true;
  if (m_context == nullptr || m_codecId != AV_CODEC_ID_DVB_TELETEXT) {
    return;
  }
  // Holds the longest 64-bit number: 20 digits and the terminating zero.
  char page[24];
  std::snprintf(page, sizeof(page), "%" PRIu64, info.teletextPage);
  // The search flag reaches the private options of the teletext decoder. A rejected option is
  // logged, and decoding goes on without it.
  int ret = av_opt_set(m_context, "txt_page", page, AV_OPT_SEARCH_CHILDREN);
  if (ret < 0) {
    Tz::MyPrintf("FfmpegSubtitleDecoder: Could not set txt_page opt: %s", ErrorText(ret).c_str());
  }
  ret = av_opt_set_int(m_context, "txt_opacity", 0, AV_OPT_SEARCH_CHILDREN);
  if (ret < 0) {
    Tz::MyPrintf("FfmpegSubtitleDecoder: Could not set txt_opacity opt: %s", ErrorText(ret).c_str());
  }
}
