// Decodes one 1080p H.264 stream through the plug-in's AVC decoder (created
// through the framework's factory, as a host does, with a subscriber that
// does nothing) and through a bare libavcodec loop with the same thread
// count, in one run, and prints the throughput ratio and the peak memory of
// both. Two more cases give the decoder a subscriber that sleeps at every
// picture, once with three and once with six passes of the stream: both fill
// the queues, and the peak memory must be the same bound for both, because
// the packet queue and the proxy's frame queue are bounded.
//
//   bench_video_decoder [--threads N] [benchmark options]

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

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "Oru/AvcDecoder.h"
#include "Oru/Picture.h"
#include "Oru/Plugin.h"
#include "Oru/VideoAccessUnit.h"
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

// Peak resident memory since the last reset, in MiB (Linux: VmHWM, reset by
// writing 5 to clear_refs).
void ResetPeakMemory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

double PeakMemoryMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
  }
  return 0;
}

void BareLibavcodec(benchmark::State& state) {
  auto const& units = Stream();
  ResetPeakMemory();
  for (auto _ : state) {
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
    benchmark::DoNotOptimize(frames);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * units.size()));
  state.counters["peak_MiB"] = PeakMemoryMiB();
}

void PluginDecoder(benchmark::State& state, int passes, int sleepMs) {
  auto const& units = Stream();
  InitializePlugin();
  ResetPeakMemory();
  for (auto _ : state) {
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
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * units.size() * static_cast<size_t>(passes)));
  state.counters["peak_MiB"] = PeakMemoryMiB();
}

// Keeps what each benchmark measured, by name, for the summary.
class Recorder : public benchmark::ConsoleReporter {
public:
  struct Result_t {
    double secondsPerIteration = 0;
    double peakMiB = 0;
  };

  void ReportRuns(std::vector<Run> const& runs) override {
    for (Run const& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        Result_t& result = m_results[run.run_name.function_name];
        result.secondsPerIteration = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        auto const peak = run.counters.find("peak_MiB");
        result.peakMiB = peak != run.counters.end() ? peak->second.value : 0;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  Result_t const* Find(std::string const& name) const {
    auto const found = m_results.find(name);
    return found != m_results.end() ? &found->second : nullptr;
  }

private:
  std::map<std::string, Result_t> m_results;
};

std::string SleepingName(int passes) { return "plugin_sleeping_subscriber/passes:" + std::to_string(passes); }

} // namespace

int main(int argc, char** argv) {
  std::vector<char*> arguments;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      g_threads = std::atoi(argv[++i]);
    } else {
      arguments.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  if (Stream().empty()) {
    std::fprintf(stderr, "no stream to decode\n");
    return 1;
  }

  // A few seconds each, so the load of a shared machine averages out.
  benchmark::RegisterBenchmark("bare_libavcodec", BareLibavcodec)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(3.0);
  benchmark::RegisterBenchmark("plugin_avc_decoder", [](benchmark::State& state) { PluginDecoder(state, 1, 0); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(3.0);
  for (int passes : {3, 6}) {
    benchmark::RegisterBenchmark(SleepingName(passes).c_str(),
                                 [passes](benchmark::State& state) { PluginDecoder(state, passes, SLEEP_MS); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
  }

  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();

  Recorder::Result_t const* bare = recorder.Find("bare_libavcodec");
  Recorder::Result_t const* plugin = recorder.Find("plugin_avc_decoder");
  if (bare != nullptr && plugin != nullptr && plugin->secondsPerIteration > 0) {
    std::printf("\n1080p H.264, %zu frames, %d threads\n", Stream().size(), g_threads);
    std::printf("throughput ratio plug-in / bare libavcodec: %.3f (goal >= 0.95)\n",
                bare->secondsPerIteration / plugin->secondsPerIteration);
    std::printf("peak memory: bare %.0f MiB, plug-in %.0f MiB\n", bare->peakMiB, plugin->peakMiB);
  }
  Recorder::Result_t const* shorter = recorder.Find(SleepingName(3));
  Recorder::Result_t const* longer = recorder.Find(SleepingName(6));
  if (shorter != nullptr && longer != nullptr) {
    std::printf("subscriber sleeping %d ms per picture, peak memory: %zu frames %.0f MiB, %zu frames %.0f MiB "
                "(one decoded frame is %.1f MiB)\n",
                SLEEP_MS, 3 * Stream().size(), shorter->peakMiB, 6 * Stream().size(), longer->peakMiB,
                1920.0 * 1080 * 1.5 / (1024 * 1024));
  }
  return 0;
}
