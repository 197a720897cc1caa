// Demultiplexed packets as shared byte slices and as self-contained access
// units with an H.264 delimiter or an ADTS header, checked byte for byte and
// against ffmpeg's own ADTS muxer and H.264 decoder.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include "Fixture.h"
#include "common/FfmpegConvert.h"
#include "common/FfmpegPtr.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes SliceBytes(Tz::CSlice<unsigned char> const& slice) {
  return slice.GetData() != nullptr ? Bytes(slice.begin(), slice.end()) : Bytes();
}

std::atomic<int> g_frees{0};

void CountingFree(void* /*opaque*/, uint8_t* data) {
  ++g_frees;
  av_free(data);
}

// A reference-counted packet of `bytes`, its buffer freed through CountingFree.
Ffmpeg::PacketPtr MakePacket(Bytes const& bytes, int streamIndex = 0) {
  Ffmpeg::PacketPtr packet = Ffmpeg::MakePacket();
  auto* memory = static_cast<uint8_t*>(av_malloc(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::copy(bytes.begin(), bytes.end(), memory);
  packet->buf = av_buffer_create(memory, bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, &CountingFree, nullptr, 0);
  packet->data = memory;
  packet->size = static_cast<int>(bytes.size());
  packet->stream_index = streamIndex;
  return packet;
}

Bytes Counting(size_t size, uint8_t first = 0) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>(first + i);
  }
  return bytes;
}

// A demuxer context with one stream of `codec`.
Ffmpeg::FormatContextPtr MakeContext(AVCodecID codec, AVRational timeBase, int sampleRate = 48000, int channels = 2,
                                     int profile = AV_PROFILE_AAC_LOW) {
  Ffmpeg::FormatContextPtr context(avformat_alloc_context());
  AVStream* stream = avformat_new_stream(context.get(), nullptr);
  stream->time_base = timeBase;
  stream->codecpar->codec_id = codec;
  stream->codecpar->sample_rate = sampleRate;
  stream->codecpar->profile = profile;
  av_channel_layout_default(&stream->codecpar->ch_layout, channels);
  return context;
}

// ---- Packet to slice ----

TEST(ConvertAvPacketToCBuffer, TheSliceSharesThePacketsBytesAndOutlivesIt) {
  g_frees = 0;
  Bytes const payload = Counting(300);
  Ffmpeg::PacketPtr packet = MakePacket(payload);
  uint8_t* data = packet->data;
  Tz::CSlice<unsigned char> slice = ConvertAvPacketToCBuffer(packet.get());
  EXPECT_EQ(slice.GetData(), data);
  EXPECT_EQ(slice.GetSize(), 300u);
  av_packet_unref(packet.get());
  packet.reset();
  EXPECT_EQ(g_frees, 0);
  EXPECT_EQ(SliceBytes(slice), payload);
  Tz::CSlice<unsigned char> copy = slice.Sub(100, 10);
  slice = Tz::CSlice<unsigned char>();
  EXPECT_EQ(g_frees, 0);
  EXPECT_EQ(copy[0], 100);
  copy = Tz::CSlice<unsigned char>();
  EXPECT_EQ(g_frees, 1); // freed once, with the last copy
}

TEST(ConvertAvPacketToCBuffer, APacketWithoutABufferIsCopiedRatherThanLeftDangling) {
  Bytes bytes = Counting(16);
  Ffmpeg::PacketPtr packet = Ffmpeg::MakePacket();
  packet->data = bytes.data();
  packet->size = static_cast<int>(bytes.size());
  Tz::CSlice<unsigned char> const slice = ConvertAvPacketToCBuffer(packet.get());
  EXPECT_NE(slice.GetData(), bytes.data());
  EXPECT_NE(slice.GetHolder(), nullptr);
  bytes.assign(16, 0xEE);
  EXPECT_EQ(SliceBytes(slice), Counting(16));
}

// ---- ADTS header ----

Bytes AdtsHeader(int sampleRate, int channels, int profile, int payloadSize) {
  Ffmpeg::FormatContextPtr context = MakeContext(AV_CODEC_ID_AAC, {1, 90000}, sampleRate, channels, profile);
  return SliceBytes(CreateAdtsHeader(context->streams[0]->codecpar, payloadSize));
}

TEST(CreateAdtsHeader, OneHundredBytesOfStereoLcAt48kHz) {
  EXPECT_EQ(AdtsHeader(48000, 2, AV_PROFILE_AAC_LOW, 100), (Bytes{0xFF, 0xF1, 0x4C, 0x80, 0x0D, 0x7F, 0xFC}));
}

