// Reads a 60 s 1080i transport stream file (H.264 and AAC) through the
// plug-in's URL container, with one access-unit subscriber that counts, and
// through a bare av_read_frame + bitstream-filter loop of the same FFmpeg.
// Each run happens in a child process of its own (so that the peak memory
// of each side is its own), the two sides alternate over the rounds, and
// the program prints the throughput ratio (bare time / container time) as
// median, minimum and maximum, and the peak resident memory of each side.
// Both sides open and analyse the file; the container also copies every
// access unit into memory of its own, as it hands it out. The figures end in
// a RESULT line (bench/BenchCompare.h).
//
//   bench_url_container [--rounds N]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Oru/Plugin.h"
#include "Oru/UrlContainer.h"
#include "bench/BenchCompare.h"
#include "common/FfmpegPtr.h"
#include "plugin/InitializePlugin.h"
#include "support/Fixture.h"

namespace {

using Clock_t = std::chrono::steady_clock;

std::string Stream() {
  //   ffmpeg -f lavfi -i testsrc2=size=1920x1080:rate=50 -f lavfi -i sine=... -t 60
  //          -vf tinterlace=mode=interleave_top,setfield=tff -c:v libx264 -preset ultrafast
  //          -x264-params interlaced=1 -b:v 8M -g 25 -c:a aac -f mpegts
  return OruTest::Fixture("bench/1080i-h264-aac-60s.ts",
                          {"-f",           "lavfi",        "-i",      "testsrc2=size=1920x1080:rate=50",
                           "-f",           "lavfi",        "-i",      "sine=frequency=440:sample_rate=48000",
                           "-t",           "60",           "-map",    "0:v",
                           "-map",         "1:a",          "-vf",     "tinterlace=mode=interleave_top,setfield=tff",
                           "-c:v",         "libx264",      "-preset", "ultrafast",
                           "-x264-params", "interlaced=1", "-b:v",    "8M",
                           "-g",           "25",           "-c:a",    "aac",
                           "-b:a",         "128k",         "-f",      "mpegts"});
}

// The bare loop: every packet through its stream's filter; returns the number of filtered packets.
uint64_t BareLoop(std::string const& path) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) {
    return 0;
  }
  Ffmpeg::InputFormatContextPtr context(raw);
  avformat_find_stream_info(context.get(), nullptr);
  std::vector<Ffmpeg::BsfContextPtr> filters;
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    AVStream* stream = context->streams[i];
    AVBSFContext* filter = nullptr;
    if (stream->codecpar->codec_id == AV_CODEC_ID_H264) {
      av_bsf_alloc(av_bsf_get_by_name("h264_mp4toannexb"), &filter);
    } else {
      av_bsf_get_null_filter(&filter);
    }
    avcodec_parameters_copy(filter->par_in, stream->codecpar);
    filter->time_base_in = stream->time_base;
    av_bsf_init(filter);
    filters.emplace_back(filter);
  }
  Ffmpeg::PacketPtr packet(av_packet_alloc());
  Ffmpeg::PacketPtr out(av_packet_alloc());
  uint64_t count = 0;
  uint64_t bytes = 0;
  while (av_read_frame(context.get(), packet.get()) >= 0) {
    AVBSFContext* filter = filters[packet->stream_index].get();
    if (av_bsf_send_packet(filter, packet.get()) < 0) {
      av_packet_unref(packet.get());
      continue;
    }
    while (av_bsf_receive_packet(filter, out.get()) == 0) {
      ++count;
      bytes += static_cast<uint64_t>(out->size);
      av_packet_unref(out.get());
    }
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  return bytes > 0 ? count : 0;
}

// The container: runs until it delivered `expected` access units (one pass).
uint64_t ContainerRun(std::string const& path, uint64_t expected) {
  InitializePlugin();
  std::unique_ptr<Oru::UrlContainer> container = Oru::PluginFactory<Oru::UrlContainer>::Instance().Create("ffmpeg");
  std::atomic<uint64_t> count{0};
  auto const onAu = Oru::UrlContainer::AuFunctor_t::FromCallable(
      [&count](unsigned int, unsigned int, Oru::AccessUnit const&) { count.fetch_add(1, std::memory_order_relaxed); });
  container->SubscribeAu(onAu);
  container->Start();
  container->SetUrl(path);
  while (count.load(std::memory_order_relaxed) < expected) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  container->Stop();
  container->UnsubscribeAu(onAu);
  return count.load();
}

