/*
 * Produces HLS streams with FFmpeg, places them under the root of a local origin, and reads video
 * back for comparison. The first call of Content starts the origin and has MakeContent encode two
 * transport streams, which MakeVariant cuts into four playlists; later calls return the same
 * object. ReadVideoPackets collects the compressed video payloads behind a URL, and
 * CountDecodedPictures takes such a list and counts the pictures it decodes to.
 */
#include "stream/HlsFixtures.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace HlsTest {

namespace {

// The streams are copied, not encoded again, so a segment can start only at a key frame the source
// already has. The one-second target is met because the sources have a key frame every 25 pictures
// at 25 frames per second.
bool MakeVariant(std::string const& source, std::string const& directory, std::string const& name,
                 std::vector<std::string> const& extra) {
  mkdir(directory.c_str(), 0755);
  std::vector<std::string> arguments{"-i",
                                     source,
                                     "-map",
                                     "0",
                                     "-c",
                                     "copy",
                                     "-f",
                                     "hls",
                                     "-hls_time",
                                     "1",
                                     "-hls_playlist_type",
                                     "vod",
                                     "-hls_segment_filename",
                                     directory + "/" + name + "_%03d.ts"};
  // FFmpeg applies options to the output named after them, so the extra ones must come before the
  // playlist path.
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  arguments.push_back(directory + "/" + name + ".m3u8");
  return RunFfmpeg(arguments);
}

bool MakeContent(HlsOrigin const& origin) {
  std::string const root = origin.GetRoot();
  std::string const a = root + "/a.ts";
  std::string const b = root + "/b.ts";
  // Source a has B-frames and two audio tracks at 48000 and 44100 Hz, the second made stereo;
  // source b has one track and, with ultrafast, no B-frames.
  bool ok = RunFfmpeg({"-f",      "lavfi",     "-i",       "testsrc2=size=320x180:rate=25:duration=4",
                       "-f",      "lavfi",     "-i",       "sine=frequency=440:sample_rate=48000:duration=4",
                       "-f",      "lavfi",     "-i",       "sine=frequency=660:sample_rate=44100:duration=4",
                       "-map",    "0",         "-map",     "1",
                       "-map",    "2",         "-c:v",     "libx264",
                       "-preset", "ultrafast", "-bf",      "2",
                       "-g",      "25",        "-threads", "1",
                       "-c:a",    "aac",       "-ac:a:1",  "2",
                       "-f",      "mpegts",    a}) &&
            RunFfmpeg({"-f",   "lavfi",   "-i",       "testsrc2=size=480x270:rate=25:duration=4",
                       "-f",   "lavfi",   "-i",       "sine=frequency=880:sample_rate=48000:duration=4",
                       "-map", "0",       "-map",     "1",
                       "-c:v", "libx264", "-preset",  "ultrafast",
                       "-g",   "25",      "-threads", "1",
                       "-c:a", "aac",     "-f",       "mpegts",
                       b});
  // Variants b, d and c are cut from the same source, so they hold the same pictures; c differs by
  // being encrypted, and d is left out of the master playlist.
  ok = ok && MakeVariant(a, root + "/a", "a", {}) && MakeVariant(b, root + "/b", "b", {}) &&
       MakeVariant(b, root + "/d", "d", {}) &&
       MakeVariant(b, root + "/c", "c",
                   {"-hls_enc", "1", "-hls_enc_key", KEY_TEXT, "-hls_enc_iv", "000102030405060708090a0b0c0d0e0f",
                    "-hls_enc_key_url", root + "/c/c.key"});
  if (!ok) {
    return false;
  }
  // The key file the muxer wrote goes: its URI (an absolute path of this
  // machine) resolves to nothing on the origin.
  unlink((root + "/c/c.key").c_str());
  WriteText(root + "/master.m3u8", "#EXTM3U\n"
                                   "#EXT-X-STREAM-INF:BANDWIDTH=600000,RESOLUTION=320x180\n"
                                   "a/a.m3u8\n"
                                   "#EXT-X-STREAM-INF:BANDWIDTH=900000,RESOLUTION=480x270\n"
                                   "b/b.m3u8\n"
                                   "#EXT-X-STREAM-INF:BANDWIDTH=1200000,RESOLUTION=480x270\n"
                                   "c/c.m3u8\n");
  return true;
}

} // namespace

HlsContent& Content() {
  static HlsContent content;
  static std::once_flag once;
  // A failed setup is not tried again: ready stays false for the rest of the run, so callers must
  // check it.
  std::call_once(once, [] {
    content.origin = std::make_unique<HlsOrigin>();
    content.ready = content.origin->IsRunning() && MakeContent(*content.origin);
  });
  return content;
}

std::vector<std::vector<uint8_t>> ReadVideoPackets(std::string const& url) {
  std::vector<std::vector<uint8_t>> payloads;
  AVFormatContext* context = nullptr;
  if (avformat_open_input(&context, url.c_str(), nullptr, nullptr) < 0) {
    return payloads;
  }
  avformat_find_stream_info(context, nullptr);
  // Without a video stream this is negative and matches no packet, so the result stays empty, as
  // it does when opening fails.
  int const video = av_find_best_stream(context, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(context, packet) >= 0) {
    if (packet->stream_index == video) {
      payloads.emplace_back(packet->data, packet->data + packet->size);
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&context);
  return payloads;
}

// Returns -1 if the decoder cannot be opened. It gets no extradata, so the payloads must carry
// their parameter sets in band.
int CountDecodedPictures(std::vector<std::vector<uint8_t>> const& payloads) {
  AVCodecContext* decoder = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
  if (decoder == nullptr || avcodec_open2(decoder, nullptr, nullptr) < 0) {
    avcodec_free_context(&decoder);
    return -1;
  }
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int pictures = 0;
  auto drain = [&] {
    while (avcodec_receive_frame(decoder, frame) >= 0) {
      ++pictures;
      av_frame_unref(frame);
    }
  };
  for (std::vector<uint8_t> const& payload : payloads) {
    // av_new_packet adds the padding that decoders may read past the end of the data, which a
    // plain vector lacks; hence the copy.
    av_new_packet(packet, static_cast<int>(payload.size()));
    std::copy(payload.begin(), payload.end(), packet->data);
    avcodec_send_packet(decoder, packet);
    av_packet_unref(packet);
    // Emptying the decoder after each packet keeps it ready to accept the next one.
    drain();
  }
  // A null packet starts the flush; without it, pictures held back for reordering would be missing
  // from the count.
  avcodec_send_packet(decoder, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&decoder);
  return pictures;
}

} // namespace HlsTest
