// Decodes one 1080p H.264 stream through the plug-in's AVC decoder (created
// through the framework's factory, as a host does, with a subscriber that
// does nothing) and through a bare libavcodec loop with the same thread
// count, interleaved in one run (see BenchCompare.h for the output). Each
// pass of either side opens a decoder, decodes the stream and flushes. Two
// more cases give the decoder a subscriber that sleeps at every
// picture, once with three and once with six passes of the stream: both fill
// the queues, and the peak memory must be the same bound for both, because
// the packet queue and the proxy's frame queue are bounded.
//
//   bench_video_decoder [--threads N] [--rounds N] [--min-time S]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "Oru/AvcDecoder.h"
#include "Oru/Picture.h"
#include "Oru/Plugin.h"
#include "Oru/VideoAccessUnit.h"
#include "bench/BenchCompare.h"
#include "common/FfmpegPtr.h"
#include "plugin/InitializePlugin.h"
#include "support/Fixture.h"
#include "tools/HostDemuxer.h"

namespace {

int g_threads = 4;
constexpr int SLEEP_MS = 5;

std::vector<Oru::VideoAccessUnit> const& Stream() {
  static std::vector<Oru::VideoAccessUnit> const units = [] {
    // 120 frames of 1920x1080 at 25 per second with B frames.
    std::string const path =
        OruTest::Fixture("bench_avc_1080p.ts", {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-frames:v",
                                                "120", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast",
                                                "-g", "25", "-bf", "3", "-x264-params", "log-level=error"});
    return OruHost::HostDemuxer::ReadVideo(path);
  }();
  return units;
}

void BareDecode() {
  auto const& units = Stream();
  AVCodec const* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  Ffmpeg::CodecContextPtr context(avcodec_alloc_context3(codec));
  context->thread_count = g_threads;
  context->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  avcodec_open2(context.get(), codec, nullptr);
  Ffmpeg::FramePtr frame(av_frame_alloc());
  int64_t frames = 0;
  auto receive = [&] {
    while (avcodec_receive_frame(context.get(), frame.get()) == 0) {
      ++frames;
      av_frame_unref(frame.get());
    }
  };
  for (Oru::VideoAccessUnit const& unit : units) {
    // The same copy into a packet that the plug-in makes.
    Ffmpeg::PacketPtr packet(av_packet_alloc());
    av_new_packet(packet.get(), static_cast<int>(unit.GetSize()));
    std::memcpy(packet->data, unit.GetData().GetData(), unit.GetSize());
    packet->pts = unit.GetPts().GetBase();
    avcodec_send_packet(context.get(), packet.get());
    receive();
  }
  avcodec_send_packet(context.get(), nullptr);
  receive();
}

void PluginDecode(int passes, int sleepMs) {
  auto const& units = Stream();
  std::unique_ptr<Oru::AvcDecoder> decoder = Oru::PluginFactory<Oru::AvcDecoder>::Instance().Create("ffmpeg");
  Oru::VideoDecoder::Config_t config;
  config.threadCount = g_threads;
  decoder->Configure(config);
  auto const subscriber = Tz::CFunctor<void(Oru::Picture const&)>::FromCallable([sleepMs](Oru::Picture const&) {
    if (sleepMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    }
  });
  decoder->Subscribe(subscriber);
  for (int pass = 0; pass < passes; ++pass) {
    for (Oru::VideoAccessUnit const& unit : units) {
      decoder->PutAu(unit);
    }
  }
  decoder->Drain();
}

} // namespace

int main(int argc, char** argv) {
  Bench::Options_t const options = Bench::ParseOptions(argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      g_threads = std::atoi(argv[++i]);
    }
  }
  if (Stream().empty()) {
    std::fprintf(stderr, "no stream to decode\n");
    return 1;
  }
  InitializePlugin();
  std::printf("1080p H.264, %zu frames, %d decoder threads\n", Stream().size(), g_threads);
  Bench::Compare(
      "video_decoder_avc_1080p_" + std::to_string(g_threads) + "_threads", Stream().size(), BareDecode,
      [] { PluginDecode(1, 0); }, options);

  // A subscriber that sleeps at every picture fills the queues; with three
  // and with six passes of the stream the peak memory must be the same
  // bound, because the packet queue and the proxy's frame queue are bounded.
  long peaks[2] = {0, 0};
  int const passes[2] = {3, 6};
  for (int i = 0; i < 2; ++i) {
    Bench::ResetPeakMemory();
    PluginDecode(passes[i], SLEEP_MS);
    peaks[i] = Bench::PeakMemoryKiB();
  }
  std::printf("subscriber sleeping %d ms per picture, peak memory: %zu frames %ld kiB, %zu frames %ld kiB "
              "(one decoded frame is %.0f kiB)\n",
              SLEEP_MS, 3 * Stream().size(), peaks[0], 6 * Stream().size(), peaks[1], 1920.0 * 1080 * 1.5 / 1024);
  return 0;
}