struct Run_t {
  double seconds = 0;
  uint64_t count = 0;
  long peakKiB = 0;
  long switches = 0;
};

// Runs `side` in a child process; its time, result and peak memory.
template <typename F> Run_t InChild(F const& side) {
  int fds[2];
  if (pipe(fds) != 0) {
    return {};
  }
  pid_t const pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Clock_t::time_point const start = Clock_t::now();
    Run_t run;
    run.count = side();
    run.seconds = std::chrono::duration<double>(Clock_t::now() - start).count();
    ssize_t const written = write(fds[1], &run, sizeof(run));
    _exit(written == sizeof(run) ? 0 : 1);
  }
  close(fds[1]);
  Run_t run;
  if (read(fds[0], &run, sizeof(run)) != sizeof(run)) {
    run = Run_t{};
  }
  close(fds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  run.peakKiB = usage.ru_maxrss;
  run.switches = usage.ru_nvcsw + usage.ru_nivcsw;
  return run;
}

} // namespace

int main(int argc, char** argv) {
  int const rounds = Bench::ParseOptions(argc, argv).rounds;
  std::string const path = Stream();
  if (path.empty()) {
    std::fprintf(stderr, "no stream to read\n");
    return 1;
  }
  av_log_set_level(AV_LOG_ERROR);
  Run_t const reference = InChild([&] { return BareLoop(path); });
  if (reference.count == 0) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  std::printf("%s: %llu access units per pass\n", path.c_str(), static_cast<unsigned long long>(reference.count));
  std::vector<double> ratios;
  std::vector<double> bareSwitches;
  std::vector<double> containerSwitches;
  Bench::Comparison_t result;
  for (int round = 0; round < rounds; ++round) {
    // The side that goes first alternates too.
    Run_t bare;
    Run_t container;
    if (round % 2 == 0) {
      bare = InChild([&] { return BareLoop(path); });
      container = InChild([&] { return ContainerRun(path, reference.count); });
    } else {
      container = InChild([&] { return ContainerRun(path, reference.count); });
      bare = InChild([&] { return BareLoop(path); });
    }
    if (bare.count != reference.count || container.count < reference.count || container.seconds <= 0) {
      std::fprintf(stderr, "round %d: bare %llu, container %llu units\n", round,
                   static_cast<unsigned long long>(bare.count), static_cast<unsigned long long>(container.count));
      return 1;
    }
    ratios.push_back(bare.seconds / container.seconds);
    result.peakKiBBare = std::max(result.peakKiBBare, bare.peakKiB);
    result.peakKiBPlugin = std::max(result.peakKiBPlugin, container.peakKiB);
    bareSwitches.push_back(static_cast<double>(bare.switches) / static_cast<double>(reference.count));
    containerSwitches.push_back(static_cast<double>(container.switches) / static_cast<double>(reference.count));
    std::printf("round %d: bare %.3f s, container %.3f s, ratio %.3f\n", round, bare.seconds, container.seconds,
                ratios.back());
  }
  result.ratio = Bench::Spread(ratios);
  result.switchesPerUnitBare = Bench::Spread(bareSwitches).median;
  result.switchesPerUnitPlugin = Bench::Spread(containerSwitches).median;
  std::printf("throughput ratio container / bare loop over %d rounds: median %.3f (min %.3f, max %.3f), goal >= 0.97\n",
              rounds, result.ratio.median, result.ratio.min, result.ratio.max);
  std::printf("peak resident memory: bare loop %.1f MiB, container %.1f MiB\n",
              static_cast<double>(result.peakKiBBare) / 1024, static_cast<double>(result.peakKiBPlugin) / 1024);
  Bench::PrintResult("url_container", result, rounds, reference.count);
  return 0;
}