TEST(CreateAdtsHeader, SamplingFrequencyIndexByRate) {
  struct Case {
    int rate;
    unsigned index;
  };
  for (Case const& c : {Case{96000, 0}, Case{88200, 1}, Case{64000, 2}, Case{48000, 3}, Case{44100, 4}, Case{32000, 5},
                        Case{24000, 6}, Case{22050, 7}, Case{16000, 8}, Case{12000, 9}, Case{11025, 10}, Case{8000, 11},
                        Case{7350, 12}, Case{50000, 4}, Case{0, 4}}) {
    Bytes const header = AdtsHeader(c.rate, 2, AV_PROFILE_AAC_LOW, 10);
    EXPECT_EQ((header[2] >> 2) & 0xF, c.index) << c.rate;
  }
}

// The profile, rate and channels of an ADTS header come from the stream's
// AudioSpecificConfig where it has one: for HE-AAC that is the core stream.
TEST(CreateAdtsHeader, HeAacTakesItsCoreFromTheAudioSpecificConfig) {
  struct Case {
    char const* what;
    Bytes config; // AudioSpecificConfig; empty: none
    int profile;
    int rate;
    int channels;
    Bytes header; // the first four bytes
  };
  for (Case const& c : {
           // object type 5 (SBR), 24 kHz, 2 channels, extension 48 kHz, core object type 2 (LC)
           Case{"he, explicit", {0x2B, 0x11, 0x88, 0x00}, AV_PROFILE_AAC_HE, 48000, 2, {0xFF, 0xF1, 0x58, 0x80}},
           // object type 29 (PS), 24 kHz, 1 channel, extension 48 kHz, core LC
           Case{"he v2, explicit", {0xEB, 0x09, 0x88, 0x00}, AV_PROFILE_AAC_HE_V2, 48000, 2, {0xFF, 0xF1, 0x58, 0x40}},
           // object type 2 (LC), 24 kHz, 2 channels: SBR signalled implicitly
           Case{"he, implicit", {0x13, 0x10}, AV_PROFILE_AAC_HE, 48000, 2, {0xFF, 0xF1, 0x58, 0x80}},
           Case{"lc", {0x11, 0x90}, AV_PROFILE_AAC_LOW, 48000, 2, {0xFF, 0xF1, 0x4C, 0x80}},
           // no configuration: an HE stream decodes to twice its core rate
           Case{"he, no configuration", {}, AV_PROFILE_AAC_HE, 48000, 2, {0xFF, 0xF1, 0x58, 0x80}},
           Case{"he v2, no configuration", {}, AV_PROFILE_AAC_HE_V2, 44100, 2, {0xFF, 0xF1, 0x5C, 0x80}},
           Case{"truncated configuration", {0x2B}, AV_PROFILE_AAC_HE, 48000, 2, {0xFF, 0xF1, 0x58, 0x80}},
       }) {
    Ffmpeg::FormatContextPtr context = MakeContext(AV_CODEC_ID_AAC, {1, 90000}, c.rate, c.channels, c.profile);
    AVCodecParameters* parameters = context->streams[0]->codecpar;
    if (!c.config.empty()) {
      parameters->extradata = static_cast<uint8_t*>(av_mallocz(c.config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      std::copy(c.config.begin(), c.config.end(), parameters->extradata);
      parameters->extradata_size = static_cast<int>(c.config.size());
    }
    Bytes const header = SliceBytes(CreateAdtsHeader(parameters, 100));
    ASSERT_EQ(header.size(), 7u);
    EXPECT_EQ(Bytes(header.begin(), header.begin() + 4), c.header) << c.what;
  }
}

TEST(CreateAdtsHeader, ProfileChannelsAndFrameLengthFields) {
  struct Case {
    int profile;
    int channels;
    int payload;
    unsigned objectType; // profile_ObjectType field
    unsigned channelConfig;
    unsigned frameLength;
  };
  for (Case const& c : {
           Case{AV_PROFILE_AAC_MAIN, 1, 0, 0, 1, 7},
           Case{AV_PROFILE_AAC_LOW, 6, 500, 1, 6, 507},
           Case{AV_PROFILE_AAC_SSR, 4, 1000, 2, 4, 1007},
           Case{AV_PROFILE_UNKNOWN, 2, 200, 1, 2, 207},   // -99: the low bits read as LC
           Case{AV_PROFILE_AAC_LOW, 8, 100, 1, 7, 107},   // 7.1 is configuration 7
           Case{AV_PROFILE_AAC_LOW, 2, 8184, 1, 2, 8191}, // the largest length that fits
           Case{AV_PROFILE_AAC_LOW, 2, 8185, 1, 2, 0},    // 8192 wraps to its low 13 bits
           Case{AV_PROFILE_AAC_LOW, 2, 9000, 1, 2, 9007 & 0x1FFF},
       }) {
    Bytes const h = AdtsHeader(44100, c.channels, c.profile, c.payload);
    ASSERT_EQ(h.size(), 7u);
    EXPECT_EQ(h[0], 0xFF);
    EXPECT_EQ(h[1], 0xF1);
    EXPECT_EQ(h[2] >> 6, c.objectType) << c.profile;
    EXPECT_EQ(h[2] & 0x2, 0); // private bit
    EXPECT_EQ(((h[2] & 0x1) << 2) | (h[3] >> 6), c.channelConfig) << c.channels;
    EXPECT_EQ(h[3] & 0x3C, 0);
    EXPECT_EQ(((h[3] & 0x3u) << 11) | (unsigned{h[4]} << 3) | (h[5] >> 5), c.frameLength) << c.payload;
    EXPECT_EQ(h[5] & 0x1F, 0x1F); // buffer fullness 0x7FF
    EXPECT_EQ(h[6], 0xFC);
  }
}

// ---- Packet to access unit ----

TEST(ConvertAvPacketToAu, PayloadPrefixByCodec) {
  Bytes const withDelimiter = {0x00, 0x00, 0x00, 0x01, 0x09, 0x10, 0x00, 0x00, 0x01, 0x65, 0x88};
  Bytes const delimiter = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};
  Bytes const adts100 = {0xFF, 0xF1, 0x4C, 0x80, 0x0D, 0x7F, 0xFC};
  struct Case {
    char const* what;
    AVCodecID codec;
    Bytes payload;
    Bytes prefix;
  };
  for (Case const& c : {
           Case{"h264", AV_CODEC_ID_H264, Counting(50, 1), delimiter},
           Case{"h264 with its own delimiter", AV_CODEC_ID_H264, withDelimiter, delimiter},
           Case{"aac", AV_CODEC_ID_AAC, Counting(100, 3), adts100},
           Case{"mp2", AV_CODEC_ID_MP2, Counting(40), {}},
           Case{"hevc", AV_CODEC_ID_HEVC, Counting(40), {}},
           Case{"empty h264", AV_CODEC_ID_H264, {}, delimiter},
           Case{"empty aac", AV_CODEC_ID_AAC, {}, {0xFF, 0xF1, 0x4C, 0x80, 0x00, 0xFF, 0xFC}},
           Case{"empty mp2", AV_CODEC_ID_MP2, {}, {}},
       }) {
    Ffmpeg::FormatContextPtr context = MakeContext(c.codec, {1, 90000});
    Ffmpeg::PacketPtr packet = MakePacket(c.payload);
    packet->pts = 1000;
    packet->dts = 900;
    Oru::AccessUnit const unit = ConvertAvPacketToAu(context.get(), packet.get());
    Bytes expected = c.prefix;
    expected.insert(expected.end(), c.payload.begin(), c.payload.end());
    EXPECT_EQ(SliceBytes(unit.GetData()), expected) << c.what;
    EXPECT_EQ(unit.GetSize(), expected.size()) << c.what;
    // Memory of its own: unrelated to the packet's.
    if (!expected.empty()) {
      EXPECT_NE(unit.GetData().GetHolder(), nullptr);
      EXPECT_TRUE(unit.GetData().GetData() + unit.GetSize() <= packet->data ||
                  unit.GetData().GetData() >= packet->data + packet->size + AV_INPUT_BUFFER_PADDING_SIZE)
          << c.what;
    }
  }
}

TEST(ConvertAvPacketToAu, AnAdtsFrameFromATransportStreamGetsNoSecondHeader) {
  Bytes frame = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x7F, 0xFC}; // 44.1 kHz stereo, 11 bytes in all
  frame.insert(frame.end(), {0x21, 0x10, 0x05, 0x00});
  Ffmpeg::FormatContextPtr context = MakeContext(AV_CODEC_ID_AAC, {1, 90000}, 44100);
  Ffmpeg::PacketPtr packet = MakePacket(frame);
  EXPECT_EQ(SliceBytes(ConvertAvPacketToAu(context.get(), packet.get()).GetData()), frame);
}

