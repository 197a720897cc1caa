// Fuzz target of the packet to access-unit conversion: a demultiplexed packet
// of an H.264, AAC or other stream, with arbitrary codec parameters, time base
// and times, becomes an access unit. The target checks the unit against what
// it must be: the delimiter or the ADTS header (read back field by field; AAC
// that already is one ADTS frame, as from a transport stream, gets none), the
// packet's bytes unchanged behind it, and the times rescaled to 90 kHz or
// invalid (never wrapped). The zero-copy slice of the same packet must show
// the packet's bytes after the packet has been unreferenced.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <fuzzer/FuzzedDataProvider.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "FuzzSupport.h"
#include "common/FfmpegConvert.h"
#include "common/FfmpegPtr.h"

namespace {

constexpr int ADTS_RATES[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350};

int RateIndex(int rate) {
  for (int i = 0; i < 13; ++i) {
    if (ADTS_RATES[i] == rate) {
      return i;
    }
  }
  return 4;
}

void CheckTime(Oru::Pcr const& time, int64_t value, AVRational timeBase, char const* what) {
  if (value == AV_NOPTS_VALUE) {
    if (time.IsValid()) {
      Fuzz::Fail(std::string(what) + ": a missing time became valid");
    }
    return;
  }
  int64_t const base = av_rescale_q_rnd(value, timeBase, AVRational{1, 90000},
                                        static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
  if (!time.IsValid()) {
    // Only a time the 27 MHz clock cannot hold may become invalid.
    int64_t ticks = 0;
    if (base != AV_NOPTS_VALUE && !__builtin_mul_overflow(base, Oru::Pcr::EXTENSION_RANGE, &ticks)) {
      Fuzz::Fail(std::string(what) + ": a representable time became invalid");
    }
    return;
  }
  if (time.GetBase() != base || time.GetExtension() != 0) {
    Fuzz::Fail(std::string(what) + ": the time is not the 90 kHz rescale of the packet's");
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  Fuzz::Initialise();
  FuzzedDataProvider input(data, size);
  static constexpr AVCodecID CODECS[] = {AV_CODEC_ID_H264, AV_CODEC_ID_AAC, AV_CODEC_ID_MP2, AV_CODEC_ID_HEVC};
  AVCodecID const codec = input.PickValueInArray(CODECS);
  int const rate = input.ConsumeBool() ? input.PickValueInArray(ADTS_RATES) : input.ConsumeIntegral<int>();
  int const channels = input.ConsumeIntegralInRange<int>(0, 64);
  int const profile = input.ConsumeIntegral<int>();
  AVRational const timeBase{input.ConsumeIntegralInRange<int>(1, INT32_MAX),
                            input.ConsumeIntegralInRange<int>(1, INT32_MAX)};
  int64_t const pts = input.ConsumeBool() ? AV_NOPTS_VALUE : input.ConsumeIntegral<int64_t>();
  int64_t const dts = input.ConsumeBool() ? AV_NOPTS_VALUE : input.ConsumeIntegral<int64_t>();
  std::vector<uint8_t> const payload = input.ConsumeRemainingBytes<uint8_t>();

  Ffmpeg::FormatContextPtr context(avformat_alloc_context());
  AVStream* const stream = avformat_new_stream(context.get(), nullptr);
  if (stream == nullptr) {
    return 0;
  }
  stream->time_base = timeBase;
  stream->codecpar->codec_type =
      codec == AV_CODEC_ID_AAC || codec == AV_CODEC_ID_MP2 ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_VIDEO;
  stream->codecpar->codec_id = codec;
  stream->codecpar->sample_rate = rate;
  stream->codecpar->profile = profile;
  av_channel_layout_default(&stream->codecpar->ch_layout, channels);

  Ffmpeg::PacketPtr packet(av_packet_alloc());
  if (av_new_packet(packet.get(), static_cast<int>(payload.size())) < 0) {
    return 0;
  }
  if (!payload.empty()) {
    std::memcpy(packet->data, payload.data(), payload.size());
  }
  packet->stream_index = stream->index;
  packet->pts = pts;
  packet->dts = dts;

  Oru::AccessUnit const unit = ConvertAvPacketToAu(context.get(), packet.get());
  Tz::CSlice<unsigned char> const& bytes = unit.GetData();
  bool const alreadyAdts = payload.size() >= 7 && payload[0] == 0xFF && (payload[1] & 0xF6) == 0xF0 && [&] {
    size_t const length = ((payload[3] & 0x03u) << 11) | (payload[4] << 3) | (payload[5] >> 5);
    return length >= 7 && length <= payload.size();
  }();
  size_t const prefix = codec == AV_CODEC_ID_H264 ? 6 : (codec == AV_CODEC_ID_AAC && !alreadyAdts) ? 7 : 0;
  if (bytes.GetSize() != payload.size() + prefix) {
    Fuzz::Fail("the unit is not the packet plus its prefix");
  }
  if (!payload.empty() && std::memcmp(bytes.GetData() + prefix, payload.data(), payload.size()) != 0) {
    Fuzz::Fail("the packet's bytes changed on their way into the unit");
  }
  uint8_t const* const head = bytes.GetData();
  if (codec == AV_CODEC_ID_H264) {
    static constexpr uint8_t DELIMITER[6] = {0, 0, 0, 1, 0x09, 0xF0};
    if (std::memcmp(head, DELIMITER, 6) != 0) {
      Fuzz::Fail("the H.264 unit does not start with an access unit delimiter");
    }
  } else if (prefix == 7) {
    unsigned const frameLength = ((head[3] & 0x03u) << 11) | (head[4] << 3) | (head[5] >> 5);
    unsigned const channelBits = ((head[2] & 0x01u) << 2) | (head[3] >> 6);
    if (head[0] != 0xFF || head[1] != 0xF1 || head[6] != 0xFC || (head[5] & 0x1F) != 0x1F || (head[3] & 0x3C) != 0 ||
        (head[2] & 0x02) != 0) {
      Fuzz::Fail("the ADTS header's fixed fields are wrong");
    }
    if (frameLength != ((payload.size() + 7) & 0x1FFF)) {
      Fuzz::Fail("the ADTS frame length is not the unit's size");
    }
    // Without a decoder configuration: FFmpeg's profiles Main to LTP are the
    // ADTS profiles 0 to 3, anything else is LC; HE-AAC is LC at half its rate;
    // eight channels (7.1) are configuration 7.
    bool const sbr = profile == AV_PROFILE_AAC_HE || profile == AV_PROFILE_AAC_HE_V2;
    unsigned const objectType =
        profile >= AV_PROFILE_AAC_MAIN && profile <= AV_PROFILE_AAC_LTP ? static_cast<unsigned>(profile) : 1;
    if (static_cast<int>((head[2] >> 2) & 0x0F) != RateIndex(sbr ? rate / 2 : rate)) {
      Fuzz::Fail("the ADTS sampling frequency index does not match the rate");
    }
    unsigned const channelConfig = channels == 8 ? 7 : static_cast<unsigned>(channels) & 0x07;
    if ((head[2] >> 6) != objectType || channelBits != channelConfig) {
      Fuzz::Fail("the ADTS profile or channel configuration is wrong");
    }
  }
  CheckTime(unit.GetPts(), pts, timeBase, "presentation time");
  CheckTime(unit.GetDts(), dts, timeBase, "decoding time");

  Tz::CSlice<unsigned char> const shared = ConvertAvPacketToCBuffer(packet.get());
  av_packet_unref(packet.get());
  if (shared.GetSize() != payload.size() ||
      (!payload.empty() && std::memcmp(shared.GetData(), payload.data(), payload.size()) != 0)) {
    Fuzz::Fail("the shared slice does not show the packet's bytes");
  }
  Fuzz::TakeLogCount();
  return 0;
}
