// Burns a full-screen subtitle (every row visible, alpha 160) into 1080p
// 4:2:0 pictures through the progressive picture overlay, and compares it in
// one run, side by side in every round, with:
//   copy     a bare copy of each picture (av_frame_copy into a new frame),
//   clear    the same overlay with a fully transparent image (pictures pass on),
//   filter   FFmpeg's overlay filter (buffer + buffer -> overlay -> buffersink)
//            laying the same canvas over the same frames, as ffmpeg does.
// Prints per side the median time per picture and its peak memory, and the
// median (min, max) over the rounds of the ratios subtitle / copy (goal at
// most 1.3), subtitle / clear and subtitle / filter (goal below 1).
//
//   bench_subtitle_overlay [ROUNDS] [PICTURES] [SIDE]   (SIDE alone, for profiling)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/opt.h>
}

#include "Oru/Picture.h"
#include "common/FfmpegConvert.h"
#include "common/FfmpegPtr.h"
#include "picture/FfmpegPictureOverlayProgressive.h"
#include "video/FfmpegFrameToPictureProxy.h"

namespace {

constexpr int WIDTH = 1920;
constexpr int HEIGHT = 1080;

void ResetPeakMemory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

double PeakMemoryMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::atof(line.c_str() + 6) / 1024.0;
    }
  }
  return 0;
}

std::vector<Oru::Picture> MakePictures(int count) {
  std::vector<Oru::Picture> pictures;
  for (int n = 0; n < count; ++n) {
    auto info = std::make_shared<Oru::PictureInfo_t>();
    info->width = WIDTH;
    info->height = HEIGHT;
    info->pixelFormat.format = Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P;
    info->scanType = Oru::PictureInfo_t::SCAN_TYPE_PROGRESSIVE;
    info->frameRateNum = 25;
    Oru::Picture picture(info, Oru::Pcr(n * 3600, 0), true);
    for (uint64_t c = 0; c < 3; ++c) {
      Tz::CSlice<unsigned char> const& channel = picture.GetChannel(c);
      for (uint64_t i = 0; i < channel.GetSize(); ++i) {
        channel.GetData()[i] = static_cast<unsigned char>(16 + (i * 7 + static_cast<uint64_t>(n) * 13 + c * 31) % 200);
      }
    }
    pictures.push_back(picture);
  }
  return pictures;
}

Ffmpeg::FramePtr MakeCanvas(uint32_t pixel) {
  Ffmpeg::FramePtr frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_BGRA;
  frame->width = WIDTH;
  frame->height = HEIGHT;
  av_frame_get_buffer(frame.get(), 32);
  for (int y = 0; y < HEIGHT; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(frame->data[0] + y * frame->linesize[0]);
    for (int x = 0; x < WIDTH; ++x) {
      // Text-like stripes of two colours over the whole screen.
      row[x] = ((x / 8 + y / 12) % 3 == 0) ? (pixel | 0x00FFFFFFu) : pixel;
    }
  }
  return frame;
}

void Feed(AVFilterContext* source, AVFrame* frame) {
  if (av_buffersrc_add_frame(source, frame) < 0) {
    std::fprintf(stderr, "cannot feed the overlay filter graph\n");
    std::exit(1);
  }
}

void NoSubscriber(Oru::Picture const& /*picture*/) {}