TEST(ConvertAvPacketToAu, TimesAreRescaledAndMissingTimesStayMissingEachOnItsOwn) {
  struct Case {
    AVRational timeBase;
    int64_t pts;
    int64_t dts;
  };
  for (Case const& c : {Case{{1, 90000}, 123456, 120000}, Case{{1, 1000}, 40, 0}, Case{{1, 48000}, 1025, 1024},
                        Case{{1, 90000}, AV_NOPTS_VALUE, 5000}, Case{{1, 1000}, 80, AV_NOPTS_VALUE},
                        Case{{1, 1000}, AV_NOPTS_VALUE, AV_NOPTS_VALUE}}) {
    Ffmpeg::FormatContextPtr context = MakeContext(AV_CODEC_ID_MP2, c.timeBase);
    Ffmpeg::PacketPtr packet = MakePacket(Counting(4));
    packet->pts = c.pts;
    packet->dts = c.dts;
    Oru::AccessUnit const unit = ConvertAvPacketToAu(context.get(), packet.get());
    auto expected = [&](int64_t value) {
      if (value == AV_NOPTS_VALUE) {
        return Oru::Pcr();
      }
      return Oru::Pcr(av_rescale_q_rnd(value, c.timeBase, {1, 90000}, AV_ROUND_NEAR_INF), 0);
    };
    EXPECT_EQ(unit.GetPts(), expected(c.pts)) << c.pts << " in 1/" << c.timeBase.den;
    EXPECT_EQ(unit.GetDts(), expected(c.dts)) << c.dts << " in 1/" << c.timeBase.den;
  }
  // 40 ms is 3600 base units.
  Ffmpeg::FormatContextPtr context = MakeContext(AV_CODEC_ID_MP2, {1, 1000});
  Ffmpeg::PacketPtr packet = MakePacket(Counting(4));
  packet->pts = 40;
  EXPECT_EQ(ConvertAvPacketToAu(context.get(), packet.get()).GetPts(), Oru::Pcr(3600, 0));
}

