// Encodes the same 1080p sequence (testsrc2, 4:2:0, 25 per second) to H.264
// through the plug-in's AVC encoder (made by the framework's factory and
// configured as a host sets it, with a subscriber that only counts bytes)
// and through a bare libavcodec loop with the same encoder settings, the two
// alternating round after round in one run. Prints the median throughput
// ratio (plug-in / bare) with its minimum and maximum, and the peak memory of
// both, on the shared comparison runner (a RESULT line). The difference is
// what the plug-in's picture copy, queue, thread hop and unit conversion cost.
//
// The plug-in always writes a caption channel (a filler triplet in an SEI of
// every frame when no captions arrive); the bare loop writes the same unless
// --bare-without-captions is given, so that both make the same bitstream.
//
//   bench_avc_encoder [--rounds N] [--threads N] [--frames N] [--bare-without-captions]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
}

#include "Oru/AvcEncoder.h"
#include "Oru/Picture.h"
#include "Oru/Plugin.h"
#include "bench/BenchCompare.h"
#include "common/FfmpegPtr.h"
#include "plugin/InitializePlugin.h"
#include "support/Fixture.h"

namespace {

constexpr int WIDTH = 1920;
constexpr int HEIGHT = 1080;
constexpr int RATE = 25;
constexpr int64_t BIT_RATE = 8000000;
constexpr int32_t MAX_BIT_RATE = 12000000;
constexpr int GOP = 50;

int g_threads = 4;
int g_frames = 120;
bool g_captions = true; // the bare loop writes the same caption channel as the plug-in

// The source frames, shared by both sides.
std::vector<Ffmpeg::FramePtr> MakeFrames() {
  std::string const path = OruTest::Fixture("bench_avc_encoder_1080p_" + std::to_string(g_frames) + ".yuv",
                                            {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-frames:v",
                                             std::to_string(g_frames), "-pix_fmt", "yuv420p", "-f", "rawvideo"});
  std::vector<uint8_t> const raw = OruTest::ReadFile(path);
  int const frameSize = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, WIDTH, HEIGHT, 1);
  std::vector<Ffmpeg::FramePtr> frames;
  for (int i = 0; i < g_frames && raw.size() >= static_cast<size_t>(frameSize) * static_cast<size_t>(i + 1); ++i) {
    Ffmpeg::FramePtr frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = WIDTH;
    frame->height = HEIGHT;
    av_frame_get_buffer(frame.get(), 0);
    uint8_t const* source[4] = {};
    int lineSizes[4] = {};
    av_image_fill_arrays(const_cast<uint8_t**>(source), lineSizes,
                         raw.data() + static_cast<size_t>(frameSize) * static_cast<size_t>(i), AV_PIX_FMT_YUV420P,
                         WIDTH, HEIGHT, 1);
    av_image_copy(frame->data, frame->linesize, source, lineSizes, AV_PIX_FMT_YUV420P, WIDTH, HEIGHT);
    frame->pts = int64_t{3600} * i;
    frames.push_back(std::move(frame));
  }
  return frames;
}

// The same frames as host pictures.
std::vector<Oru::Picture> MakePictures(std::vector<Ffmpeg::FramePtr> const& frames) {
  std::vector<Oru::Picture> pictures;
  for (auto const& frame : frames) {
    auto info = std::make_shared<Oru::PictureInfo_t>();
    info->width = WIDTH;
    info->height = HEIGHT;
    info->frameRateNum = RATE;
    info->frameRateDen = 1;
    info->aspectRatioNum = 1;
    info->pixelFormat.format = Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P;
    info->scanType = Oru::PictureInfo_t::SCAN_TYPE_PROGRESSIVE;
    Oru::Picture picture(info, Oru::Pcr(frame->pts, 0), true);
    for (int plane = 0; plane < 3; ++plane) {
      int const lines = plane == 0 ? HEIGHT : HEIGHT / 2;
      int const bytes = plane == 0 ? WIDTH : WIDTH / 2;
      for (int line = 0; line < lines; ++line) {
        std::memcpy(picture.GetChannel(static_cast<uint64_t>(plane)).GetData() +
                        static_cast<size_t>(line) * picture.GetChannelLineSize(static_cast<uint64_t>(plane)),
                    frame->data[plane] + static_cast<size_t>(line) * static_cast<size_t>(frame->linesize[plane]),
                    static_cast<size_t>(bytes));
      }
    }
    pictures.push_back(picture);
  }
  return pictures;
}

