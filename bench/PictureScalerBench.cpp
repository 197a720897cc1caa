// Scales 1920x1080 pictures (frames of a 1080i source) to 1280x720 through
// the plug-in's picture scaler (made by the framework's factory, in both
// modes, with a subscriber that only counts) and through bare libswscale
// loops with the same flags: one on a single thread and one split over two
// threads. Sides alternate within each round; the summary gives the
// throughput of the plug-in relative to each bare loop, median of the rounds
// with min and max, and the peak memory of both sides (measured / reference).
//
// Context switches per picture (all threads) show the wake-ups the hand-offs
// between producer, pool and sender cost.
//
//   bench_picture_scaler [--rounds N] [--pictures N]

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "Oru/Picture.h"
#include "Oru/PictureScaler.h"
#include "Oru/Plugin.h"
#include "bench/BenchCompare.h"
#include "bench/PictureBenchSupport.h"
#include "plugin/InitializePlugin.h"

namespace {

constexpr int OUT_W = 1280;
constexpr int OUT_H = 720;

// Bare libswscale: each picture into a new frame, as the plug-in makes a
// new picture per result.
void BareLoop(std::vector<Oru::Picture> const& pictures, size_t first, size_t step) {
  SwsContext* context = sws_getContext(1920, 1080, AV_PIX_FMT_YUV420P, OUT_W, OUT_H, AV_PIX_FMT_YUV420P, SWS_BILINEAR,
                                       nullptr, nullptr, nullptr);
  for (size_t i = first; i < pictures.size(); i += step) {
    Oru::Picture const& picture = pictures[i];
    AVFrame* frame = av_frame_alloc();
    frame->width = OUT_W;
    frame->height = OUT_H;
    frame->format = AV_PIX_FMT_YUV420P;
    av_frame_get_buffer(frame, 32);
    uint8_t const* src[4] = {picture.GetChannel(uint64_t{0}).GetData(), picture.GetChannel(uint64_t{1}).GetData(),
                             picture.GetChannel(uint64_t{2}).GetData(), nullptr};
    int const stride[4] = {static_cast<int>(picture.GetChannelLineSize(uint64_t{0})),
                           static_cast<int>(picture.GetChannelLineSize(uint64_t{1})),
                           static_cast<int>(picture.GetChannelLineSize(uint64_t{2})), 0};
    sws_scale(context, src, stride, 0, 1080, frame->data, frame->linesize);
    av_frame_free(&frame);
  }
  sws_freeContext(context);
}

void BareTwoThreads(std::vector<Oru::Picture> const& pictures) {
  std::thread other([&] { BareLoop(pictures, 1, 2); });
  BareLoop(pictures, 0, 2);
  other.join();
}

void Plugin(std::vector<Oru::Picture> const& pictures, Oru::PictureScaler::ScalingMode_e mode) {
  std::unique_ptr<Oru::PictureScaler> scaler = Oru::PluginFactory<Oru::PictureScaler>::Instance().Create("ffmpeg");
  Oru::PictureInfo_t::PixelFormat_t format;
  format.format = Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P;
  scaler->ConfigureOutput(OUT_W, OUT_H, format, mode);
  std::atomic<size_t> count{0};
  scaler->Subscribe(Tz::CFunctor<void(Oru::Picture const&)>::FromCallable([&](Oru::Picture const&) { ++count; }));
  for (Oru::Picture const& picture : pictures) {
    scaler->PutPicture(picture);
  }
  scaler->Drain();
  if (count != pictures.size()) {
    std::fprintf(stderr, "scaler delivered %zu of %zu pictures\n", count.load(), pictures.size());
  }
}

// One side's figures over the rounds.
struct Side_t {
  std::vector<double> seconds;
  long peakKiB = 0;
  long switches = 0;
};

template <typename F> double RunSide(Side_t& side, F&& run) {
  Bench::ResetPeakMemory();
  long const switches = Bench::ContextSwitches();
  double const start = Bench::Seconds();
  run();
  double const seconds = Bench::Seconds() - start;
  side.switches += Bench::ContextSwitches() - switches;
  side.peakKiB = std::max(side.peakKiB, Bench::PeakMemoryKiB());
  side.seconds.push_back(seconds);
  return seconds;
}

void PrintResult(char const* name, Side_t const& plugin, Side_t const& bare, size_t pictures, double goal) {
  std::vector<double> ratios;
  for (size_t i = 0; i < plugin.seconds.size() && i < bare.seconds.size(); ++i) {
    ratios.push_back(bare.seconds[i] / plugin.seconds[i]);
  }
  Bench::Spread_t const spread = Bench::Spread(ratios);
  double const units = static_cast<double>(pictures * plugin.seconds.size());
  std::printf("RESULT %s ratio=%.3f min=%.3f max=%.3f rounds=%zu units=%zu peak_kib_plugin=%ld peak_kib_bare=%ld "
              "csw_per_unit_plugin=%.2f csw_per_unit_bare=%.2f goal=%.2f\n",
              name, spread.median, spread.min, spread.max, ratios.size(), pictures, plugin.peakKiB, bare.peakKiB,
              static_cast<double>(plugin.switches) / units, static_cast<double>(bare.switches) / units, goal);
}

} // namespace

int main(int argc, char** argv) {
  Bench::Options_t const options = Bench::ParseOptions(argc, argv);
  int count = 100;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pictures") == 0 && i + 1 < argc) {
      count = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N] [--pictures N]\n", argv[0]);
      return 2;
    }
  }
  InitializePlugin();
  // Frames of an interlaced source, scaled as whole frames (flagged progressive).
  std::vector<Oru::Picture> const pictures =
      PictureBench::Interlaced1080(count, Oru::PictureInfo_t::SCAN_TYPE_PROGRESSIVE);
  if (pictures.empty()) {
    std::fprintf(stderr, "no pictures\n");
    return 1;
  }
  Side_t one;
  Side_t two;
  Side_t stretch;
  Side_t box;
  for (int round = 0; round < options.rounds; ++round) {
    // The order alternates from round to round, so drift of the load hits all alike.
    auto runBare = [&] {
      RunSide(one, [&] { BareLoop(pictures, 0, 1); });
      RunSide(two, [&] { BareTwoThreads(pictures); });
    };
    auto runPlugin = [&] {
      RunSide(stretch, [&] { Plugin(pictures, Oru::PictureScaler::SCALING_MODE_STRETCH); });
      RunSide(box, [&] { Plugin(pictures, Oru::PictureScaler::SCALING_MODE_LETTERBOX); });
    };
    if (round % 2 == 0) {
      runBare();
      runPlugin();
    } else {
      runPlugin();
      runBare();
    }
    std::printf("round %d: bare 1 thread %.1f ms, bare 2 threads %.1f ms, mode 0 %.1f ms, mode 1 %.1f ms\n", round,
                one.seconds.back() * 1000, two.seconds.back() * 1000, stretch.seconds.back() * 1000,
                box.seconds.back() * 1000);
  }
  std::printf("\n%zu pictures 1920x1080 -> 1280x720 yuv420p, SWS_BILINEAR; throughput ratios (bare time over "
              "plug-in time):\n",
              pictures.size());
  PrintResult("scaler_mode0_vs_bare_1_thread", stretch, one, pictures.size(), 1.8);
  PrintResult("scaler_mode1_letterbox_vs_bare_1_thread", box, one, pictures.size(), 1.8);
  PrintResult("scaler_mode0_vs_bare_2_threads", stretch, two, pictures.size(), 0.9);
  PrintResult("scaler_mode1_letterbox_vs_bare_2_threads", box, two, pictures.size(), 0.9);
  return 0;
}
