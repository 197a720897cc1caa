// Burns a full-screen subtitle (every row visible, alpha 160) into 1080p
// 4:2:0 pictures through the progressive picture overlay and compares it,
// in interleaved rounds (bench/BenchCompare.h), with:
//   copy     a bare copy of each picture (av_frame_copy into a new frame):
//            the goal is at most 1.3 times its cost, a ratio of 0.77 or more;
//   clear    the same overlay with a fully transparent image (the pictures
//            pass on without a subtitle);
//   filter   FFmpeg's overlay filter (buffer + buffer -> overlay -> buffersink)
//            laying the same canvas over the same frames, as ffmpeg does: the
//            goal is to be faster, a ratio above 1;
// and, for the usual case, two subtitle lines in the lower fifth against the copy.
//
//   bench_subtitle_overlay [--rounds N] [--min-time S] [--pictures N]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/opt.h>
}

#include "Oru/Picture.h"
#include "bench/BenchCompare.h"
#include "common/FfmpegConvert.h"
#include "common/FfmpegPtr.h"
#include "picture/FfmpegPictureOverlayProgressive.h"
#include "video/FfmpegFrameToPictureProxy.h"

namespace {

constexpr int WIDTH = 1920;
constexpr int HEIGHT = 1080;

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

// An overlay with its proxy, kept across passes (the image is scaled once).
class OverlayRunner {
public:
  OverlayRunner(std::vector<Oru::Picture> const& pictures, AVFrame* image) : m_pictures(pictures), m_overlay(m_proxy) {
    m_proxy.Subscribe(Tz::CFunctor<void(Oru::Picture const&)>::FromCallable(&NoSubscriber));
    m_overlay.SetOverlayImage(image);
  }
  void Pass() {
    for (Oru::Picture const& picture : m_pictures) {
      m_overlay.PutPicture(picture);
    }
    m_overlay.Drain();
  }

private:
  std::vector<Oru::Picture> const& m_pictures;
  FfmpegFrameToPictureProxy m_proxy;
  FfmpegPictureOverlayProgressive m_overlay;
};

void CopyPass(std::vector<Oru::Picture> const& pictures) {
  for (Oru::Picture const& picture : pictures) {
    Ffmpeg::FramePtr view(av_frame_alloc());
    ConvertPictureToAvFrame(picture, view.get());
    Ffmpeg::FramePtr copy(av_frame_alloc());
    copy->format = view->format;
    copy->width = view->width;
    copy->height = view->height;
    if (av_frame_get_buffer(copy.get(), 0) < 0 || av_frame_copy(copy.get(), view.get()) < 0) {
      std::fprintf(stderr, "cannot copy a picture\n");
      std::exit(1);
    }
  }
}

// FFmpeg's overlay filter with the canvas as its only overlay frame (then end
// of stream, so it is repeated), fed the frames as a decoder holds them
// (their buffers shared); kept across passes with rising times.
class FilterRunner {
public:
  FilterRunner(std::vector<Oru::Picture> const& pictures, AVFrame* image) : m_graph(avfilter_graph_alloc()) {
    char args[256];
    std::snprintf(args, sizeof(args), "video_size=%dx%d:pix_fmt=%d:time_base=1/90000:pixel_aspect=1/1", WIDTH, HEIGHT,
                  AV_PIX_FMT_YUV420P);
    avfilter_graph_create_filter(&m_main, avfilter_get_by_name("buffer"), "main", args, nullptr, m_graph.get());
    std::snprintf(args, sizeof(args), "video_size=%dx%d:pix_fmt=%d:time_base=1/90000:pixel_aspect=1/1", WIDTH, HEIGHT,
                  AV_PIX_FMT_BGRA);
    AVFilterContext* over = nullptr;
    avfilter_graph_create_filter(&over, avfilter_get_by_name("buffer"), "over", args, nullptr, m_graph.get());
    avfilter_graph_create_filter(&m_sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, m_graph.get());
    AVFilterContext* overlay = nullptr;
    avfilter_graph_create_filter(&overlay, avfilter_get_by_name("overlay"), "overlay",
                                 "x=0:y=0:format=yuv420:eof_action=repeat", nullptr, m_graph.get());
    avfilter_link(m_main, 0, overlay, 0);
    avfilter_link(over, 0, overlay, 1);
    avfilter_link(overlay, 0, m_sink, 0);
    if (avfilter_graph_config(m_graph.get(), nullptr) < 0) {
      std::fprintf(stderr, "cannot configure the overlay filter graph\n");
      std::exit(1);
    }
    Ffmpeg::FramePtr canvas(av_frame_clone(image));
    canvas->pts = 0;
    Feed(over, canvas.get());
    Feed(over, nullptr);
    for (Oru::Picture const& picture : pictures) {
      Ffmpeg::FramePtr frame(av_frame_alloc());
      ConvertPictureToAvFrame(picture, frame.get());
      m_frames.push_back(std::move(frame));
    }
  }
  void Pass() {
    Ffmpeg::FramePtr out(av_frame_alloc());
    for (Ffmpeg::FramePtr const& frame : m_frames) {
      Ffmpeg::FramePtr reference(av_frame_clone(frame.get()));
      reference->pts = m_pts;
      m_pts += 3600;
      Feed(m_main, reference.get());
      while (av_buffersink_get_frame(m_sink, out.get()) >= 0) {
        av_frame_unref(out.get());
      }
    }
  }

private:
  Ffmpeg::FilterGraphPtr m_graph;
  AVFilterContext* m_main = nullptr;
  AVFilterContext* m_sink = nullptr;
  std::vector<Ffmpeg::FramePtr> m_frames;
  int64_t m_pts = 0;
};

} // namespace