// One pass of the bare loop: a fresh encoder with the settings the plug-in
// gives it, every frame, then the flush. Returns the bytes produced.
int64_t BarePass(std::vector<Ffmpeg::FramePtr> const& frames) {
  AVCodec const* codec = avcodec_find_encoder(AV_CODEC_ID_H264);
  Ffmpeg::CodecContextPtr context(avcodec_alloc_context3(codec));
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->width = WIDTH;
  context->height = HEIGHT;
  context->thread_count = g_threads;
  context->time_base = AVRational{1, RATE};
  context->framerate = AVRational{RATE, 1};
  context->gop_size = GOP;
  context->flags |= AV_CODEC_FLAG_CLOSED_GOP;
  context->sample_aspect_ratio = AVRational{1, 1};
  context->bit_rate = BIT_RATE;
  context->rc_buffer_size = MAX_BIT_RATE;
  context->rc_max_rate = MAX_BIT_RATE;
  context->rc_min_rate = BIT_RATE / 2;
  if (avcodec_open2(context.get(), codec, nullptr) < 0) {
    return -1;
  }
  Ffmpeg::PacketPtr packet(av_packet_alloc());
  Ffmpeg::FramePtr input(av_frame_alloc());
  int64_t bytes = 0;
  auto receive = [&] {
    while (avcodec_receive_packet(context.get(), packet.get()) == 0) {
      bytes += packet->size;
      av_packet_unref(packet.get());
    }
  };
  int64_t pts = 0;
  uint8_t const filler[3] = {0xFA, 0x00, 0x00};
  for (auto const& frame : frames) {
    av_frame_ref(input.get(), frame.get());
    input->pts = pts++;
    if (g_captions) {
      // The same caption channel the plug-in writes: one filler triplet per frame.
      AVFrameSideData* side = av_frame_new_side_data(input.get(), AV_FRAME_DATA_A53_CC, sizeof(filler));
      if (side != nullptr) {
        std::memcpy(side->data, filler, sizeof(filler));
      }
    }
    avcodec_send_frame(context.get(), input.get());
    av_frame_unref(input.get());
    receive();
  }
  avcodec_send_frame(context.get(), nullptr);
  receive();
  return bytes;
}

// One pass through the plug-in: the host puts every picture and drains.
int64_t PluginPass(Oru::AvcEncoder& encoder, std::vector<Oru::Picture> const& pictures) {
  int64_t bytes = 0;
  auto const subscriber = Tz::CFunctor<void(Oru::VideoAccessUnit const&)>::FromCallable(
      [&bytes](Oru::VideoAccessUnit const& unit) { bytes += static_cast<int64_t>(unit.GetSize()); });
  encoder.Subscribe(subscriber);
  encoder.Start();
  for (auto const& picture : pictures) {
    encoder.PutPicture(picture);
  }
  encoder.Drain();
  encoder.Unsubscribe(subscriber);
  return bytes;
}

} // namespace

int main(int argc, char** argv) {
  Bench::Options_t const options = Bench::ParseOptions(argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      g_threads = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
      g_frames = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--bare-without-captions") == 0) {
      g_captions = false;
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N] [--threads N] [--frames N] [--bare-without-captions]\n", argv[0]);
      return 2;
    }
  }
  InitializePlugin();
  std::vector<Ffmpeg::FramePtr> const frames = MakeFrames();
  if (frames.empty()) {
    std::fprintf(stderr, "no source frames\n");
    return 1;
  }
  std::vector<Oru::Picture> const pictures = MakePictures(frames);
  std::unique_ptr<Oru::AvcEncoder> encoder = Oru::PluginFactory<Oru::AvcEncoder>::Instance().Create("ffmpeg");
  if (!encoder) {
    std::fprintf(stderr, "no AVC encoder registered under \"ffmpeg\"\n");
    return 1;
  }
  // The settings a host gives it; the bare loop uses the same.
  Oru::VideoEncoder::VideoEncoderConfig_t config;
  config.threadCount = g_threads;
  config.bitRate = BIT_RATE;
  config.maxBitRate = MAX_BIT_RATE;
  config.gopSize = GOP;
  encoder->Configure(config);

  int64_t bareBytes = 0;
  int64_t pluginBytes = 0;
  std::printf("1080p H.264 (libx264 defaults, %d kbit/s, GOP %d), %zu frames, %d threads, bare loop %s\n",
              static_cast<int>(BIT_RATE / 1000), GOP, frames.size(), g_threads,
              g_captions ? "with the same caption channel" : "without captions");
  Bench::Comparison_t const result = Bench::Compare(
      "avc_encoder_1080p", frames.size(), [&] { bareBytes = BarePass(frames); },
      [&] { pluginBytes = PluginPass(*encoder, pictures); }, options);
  std::printf("throughput ratio plug-in / bare libavcodec: median %.3f (min %.3f, max %.3f; goal >= 0.97); "
              "peak memory: bare %.0f MiB, plug-in %.0f MiB; bytes per pass: bare %lld, plug-in %lld\n",
              result.ratio.median, result.ratio.min, result.ratio.max, result.peakKiBBare / 1024.0,
              result.peakKiBPlugin / 1024.0, static_cast<long long>(bareBytes), static_cast<long long>(pluginBytes));
  return 0;
}
