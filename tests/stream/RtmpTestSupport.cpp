/*
 * Gives the RTMP tests their input, their pacing and the means to check results. Fixture functions
 * make transport streams, which are either fed packet by packet to an output at a chosen pace or
 * split into access units. Recorded FLV files are parsed by hand into tags, while frame hashes,
 * frame counts and start times come from separate ffmpeg and ffprobe runs. The log capture
 * collects FFmpeg's messages in process-wide buffers, so only one capture should exist at a time.
 */
#include "RtmpTestSupport.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "Fixture.h"
#include "Oru/TsPacket.h"

namespace OruTest {

namespace {

// Big-endian, as FLV stores its numbers: bytes 00 01 02 give 258.
uint32_t Read24(uint8_t const* p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }

// Guards the two buffers below. They are global because FFmpeg's log callback gets no user
// pointer.
std::mutex g_logLock;
std::vector<std::string> g_logLines;
// Text received since the last newline; it becomes a line once its newline arrives.
std::string g_logPending;

// May run on any thread that FFmpeg logs from, so the shared buffers are touched only under the
// lock.
void LogCallback(void* avcl, int level, char const* format, va_list arguments) {
  // A larger level means less important. FFmpeg applies its log level in the default callback, so
  // a replacement has to filter by itself.
  if (level > AV_LOG_INFO) {
    return;
  }
  char line[2048];
  int printPrefix = 1;
  // av_log_format_line reads this flag and updates it to tell whether the text ended a line.
  // Keeping it per thread stops a message logged in pieces from getting a prefix in its middle.
  static thread_local int threadPrefix = 1;
  printPrefix = threadPrefix;
  av_log_format_line(avcl, level, format, arguments, line, sizeof(line), &printPrefix);
  threadPrefix = printPrefix;
  std::lock_guard<std::mutex> guard(g_logLock);
  g_logPending += line;
  size_t newline = 0;
  // One call can bring no newline, one or several, so complete lines are cut off until none is
  // left.
  while ((newline = g_logPending.find('\n')) != std::string::npos) {
    g_logLines.push_back(g_logPending.substr(0, newline));
    g_logPending.erase(0, newline + 1);
  }
}

} // namespace

// Returns an empty list for a missing or foreign file, and the complete tags read so far when the
// last one is cut short.
std::vector<FlvTag_t> ReadFlvTags(std::string const& path) {
  std::vector<uint8_t> const bytes = ReadFile(path);
  std::vector<FlvTag_t> tags;
  // 13 bytes are the 9-byte file header plus the 4-byte size field that precedes the first tag.
  if (bytes.size() < 13 || std::memcmp(bytes.data(), "FLV", 3) != 0) {
    return tags;
  }
  // Bytes 5 to 8 hold the header length. With the usual 9, the first tag starts at 9 + 4 = 13.
  size_t position = (uint32_t(bytes[5]) << 24 | uint32_t(bytes[6]) << 16 | uint32_t(bytes[7]) << 8 | bytes[8]) + 4;
  while (position + 11 <= bytes.size()) {
    uint8_t const* p = bytes.data() + position;
    FlvTag_t tag;
    // The upper three bits are not part of the type.
    tag.type = p[0] & 0x1F;
    tag.dataSize = Read24(p + 1);
    // The fourth timestamp byte holds the highest bits: 00 00 10 followed by 01 means 0x01000010.
    tag.timestamp = Read24(p + 4) | (uint32_t(p[7]) << 24);
    // A tag takes 11 header bytes, its data and a 4-byte trailing size. A recording that ends
    // inside a tag stops the loop here.
    if (position + 11 + tag.dataSize + 4 > bytes.size()) {
      break;
    }
    uint8_t const* data = p + 11;
    // Five bytes are needed: frame type and codec, packet type, and a 24-bit composition time.
    if (tag.type == 9 && tag.dataSize >= 5) {
      tag.keyFrame = (data[0] >> 4) == 1;
      // Codec 7 is AVC, and packet type 0 marks its decoder configuration rather than a picture.
      tag.sequenceHeader = (data[0] & 0x0F) == 7 && data[1] == 0;
      uint32_t const cts = Read24(data + 2);
      // Extends the 24-bit sign: 0xFFFFFE becomes 0xFFFFFFFE, which is -2.
      tag.compositionTime = static_cast<int32_t>(cts & 0x800000 ? cts | 0xFF000000 : cts);
    } else if (tag.type == 8 && tag.dataSize >= 2) {
      // Sound format 10 is AAC, where packet type 0 carries the AudioSpecificConfig.
      tag.sequenceHeader = (data[0] >> 4) == 10 && data[1] == 0;
    }
    tags.push_back(tag);
    position += 11 + tag.dataSize + 4;
  }
  return tags;
}

size_t CountSequenceHeaders(std::vector<FlvTag_t> const& tags, uint8_t type) {
  size_t count = 0;
  for (FlvTag_t const& tag : tags) {
    count += tag.type == type && tag.sequenceHeader ? 1 : 0;
  }
  return count;
}

// At 25 frames per second, a group size of 25 puts a key frame at least once every second of the 4
// s.
std::string AvTsFixture() {
  return Fixture("rtmp_av.ts", {"-f",   "lavfi",   "-i",       "testsrc2=size=320x240:rate=25",
                                "-f",   "lavfi",   "-i",       "sine=frequency=440:sample_rate=48000",
                                "-t",   "4",       "-ac",      "2",
                                "-c:v", "libx264", "-preset",  "veryfast",
                                "-g",   "25",      "-pix_fmt", "yuv420p",
                                "-c:a", "aac",     "-b:a",     "96k",
                                "-f",   "mpegts"});
}

// Remuxes a two-audio stream and adds a KLV data stream and a DVB subtitle stream. A non-empty
// result from an earlier run is reused; an empty path means failure.
std::string BroadcastTsFixture() {
  std::string const base =
      Fixture("rtmp_two_audio.ts", {"-f",       "lavfi",    "-i",   "testsrc2=size=320x240:rate=25",
                                    "-f",       "lavfi",    "-i",   "sine=frequency=440:sample_rate=48000",
                                    "-f",       "lavfi",    "-i",   "sine=frequency=880:sample_rate=48000",
                                    "-t",       "4",        "-map", "0:v",
                                    "-map",     "1:a",      "-map", "2:a",
                                    "-ac:a:0",  "2",        "-c:v", "libx264",
                                    "-preset",  "veryfast", "-g",   "25",
                                    "-pix_fmt", "yuv420p",  "-c:a", "aac",
                                    "-b:a",     "96k",      "-f",   "mpegts"});
  if (base.empty()) {
    return "";
  }
  std::string const path = FixtureDirectory() + "/rtmp_broadcast.ts";
  if (!ReadFile(path).empty()) {
    return path;
  }
  // Written under a name of its own and renamed at the end, so another test process cannot pick up
  // a half-written file.
  std::string const temporary = path + ".tmp" + std::to_string(::getpid());
  AVFormatContext* input = nullptr;
  if (avformat_open_input(&input, base.c_str(), nullptr, nullptr) < 0 ||
      avformat_find_stream_info(input, nullptr) < 0) {
    avformat_close_input(&input);
    return "";
  }
  AVFormatContext* output = nullptr;
  avformat_alloc_output_context2(&output, nullptr, "mpegts", temporary.c_str());
  // Streams are created in input order, so input and output indices match; the packet loop relies
  // on this.
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    AVStream* stream = avformat_new_stream(output, nullptr);
    avcodec_parameters_copy(stream->codecpar, input->streams[i]->codecpar);
    // Zero lets the muxer choose a tag that fits its own format.
    stream->codecpar->codec_tag = 0;
    stream->time_base = input->streams[i]->time_base;
  }
  AVStream* data = avformat_new_stream(output, nullptr);
  data->codecpar->codec_type = AVMEDIA_TYPE_DATA;
  data->codecpar->codec_id = AV_CODEC_ID_SMPTE_KLV;
  data->time_base = {1, 90000};
  AVStream* subtitles = avformat_new_stream(output, nullptr);
  subtitles->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
  subtitles->codecpar->codec_id = AV_CODEC_ID_DVB_SUBTITLE;
  subtitles->time_base = {1, 90000};
  av_dict_set(&subtitles->metadata, "language", "eng", 0);
  unsigned const dataIndex = data->index;
  unsigned const subtitleIndex = subtitles->index;
  if (avio_open(&output->pb, temporary.c_str(), AVIO_FLAG_WRITE) < 0 || avformat_write_header(output, nullptr) < 0) {
    avformat_close_input(&input);
    avformat_free_context(output);
    return "";
  }
  AVPacket* packet = av_packet_alloc();
  int videoCount = 0;
  // A KLV item and an empty DVB display set (page composition, end of display set).
  static uint8_t const KLV[] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x0B, 0x01, 0x01, 0x0E, 0x01, 0x03,
                                0x01, 0x01, 0x00, 0x00, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04};
  static uint8_t const DVB[] = {0x20, 0x00, 0x0F, 0x10, 0x00, 0x01, 0x00, 0x02, 0x05,
                                0x08, 0x0F, 0x80, 0x00, 0x01, 0x00, 0x00, 0xFF};
  while (av_read_frame(input, packet) >= 0) {
    AVStream* in = input->streams[packet->stream_index];
    bool const video = in->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    // Must be taken before the next two calls: the first rescales the packet in place and the
    // second takes over its content.
    int64_t const pts90k = av_rescale_q(packet->pts, in->time_base, {1, 90000});
    // Uses the output stream's current time base, since writing the header may have changed the
    // one requested.
    av_packet_rescale_ts(packet, in->time_base, output->streams[packet->stream_index]->time_base);
    av_interleaved_write_frame(output, packet);
    // Only video packets advance the counter, so the extras follow video packets 0, 12, 24 and so
    // on, about 0.48 s apart at 25 frames per second.
    if (video && videoCount++ % 12 == 0) {
      for (int kind = 0; kind < 2; ++kind) {
        AVPacket* extra = av_packet_alloc();
        uint8_t const* bytes = kind == 0 ? KLV : DVB;
        int const size = kind == 0 ? int(sizeof(KLV)) : int(sizeof(DVB));
        av_new_packet(extra, size);
        std::memcpy(extra->data, bytes, size);
        extra->stream_index = kind == 0 ? int(dataIndex) : int(subtitleIndex);
        extra->pts = extra->dts = av_rescale_q(pts90k, {1, 90000}, output->streams[extra->stream_index]->time_base);
        av_interleaved_write_frame(output, extra);
        av_packet_free(&extra);
      }
    }
  }
  // Also flushes packets still waiting to be interleaved, so it has to come before the file is
  // closed.
  av_write_trailer(output);
  av_packet_free(&packet);
  avio_closep(&output->pb);
  avformat_free_context(output);
  avformat_close_input(&input);
  std::rename(temporary.c_str(), path.c_str());
  return path;
}