TEST(ConvertAvPacketToAu, APacketOfAStreamThatDoesNotExistGivesAnEmptyUnit) {
  Ffmpeg::FormatContextPtr context = MakeContext(AV_CODEC_ID_H264, {1, 90000});
  Ffmpeg::PacketPtr packet = MakePacket(Counting(8), 3);
  Oru::AccessUnit const unit = ConvertAvPacketToAu(context.get(), packet.get());
  EXPECT_EQ(unit.GetSize(), 0u);
  EXPECT_FALSE(unit.GetPts().IsValid());
}

// Every packet of `path`'s first stream of `type` as an access unit, joined.
Bytes JoinedAccessUnits(std::string const& path, AVMediaType type, int* units = nullptr) {
  AVFormatContext* input = nullptr;
  if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) != 0) {
    ADD_FAILURE() << "cannot open " << path;
    return {};
  }
  Ffmpeg::InputFormatContextPtr owner(input);
  avformat_find_stream_info(input, nullptr);
  int const index = av_find_best_stream(input, type, -1, -1, nullptr, 0);
  EXPECT_GE(index, 0) << path;
  Bytes joined;
  Ffmpeg::PacketPtr packet = Ffmpeg::MakePacket();
  int count = 0;
  while (av_read_frame(input, packet.get()) >= 0) {
    if (packet->stream_index == index) {
      Oru::AccessUnit const unit = ConvertAvPacketToAu(input, packet.get());
      av_packet_unref(packet.get()); // the unit holds its own copy
      Bytes const bytes = SliceBytes(unit.GetData());
      joined.insert(joined.end(), bytes.begin(), bytes.end());
      ++count;
    }
    av_packet_unref(packet.get());
  }
  if (units != nullptr) {
    *units = count;
  }
  return joined;
}