int main(int argc, char** argv) {
  Bench::Options_t const options = Bench::ParseOptions(argc, argv);
  int count = 50;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--pictures") == 0) {
      count = std::max(1, std::atoi(argv[i + 1]));
    }
  }
  std::vector<Oru::Picture> const pictures = MakePictures(count);
  Ffmpeg::FramePtr const subtitle = MakeCanvas(0xA0202020u);
  Ffmpeg::FramePtr const clear = MakeCanvas(0);
  Ffmpeg::FramePtr const lines = MakeCanvas(0xA0202020u);
  for (int y = 0; y < HEIGHT; ++y) {
    std::memset(clear->data[0] + y * clear->linesize[0], 0, static_cast<size_t>(WIDTH) * 4);
    // Two subtitle lines in the lower fifth, the usual case.
    if (y < 860 || y > 1000 || (y > 925 && y < 935)) {
      std::memset(lines->data[0] + y * lines->linesize[0], 0, static_cast<size_t>(WIDTH) * 4);
    }
  }
  OverlayRunner full(pictures, subtitle.get());
  OverlayRunner passing(pictures, clear.get());
  OverlayRunner lower(pictures, lines.get());
  FilterRunner filter(pictures, subtitle.get());
  auto const units = static_cast<uint64_t>(count);
  std::printf("%d pictures %dx%d yuv420p per pass; ratios are bare time over overlay time\n", count, WIDTH, HEIGHT);
  Bench::Compare(
      "subtitle_overlay_vs_picture_copy", units, [&]() { CopyPass(pictures); }, [&]() { full.Pass(); }, options);
  Bench::Compare(
      "subtitle_overlay_vs_no_subtitle", units, [&]() { passing.Pass(); }, [&]() { full.Pass(); }, options);
  Bench::Compare(
      "subtitle_overlay_vs_overlay_filter", units, [&]() { filter.Pass(); }, [&]() { full.Pass(); }, options);
  Bench::Compare(
      "subtitle_lines_vs_picture_copy", units, [&]() { CopyPass(pictures); }, [&]() { lower.Pass(); }, options);
  std::printf("goals: vs_picture_copy >= 0.77 (at most 1.3 times a copy), vs_overlay_filter > 1\n");
  return 0;
}