// Sends the whole file spread over about `seconds`, sleeping after every 70 packets. With 7000
// packets and 2 s, the first pause lasts until about 19.7 ms after the start. A trailing partial
// packet is not sent.
void FeedTs(Oru::RtmpOutput& output, std::string const& path, double seconds) {
  std::vector<uint8_t> const bytes = ReadFile(path);
  size_t const packets = bytes.size() / Oru::TsPacket::SIZE;
  if (packets == 0) {
    return;
  }
  auto const start = std::chrono::steady_clock::now();
  size_t const chunk = 70;
  for (size_t i = 0; i < packets; ++i) {
    output.SendPacket(Oru::TsPacket(bytes.data() + i * Oru::TsPacket::SIZE));
    if (i % chunk == chunk - 1) {
      // Measured from the common start, so a late wake-up does not add to later delays.
      auto const due = start + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6 * double(i) / packets));
      std::this_thread::sleep_until(due);
    }
  }
}

// Returns audio and video units in file order, or none when the file cannot be opened. `audioInfo`
// may be null and is left untouched when there is no audio stream.
std::vector<SourceUnit_t> LoadUnits(std::string const& tsPath, Oru::AudioCodecInfo_t* audioInfo) {
  std::vector<SourceUnit_t> units;
  AVFormatContext* input = nullptr;
  if (avformat_open_input(&input, tsPath.c_str(), nullptr, nullptr) < 0 ||
      avformat_find_stream_info(input, nullptr) < 0) {
    avformat_close_input(&input);
    return units;
  }
  int const videoIndex = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  int const audioIndex = av_find_best_stream(input, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (audioInfo != nullptr && audioIndex >= 0) {
    AVCodecParameters const* parameters = input->streams[audioIndex]->codecpar;
    // Set without looking at the stream's codec, so callers must pass files with AAC audio.
    audioInfo->codec = Oru::AudioCodecInfo_t::CODEC_AAC;
    audioInfo->sampleRate = static_cast<uint32_t>(parameters->sample_rate);
    audioInfo->channelConfig = parameters->ch_layout.nb_channels == 1 ? Oru::AudioCodecInfo_t::CHANNEL_CONFIG_MONO
                                                                      : Oru::AudioCodecInfo_t::CHANNEL_CONFIG_STEREO;
  }
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(input, packet) >= 0) {
    // A missing stream has a negative index, which no packet matches.
    if (packet->stream_index == videoIndex || packet->stream_index == audioIndex) {
      bool const video = packet->stream_index == videoIndex;
      AVRational const timeBase = input->streams[packet->stream_index]->time_base;
      int skip = 0;
      // Twelve set bits start an ADTS header. The lowest bit of the second byte tells that no CRC
      // follows: 0xF1 means 7 bytes, 0xF0 means 9.
      if (!video && packet->size > 7 && packet->data[0] == 0xFF && (packet->data[1] & 0xF0) == 0xF0) {
        skip = (packet->data[1] & 1) ? 7 : 9; // ADTS header, with or without CRC
      }
      // The payload is copied because the packet's buffer is released at the end of each round.
      auto slice = Tz::CSlice<unsigned char>::Allocate(static_cast<uint64_t>(packet->size - skip));
      std::memcpy(slice.GetData(), packet->data + skip, static_cast<size_t>(packet->size - skip));
      auto toPcr = [&](int64_t value) {
        // Converts to 27 MHz ticks, so 90000 in a 1/90000 time base becomes 27000000. A missing
        // timestamp becomes a default Pcr.
        return value == AV_NOPTS_VALUE ? Oru::Pcr() : Oru::Pcr(av_rescale_q(value, timeBase, {1, 27000000}));
      };
      units.push_back({video, Oru::AccessUnit(slice, toPcr(packet->pts), toPcr(packet->dts))});
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&input);
  return units;
}

// The framemd5 muxer prints one line per decoded frame with the hash as its last field, and header
// lines starting with "#". Equal lists therefore mean equal pictures, whatever the container or
// timestamps.
std::vector<std::string> VideoFrameHashes(std::string const& path) {
  std::vector<uint8_t> const text = FfmpegOutput({"-i", path, "-map", "0:v:0", "-f", "framemd5", "pipe:1"});
  std::vector<std::string> hashes;
  std::istringstream lines(std::string(text.begin(), text.end()));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    size_t const comma = line.rfind(',');
    hashes.push_back(line.substr(comma + 1));
  }
  return hashes;
}

