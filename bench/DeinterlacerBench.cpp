// Deinterlaces 1080i pictures (1920x1080 4:2:0, top field first) through the
// plug-in's deinterlacer (made by the framework's factory, with a subscriber
// that only counts) and through a bare FFmpeg loop over the same filter
// graph (buffer -> bwdif -> settb -> buffersink). Sides alternate within each
// round; the summary gives the plug-in's throughput relative to the bare
// loop, median of the rounds with min and max, and the peak memory of both.
//
//   bench_deinterlacer [--rounds N] [--pictures N]

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
}

#include "Oru/Picture.h"
#include "Oru/PictureDeinterlacer.h"
#include "Oru/Plugin.h"
#include "bench/BenchCompare.h"
#include "bench/PictureBenchSupport.h"
#include "plugin/InitializePlugin.h"

namespace {

// Frames owning a copy of each picture, flagged interlaced, top field first.
std::vector<AVFrame*> MakeFrames(std::vector<Oru::Picture> const& pictures) {
  // The caller owns the returned frames and has to release each with av_frame_free.
  std::vector<AVFrame*> frames;
  for (Oru::Picture const& picture : pictures) {
    AVFrame* frame = av_frame_alloc();
    frame->width = 1920;
    frame->height = 1080;
    frame->format = AV_PIX_FMT_YUV420P;
    // Width, height and format must be set first, because the plane sizes are computed from them.
    // The 32 is the buffer alignment, which may make linesize larger than the visible width.
    av_frame_get_buffer(frame, 32);
    int const heights[3] = {1080, 540, 540};
    int const widths[3] = {1920, 960, 960};
    for (int plane = 0; plane < 3; ++plane) {
      for (int line = 0; line < heights[plane]; ++line) {
        // Copied line by line because source and destination may pad their lines differently; only
        // the visible bytes are taken, for example 960 per chroma line.
        std::memcpy(frame->data[plane] + static_cast<size_t>(line) * frame->linesize[plane],
                    picture.GetChannel(static_cast<uint64_t>(plane)).GetData() +
                        static_cast<size_t>(line) * picture.GetChannelLineSize(static_cast<uint64_t>(plane)),
                    static_cast<size_t>(widths[plane]));
      }
    }
    // The number is carried over unscaled, and BareGraph's source reads it in units of 1/90000 s.
    frame->pts = picture.GetPts().GetBase();
    // With its default parity setting bwdif takes the field order from these flags.
    frame->flags |= AV_FRAME_FLAG_INTERLACED | AV_FRAME_FLAG_TOP_FIELD_FIRST;
    frames.push_back(frame);
  }
  return frames;
}

// Builds and frees a whole graph on each call, so setup and teardown count towards the bare side's
// time, just as Plugin creates its component anew per call. Returns the number of frames that came
// out.
size_t BareGraph(std::vector<AVFrame*> const& frames) {
  AVFilterGraph* graph = avfilter_graph_alloc();
  AVFilterContext* source = nullptr;
  AVFilterContext* sink = nullptr;
  AVFilterContext* bwdif = nullptr;
  AVFilterContext* settb = nullptr;
  avfilter_graph_create_filter(
      &source, avfilter_get_by_name("buffer"), "in",
      "video_size=1920x1080:pix_fmt=yuv420p:time_base=1/90000:pixel_aspect=1/1:frame_rate=25/1", nullptr, graph);
  // Without arguments bwdif uses its defaults, which send one frame per field, so 50 interlaced
  // frames give about 100 progressive ones.
  avfilter_graph_create_filter(&bwdif, avfilter_get_by_name("bwdif"), "bwdif", nullptr, nullptr, graph);
  // When sending one frame per field, bwdif halves its time base to 1/180000; settb converts back
  // to 1/90000. At 25 frames per second, successive output pictures are then 1800 ticks apart.
  avfilter_graph_create_filter(&settb, avfilter_get_by_name("settb"), "settb", "expr=1/90000", nullptr, graph);
  avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph);
  avfilter_link(source, 0, bwdif, 0);
  avfilter_link(bwdif, 0, settb, 0);
  avfilter_link(settb, 0, sink, 0);
  avfilter_graph_config(graph, nullptr);
  AVFrame* out = av_frame_alloc();
  size_t count = 0;
  auto receive = [&] {
    // A negative return means that no frame is ready yet or that the stream has ended.
    // Unreferencing after each frame releases its buffer and lets the same AVFrame be filled
    // again.
    while (av_buffersink_get_frame(sink, out) >= 0) {
      ++count;
      av_frame_unref(out);
    }
  };
  for (AVFrame* frame : frames) {
    // av_buffersrc_write_frame takes its own reference and leaves the caller's frame intact, so
    // the same frames can be fed again in every round. av_buffersrc_add_frame would move the
    // reference out and leave them empty.
    if (av_buffersrc_write_frame(source, frame) < 0) {
      std::fprintf(stderr, "bare graph refused a frame\n");
    }
    receive();
  }
  // A null frame marks the end of the stream. bwdif looks at neighbouring frames and holds output
  // back until then, so the second receive is needed to count the last pictures.
  if (av_buffersrc_add_frame(source, nullptr) < 0) {
    std::fprintf(stderr, "bare graph refused the end\n");
  }
  receive();
  av_frame_free(&out);
  avfilter_graph_free(&graph);
  return count;
}

