// Scales 1920x1080 pictures (frames of a 1080i source) to 1280x720 through
// the plug-in's picture scaler (made by the framework's factory, in both
// modes, with a subscriber that only counts) and through bare libswscale
// loops with the same flags: one on a single thread and one split over two
// threads. Sides alternate within each round; the summary gives the
// throughput of the plug-in relative to each bare loop, median of the rounds
// with min and max, and the peak memory of both sides (measured / reference).
//
//   bench_picture_scaler [rounds] [pictures]

#include <atomic>
#include <cstdio>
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

} // namespace

int main(int argc, char** argv) {
  int const rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  int const count = argc > 2 ? std::atoi(argv[2]) : 100;
  InitializePlugin();
  // Frames of an interlaced source, scaled as whole frames (flagged progressive).
  std::vector<Oru::Picture> const pictures =
      PictureBench::Interlaced1080(count, Oru::PictureInfo_t::SCAN_TYPE_PROGRESSIVE);
  if (pictures.empty()) {
    std::fprintf(stderr, "no pictures\n");
    return 1;
  }
  PictureBench::Comparison_t stretchOne{"scaler mode 0 / bare sws_scale, 1 thread", {}, 0, 0};
  PictureBench::Comparison_t stretchTwo{"scaler mode 0 / bare sws_scale, 2 threads", {}, 0, 0};
  PictureBench::Comparison_t boxOne{"scaler mode 1 (letterbox) / bare sws_scale, 1 thread", {}, 0, 0};
  PictureBench::Comparison_t boxTwo{"scaler mode 1 (letterbox) / bare sws_scale, 2 threads", {}, 0, 0};
  double peakOne = 0;
  double peakTwo = 0;
  double peakStretch = 0;
  double peakBox = 0;
  auto measure = [](double& peak, auto&& run) { return PictureBench::Measure(peak, run); };
  for (int round = 0; round < rounds; ++round) {
    double const one = measure(peakOne, [&] { BareLoop(pictures, 0, 1); });
    double const stretch = measure(peakStretch, [&] { Plugin(pictures, Oru::PictureScaler::SCALING_MODE_STRETCH); });
    double const two = measure(peakTwo, [&] { BareTwoThreads(pictures); });
    double const box = measure(peakBox, [&] { Plugin(pictures, Oru::PictureScaler::SCALING_MODE_LETTERBOX); });
    stretchOne.ratios.push_back(one / stretch);
    stretchTwo.ratios.push_back(two / stretch);
    boxOne.ratios.push_back(one / box);
    boxTwo.ratios.push_back(two / box);
    std::printf("round %d: bare 1 thread %.1f ms, bare 2 threads %.1f ms, mode 0 %.1f ms, mode 1 %.1f ms\n", round,
                one * 1000, two * 1000, stretch * 1000, box * 1000);
  }
  stretchOne.referencePeakMiB = boxOne.referencePeakMiB = peakOne;
  stretchTwo.referencePeakMiB = boxTwo.referencePeakMiB = peakTwo;
  stretchOne.measuredPeakMiB = stretchTwo.measuredPeakMiB = peakStretch;
  boxOne.measuredPeakMiB = boxTwo.measuredPeakMiB = peakBox;
  std::printf("\n%zu pictures 1920x1080 -> 1280x720 yuv420p, SWS_BILINEAR; throughput ratios:\n", pictures.size());
  PictureBench::PrintComparison(stretchOne, 1.8);
  PictureBench::PrintComparison(boxOne, 1.8);
  PictureBench::PrintComparison(stretchTwo, 0.9);
  PictureBench::PrintComparison(boxTwo, 0.9);
  return 0;
}