// Raw AAC from MP4 files: the joined access units are exactly the ADTS stream
// ffmpeg's own muxer writes for them.
TEST(ConvertAvPacketToAu, RawAacBecomesTheAdtsStreamFfmpegWrites) {
  struct Case {
    int rate;
    char const* layout;
    char const* encoder;
    char const* profile;
  };
  for (Case const& c : {
           Case{48000, "stereo", "aac", "aac_low"},
           Case{44100, "mono", "aac", "aac_low"},
           Case{32000, "5.1", "aac", "aac_low"},
           Case{24000, "stereo", "aac", "aac_main"},
           Case{96000, "stereo", "aac", "aac_low"},
           Case{8000, "mono", "aac", "aac_low"},
           Case{7350, "mono", "aac", "aac_low"},
           Case{48000, "7.1", "aac", "aac_low"},
           // HE-AAC and HE-AAC v2: LC at the core rate (24 kHz), not Main at the output rate.
           Case{48000, "stereo", "libfdk_aac", "aac_he"},
           Case{48000, "stereo", "libfdk_aac", "aac_he_v2"},
           Case{44100, "5.1", "libfdk_aac", "aac_he"},
       }) {
    std::string const name =
        "convert/aac-" + std::to_string(c.rate) + "-" + c.layout + "-" + c.encoder + "-" + c.profile + ".m4a";
    // ffmpeg -f lavfi -i sine=frequency=440:sample_rate=<rate> -t 0.3 -af aformat=channel_layouts=<layout>
    //   -c:a <encoder> -profile:a <profile> <name>
    std::string const path = OruTest::Fixture(
        name, {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=" + std::to_string(c.rate), "-t", "0.3", "-af",
               std::string("aformat=channel_layouts=") + c.layout, "-c:a", c.encoder, "-profile:a", c.profile});
    ASSERT_FALSE(path.empty()) << name;
    Bytes const expected = OruTest::FfmpegOutput({"-i", path, "-c:a", "copy", "-f", "adts", "pipe:1"});
    ASSERT_FALSE(expected.empty()) << name;
    EXPECT_EQ(JoinedAccessUnits(path, AVMEDIA_TYPE_AUDIO), expected) << name;
  }
}

// A transport stream's AAC already carries ADTS: the units pass it on as is.
TEST(ConvertAvPacketToAu, TransportStreamAacStaysASingleAdtsStream) {
  // ffmpeg -f lavfi -i sine=frequency=440:sample_rate=48000 -t 0.3 -c:a aac -f mpegts aac.ts
  std::string const path =
      OruTest::Fixture("convert/aac-48000.ts",
                       {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "0.3", "-c:a", "aac"});
  ASSERT_FALSE(path.empty());
  Bytes const expected = OruTest::FfmpegOutput({"-i", path, "-c:a", "copy", "-f", "adts", "pipe:1"});
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(JoinedAccessUnits(path, AVMEDIA_TYPE_AUDIO), expected);
}

// H.264 from a transport stream: decoding the joined units gives the same
// pictures as decoding the stream itself.
TEST(ConvertAvPacketToAu, H264UnitsDecodeToTheStreamsPictures) {
  // ffmpeg -f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 12 -c:v libx264 -g 5 -bf 2 -f mpegts h264.ts
  std::string const path =
      OruTest::Fixture("convert/h264-176x144.ts", {"-f", "lavfi", "-i", "testsrc2=size=176x144:rate=25", "-frames:v",
                                                   "12", "-c:v", "libx264", "-g", "5", "-bf", "2"});
  ASSERT_FALSE(path.empty());
  int units = 0;
  Bytes const joined = JoinedAccessUnits(path, AVMEDIA_TYPE_VIDEO, &units);
  EXPECT_EQ(units, 12);
  ASSERT_GE(joined.size(), 6u);
  EXPECT_EQ(Bytes(joined.begin(), joined.begin() + 6), (Bytes{0x00, 0x00, 0x00, 0x01, 0x09, 0xF0}));

  std::string const unitsPath =
      OruTest::FixtureDirectory() + "/convert/h264-176x144-units-" + std::to_string(getpid()) + ".h264";
  {
    std::ofstream out(unitsPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<char const*>(joined.data()), static_cast<std::streamsize>(joined.size()));
  }
  // Only the hashes: a raw byte stream has no time stamps of its own.
  auto hashes = [](Bytes const& framemd5) {
    std::vector<std::string> result;
    std::string line;
    for (uint8_t byte : framemd5) {
      if (byte != '\n') {
        line += static_cast<char>(byte);
        continue;
      }
      if (!line.empty() && line[0] != '#') {
        result.push_back(line.substr(line.rfind(',') + 1));
      }
      line.clear();
    }
    return result;
  };
  std::vector<std::string> const expected = hashes(OruTest::FfmpegOutput({"-i", path, "-f", "framemd5", "pipe:1"}));
  std::vector<std::string> const actual =
      hashes(OruTest::FfmpegOutput({"-f", "h264", "-i", unitsPath, "-f", "framemd5", "pipe:1"}));
  std::remove(unitsPath.c_str());
  EXPECT_EQ(expected.size(), 12u);
  EXPECT_EQ(actual, expected);
}

} // namespace