// Counts decoded frames of the first audio stream, one framemd5 line each.
size_t CountAudioFrames(std::string const& path) {
  std::vector<uint8_t> const text = FfmpegOutput({"-i", path, "-map", "0:a:0", "-f", "framemd5", "pipe:1"});
  size_t count = 0;
  std::istringstream lines(std::string(text.begin(), text.end()));
  std::string line;
  while (std::getline(lines, line)) {
    count += !line.empty() && line[0] != '#' ? 1 : 0;
  }
  return count;
}

// `type` is an ffprobe stream specifier such as "v" or "a". Returns -1 when ffprobe prints
// nothing; output that is not a number reads as 0.
double StreamStartTime(std::string const& path, char const* type) {
  std::string output;
  RunProgram({ORU_FFPROBE, "-v", "error", "-select_streams", std::string(type) + ":0", "-show_entries",
              "stream=start_time", "-of", "csv=p=0", path},
             &output);
  return output.empty() ? -1 : std::atof(output.c_str());
}

FfmpegLogCapture::FfmpegLogCapture() : m_previousLevel(av_log_get_level()) {
  {
    // The buffers are emptied before the callback is installed, so lines of an earlier capture do
    // not show up in this one.
    std::lock_guard<std::mutex> guard(g_logLock);
    g_logLines.clear();
    g_logPending.clear();
  }
  av_log_set_level(AV_LOG_INFO);
  av_log_set_callback(&LogCallback);
}

FfmpegLogCapture::~FfmpegLogCapture() {
  av_log_set_callback(&av_log_default_callback);
  av_log_set_level(m_previousLevel);
}

// Returns a copy, as other threads may go on logging. Text still without a newline is added as a
// last line so that it is not missed.
std::vector<std::string> FfmpegLogCapture::Lines() const {
  std::lock_guard<std::mutex> guard(g_logLock);
  std::vector<std::string> lines = g_logLines;
  if (!g_logPending.empty()) {
    lines.push_back(g_logPending);
  }
  return lines;
}

} // namespace OruTest