double OverlaySide(std::vector<Oru::Picture> const& pictures, AVFrame* image) {
  FfmpegFrameToPictureProxy proxy;
  proxy.Subscribe(Tz::CFunctor<void(Oru::Picture const&)>::FromCallable(&NoSubscriber));
  FfmpegPictureOverlayProgressive overlay(proxy);
  overlay.SetOverlayImage(image);
  overlay.PutPicture(pictures.front()); // scales the image once, outside the timing
  overlay.Drain();
  auto const start = std::chrono::steady_clock::now();
  for (Oru::Picture const& picture : pictures) {
    overlay.PutPicture(picture);
  }
  overlay.Drain();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double CopySide(std::vector<Oru::Picture> const& pictures) {
  auto const start = std::chrono::steady_clock::now();
  for (Oru::Picture const& picture : pictures) {
    Ffmpeg::FramePtr view(av_frame_alloc());
    ConvertPictureToAvFrame(picture, view.get());
    Ffmpeg::FramePtr copy(av_frame_alloc());
    copy->format = view->format;
    copy->width = view->width;
    copy->height = view->height;
    av_frame_get_buffer(copy.get(), 0);
    av_frame_copy(copy.get(), view.get());
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double FilterSide(std::vector<Oru::Picture> const& pictures, AVFrame* image) {
  AVFilterGraph* graph = avfilter_graph_alloc();
  AVFilterContext* main = nullptr;
  AVFilterContext* over = nullptr;
  AVFilterContext* sink = nullptr;
  char args[256];
  std::snprintf(args, sizeof(args), "video_size=%dx%d:pix_fmt=%d:time_base=1/90000:pixel_aspect=1/1", WIDTH, HEIGHT,
                AV_PIX_FMT_YUV420P);
  avfilter_graph_create_filter(&main, avfilter_get_by_name("buffer"), "main", args, nullptr, graph);
  std::snprintf(args, sizeof(args), "video_size=%dx%d:pix_fmt=%d:time_base=1/90000:pixel_aspect=1/1", WIDTH, HEIGHT,
                AV_PIX_FMT_BGRA);
  avfilter_graph_create_filter(&over, avfilter_get_by_name("buffer"), "over", args, nullptr, graph);
  avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph);
  AVFilterContext* overlay = nullptr;
  avfilter_graph_create_filter(&overlay, avfilter_get_by_name("overlay"), "overlay",
                               "x=0:y=0:format=yuv420:eof_action=repeat", nullptr, graph);
  avfilter_link(main, 0, overlay, 0);
  avfilter_link(over, 0, overlay, 1);
  avfilter_link(overlay, 0, sink, 0);
  if (avfilter_graph_config(graph, nullptr) < 0) {
    std::fprintf(stderr, "cannot configure the overlay filter graph\n");
    std::exit(1);
  }
  Ffmpeg::FramePtr canvas(av_frame_clone(image));
  canvas->pts = 0;
  Feed(over, canvas.get());
  Feed(over, nullptr); // one image for every picture
  // The frames as a decoder would hold them: their buffers are shared.
  std::vector<Ffmpeg::FramePtr> frames;
  for (Oru::Picture const& picture : pictures) {
    Ffmpeg::FramePtr frame(av_frame_alloc());
    ConvertPictureToAvFrame(picture, frame.get());
    frames.push_back(std::move(frame));
  }
  Ffmpeg::FramePtr out(av_frame_alloc());
  auto const start = std::chrono::steady_clock::now();
  for (Ffmpeg::FramePtr const& frame : frames) {
    Ffmpeg::FramePtr reference(av_frame_clone(frame.get()));
    Feed(main, reference.get());
    while (av_buffersink_get_frame(sink, out.get()) >= 0) {
      av_frame_unref(out.get());
    }
  }
  Feed(main, nullptr);
  while (av_buffersink_get_frame(sink, out.get()) >= 0) {
    av_frame_unref(out.get());
  }
  double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  avfilter_graph_free(&graph);
  return seconds;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Side_t {
  char const* name;
  std::function<double()> run;
  std::vector<double> seconds;
  double peakMiB = 0;
};

} // namespace

int main(int argc, char** argv) {
  int const rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 7;
  int const count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;
  std::vector<Oru::Picture> const pictures = MakePictures(count);
  Ffmpeg::FramePtr const subtitle = MakeCanvas(0xA0202020u);
  Ffmpeg::FramePtr const clear = MakeCanvas(0);
  for (int y = 0; y < HEIGHT; ++y) {
    std::memset(clear->data[0] + y * clear->linesize[0], 0, static_cast<size_t>(WIDTH) * 4);
  }

  // Two subtitle lines in the lower fifth, the usual case.
  Ffmpeg::FramePtr const lines = MakeCanvas(0xA0202020u);
  for (int y = 0; y < HEIGHT; ++y) {
    if (y < 860 || y > 1000 || (y > 925 && y < 935)) {
      std::memset(lines->data[0] + y * lines->linesize[0], 0, static_cast<size_t>(WIDTH) * 4);
    }
  }

  std::vector<Side_t> sides;
  sides.push_back({"subtitle", [&]() { return OverlaySide(pictures, subtitle.get()); }, {}, 0});
  sides.push_back({"copy", [&]() { return CopySide(pictures); }, {}, 0});
  sides.push_back({"clear", [&]() { return OverlaySide(pictures, clear.get()); }, {}, 0});
  sides.push_back({"filter", [&]() { return FilterSide(pictures, subtitle.get()); }, {}, 0});
  sides.push_back({"lines", [&]() { return OverlaySide(pictures, lines.get()); }, {}, 0});
  if (argc > 3) {
    for (Side_t& side : sides) {
      if (std::strcmp(side.name, argv[3]) == 0) {
        for (int round = 0; round < rounds; ++round) {
          std::printf("%s %.3f ms/picture\n", side.name, side.run() * 1000.0 / count);
        }
      }
    }
    return 0;
  }
  for (int round = 0; round < rounds; ++round) {
    for (Side_t& side : sides) {
      ResetPeakMemory();
      side.seconds.push_back(side.run());
      side.peakMiB = std::max(side.peakMiB, PeakMemoryMiB());
    }
  }
  std::printf("%d rounds of %d pictures %dx%d yuv420p, full-screen subtitle\n", rounds, count, WIDTH, HEIGHT);
  for (Side_t const& side : sides) {
    std::printf("  %-9s median %7.3f ms/picture, peak memory %6.0f MiB\n", side.name,
                Median(side.seconds) * 1000.0 / count, side.peakMiB);
  }
  auto ratio = [&](size_t other, char const* goal) {
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
      ratios.push_back(sides[0].seconds[static_cast<size_t>(round)] / sides[other].seconds[static_cast<size_t>(round)]);
    }
    std::printf("subtitle / %-6s median %.3f (min %.3f, max %.3f)%s\n", sides[other].name, Median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()), goal);
  };
  ratio(1, "  goal <= 1.3");
  ratio(2, "");
  ratio(3, "  goal < 1");
  std::vector<double> lineRatios;
  for (int round = 0; round < rounds; ++round) {
    lineRatios.push_back(sides[4].seconds[static_cast<size_t>(round)] / sides[1].seconds[static_cast<size_t>(round)]);
  }
  std::printf("lines / copy       median %.3f (min %.3f, max %.3f)  two subtitle lines in the lower fifth\n",
              Median(lineRatios), *std::min_element(lineRatios.begin(), lineRatios.end()),
              *std::max_element(lineRatios.begin(), lineRatios.end()));
  return 0;
}