// Counterpart of BareGraph: creates the component, feeds it every picture and counts what the
// subscriber is handed. The count is read only after Drain, and being atomic it stays correct even
// if the callback runs on another thread.
size_t Plugin(std::vector<Oru::Picture> const& pictures) {
  std::unique_ptr<Oru::PictureDeinterlacer> deinterlacer =
      Oru::PluginFactory<Oru::PictureDeinterlacer>::Instance().Create("ffmpeg");
  std::atomic<size_t> count{0};
  deinterlacer->Subscribe(Tz::CFunctor<void(Oru::Picture const&)>::FromCallable([&](Oru::Picture const&) { ++count; }));
  for (Oru::Picture const& picture : pictures) {
    deinterlacer->PutPicture(picture);
  }
  deinterlacer->Drain();
  return count;
}

} // namespace

int main(int argc, char** argv) {
  // Takes its own flags out of argv first, so whatever the loop below meets other than --pictures
  // with a value leads to the usage text and exit code 2.
  Bench::Options_t const options = Bench::ParseOptions(argc, argv);
  int count = 50;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pictures") == 0 && i + 1 < argc) {
      // Text that is not a number reads as 0 and is raised to 1.
      count = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N] [--pictures N]\n", argv[0]);
      return 2;
    }
  }
  InitializePlugin();
  std::vector<Oru::Picture> const pictures =
      PictureBench::Interlaced1080(count, Oru::PictureInfo_t::SCAN_TYPE_INTERLACED);
  if (pictures.empty()) {
    std::fprintf(stderr, "no pictures\n");
    return 1;
  }
  // Copied once, outside the measured calls, so the bare side's time does not include making its
  // input.
  std::vector<AVFrame*> frames = MakeFrames(pictures);
  PictureBench::Comparison_t comparison{"deinterlacer / bare bwdif graph", {}, 0, 0};
  size_t bareCount = 0;
  size_t pluginCount = 0;
  long peakBareKiB = 0;
  long peakPluginKiB = 0;
  long switchesBare = 0;
  long switchesPlugin = 0;
  for (int round = 0; round < options.rounds; ++round) {
    double bare = 0;
    double plugin = 0;
    auto runBare = [&] {
      // The counter covers the whole process and only grows, so each side adds its own difference;
      // the sums run over all rounds.
      long const switches = Bench::ContextSwitches();
      bare = PictureBench::Measure(comparison.referencePeakMiB, [&] { bareCount = BareGraph(frames); });
      switchesBare += Bench::ContextSwitches() - switches;
      peakBareKiB = std::max(peakBareKiB, Bench::PeakMemoryKiB());
    };
    auto runPlugin = [&] {
      long const switches = Bench::ContextSwitches();
      plugin = PictureBench::Measure(comparison.measuredPeakMiB, [&] { pluginCount = Plugin(pictures); });
      switchesPlugin += Bench::ContextSwitches() - switches;
      peakPluginKiB = std::max(peakPluginKiB, Bench::PeakMemoryKiB());
    };
    // The order alternates from round to round, so drift of the load hits both alike.
    if (round % 2 == 0) {
      runBare();
      runPlugin();
    } else {
      runPlugin();
      runBare();
    }
    // Bare time over plug-in time: 200 ms against 205 ms gives about 0.976, just above the 0.97
    // goal used below.
    comparison.ratios.push_back(bare / plugin);
    std::printf("round %d: bare %.1f ms (%zu frames), plug-in %.1f ms (%zu pictures)\n", round, bare * 1000, bareCount,
                plugin * 1000, pluginCount);
  }
  // Every round feeds these frames again, so they can go only after the last one. The loop takes
  // the pointers by reference because av_frame_free also sets them to null.
  for (AVFrame*& frame : frames) {
    av_frame_free(&frame);
  }
  std::printf("\n%zu pictures 1920x1080i yuv420p -> %zu progressive pictures; throughput ratio:\n", pictures.size(),
              pluginCount);
  // The goal is written a second time in the RESULT format string below; change both together.
  PictureBench::PrintComparison(comparison, 0.97);
  Bench::Spread_t const spread = Bench::Spread(comparison.ratios);
  // The switch counts are totals over all rounds, so they are divided by pictures times rounds:
  // 700 switches over 50 pictures and 7 rounds give 2.00. That is a mean, whereas Bench::Compare
  // reports a median of the rounds. The units field itself stays at pictures per pass.
  double const units = static_cast<double>(pictures.size()) * options.rounds;
  std::printf("RESULT deinterlacer_1080i_bwdif ratio=%.3f min=%.3f max=%.3f rounds=%d units=%zu peak_kib_plugin=%ld "
              "peak_kib_bare=%ld csw_per_unit_plugin=%.2f csw_per_unit_bare=%.2f goal=0.97\n",
              spread.median, spread.min, spread.max, options.rounds, pictures.size(), peakPluginKiB, peakBareKiB,
              static_cast<double>(switchesPlugin) / units, static_cast<double>(switchesBare) / units);
  return 0;
}
