// The sample host's whole live chain against one ffmpeg command of the same
// build doing the same work: deinterlace (bwdif, one picture per field),
// burn the DVB subtitles in before scaling, scale to 1280x720 letterboxed,
// encode H.264 (same rate control, group size, closed groups, threads) and
// the first audio track as AAC-LC 128 kbit/s at 48 kHz stereo, write FLV.
// Both read the same input: the built-in sample played N times in a row
// (the host with --loop --duration, ffmpeg with -stream_loop).
//
// First, one channel: both sides alternating over the rounds, each a child
// process; prints the ratios of wall time and of CPU time (ffmpeg / host:
// above 1 the host is faster) as median, minimum and maximum, and the peak
// resident memory of each side.
// Then --channels N in one host process against N ffmpeg processes at
// once, for N in 1, 2, 4, 8: the speed of each side as a multiple of real
// time (media seconds per channel / wall seconds); a side carries N
// channels live when its speed is at least 1.
//
//   bench_host_chain [--rounds N] [--passes P] [--threads T] [--channels 1,2,4,8] [--host-discard]
//
// --host-discard leaves the host's output stage out (for a plug-in without
// an RTMP output); the figures then flatter the host slightly.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench/BenchCompare.h"

namespace {

struct Run_t {
  double wall = 0;
  double cpu = 0;
  long peakKib = 0; // largest single process
  bool ok = true;
};

// Starts every command at once and waits for all of them.
Run_t RunAll(std::vector<std::vector<std::string>> const& commands) {
  Run_t run;
  auto const start = std::chrono::steady_clock::now();
  std::vector<pid_t> pids;
  std::fflush(stdout); // the children do not write out what is buffered here
  for (auto const& command : commands) {
    pid_t const pid = fork();
    if (pid == 0) {
      std::freopen("/dev/null", "w", stdout);
      std::vector<char*> argv;
      for (std::string const& argument : command) {
        argv.push_back(const_cast<char*>(argument.c_str()));
      }
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    pids.push_back(pid);
  }
  for (pid_t const pid : pids) {
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.ok = run.ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.cpu +=
        usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    run.peakKib = std::max(run.peakKib, usage.ru_maxrss);
  }
  run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return run;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

std::string FlvPath(std::string const& name) { return std::string(BENCH_OUTPUT_DIR) + "/" + name; }

bool g_hostDiscards = false; // --host-discard: the host's output stage left out

std::vector<std::string> HostCommand(unsigned channels, unsigned passes, unsigned threads, double seconds) {
  if (g_hostDiscards) {
    return {ORU_HOST_PATH,
            "--plugin",
            ORU_PLUGIN_PATH,
            "--input",
            ORU_SAMPLE_PATH,
            "--loop",
            "--duration",
            std::to_string(seconds * passes - 0.01),
            "--threads",
            std::to_string(threads),
            "--channels",
            std::to_string(channels),
            "--discard",
            "--no-list",
            "--no-progress",
            "--sheet",
            FlvPath("bench-host-sheet.jpg")};
  }
  return {ORU_HOST_PATH,   "--plugin",
          ORU_PLUGIN_PATH, "--input",
          ORU_SAMPLE_PATH, "--loop",
          "--duration",    std::to_string(seconds * passes - 0.01),
          "--threads",     std::to_string(threads),
          "--channels",    std::to_string(channels),
          "--output",      FlvPath("bench-host.flv"),
          "--no-list",     "--no-progress",
          "--sheet",       FlvPath("bench-host-sheet.jpg")};
}

std::vector<std::string> FfmpegCommand(unsigned index, unsigned passes, unsigned threads) {
  return {ORU_FFMPEG,
          "-nostdin",
          "-hide_banner",
          "-loglevel",
          "error",
          "-y",
          "-threads",
          std::to_string(threads),
          "-stream_loop",
          std::to_string(passes - 1),
          "-i",
          ORU_SAMPLE_PATH,
          "-filter_complex",
          "[0:v:0]bwdif=mode=send_field:parity=auto:deint=all[d];[d][0:s:0]overlay=eof_action=pass[o];"
          "[o]scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:-1:-1,setsar=1,format=yuv420p[v]",
          "-map",
          "[v]",
          "-map",
          "0:a:0",
          "-c:v",
          "libx264",
          "-threads",
          std::to_string(threads),
          "-b:v",
          "3M",
          "-maxrate",
          "4.5M",
          "-minrate",
          "1.5M",
          "-bufsize",
          "4.5M",
          "-g",
          "100",
          "-flags",
          "+cgop",
          "-c:a",
          "aac",
          "-b:a",
          "128k",
          "-ar",
          "48000",
          "-ac",
          "2",
          "-f",
          "flv",
          FlvPath("bench-ffmpeg-" + std::to_string(index) + ".flv")};
}

std::vector<unsigned> ParseList(std::string const& text) {
  std::vector<unsigned> values;
  std::stringstream stream(text);
  for (std::string item; std::getline(stream, item, ',');) {
    values.push_back(static_cast<unsigned>(std::max(1, std::atoi(item.c_str()))));
  }
  return values;
}

} // namespace

int main(int argc, char** argv) {
  Bench::Options_t const options = Bench::ParseOptions(argc, argv);
  unsigned passes = 5;
  unsigned threads = 4;
  std::vector<unsigned> channelCounts = {1, 2, 4, 8};
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--host-discard") {
      g_hostDiscards = true;
    }
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string const name = argv[i];
    if (name == "--passes") {
      passes = static_cast<unsigned>(std::max(1, std::atoi(argv[i + 1])));
    } else if (name == "--threads") {
      threads = static_cast<unsigned>(std::max(1, std::atoi(argv[i + 1])));
    } else if (name == "--channels") {
      channelCounts = ParseList(argv[i + 1]);
    }
  }
  double const sampleSeconds = ORU_SAMPLE_SECONDS;
  double const media = sampleSeconds * passes;
  std::printf("Input: the built-in sample played %u times (%.0f s of media), %u threads per codec\n", passes, media,
              threads);

  // One channel, the two sides alternating.
  std::vector<double> wallRatios, cpuRatios;
  long hostPeak = 0, ffmpegPeak = 0;
  for (int round = 0; round < options.rounds; ++round) {
    Run_t host, ffmpeg;
    if (round % 2 == 0) {
      host = RunAll({HostCommand(1, passes, threads, sampleSeconds)});
      ffmpeg = RunAll({FfmpegCommand(0, passes, threads)});
    } else {
      ffmpeg = RunAll({FfmpegCommand(0, passes, threads)});
      host = RunAll({HostCommand(1, passes, threads, sampleSeconds)});
    }
    if (!host.ok || !ffmpeg.ok) {
      std::fprintf(stderr, "round %d failed (host %s, ffmpeg %s)\n", round, host.ok ? "ok" : "failed",
                   ffmpeg.ok ? "ok" : "failed");
      return 1;
    }
    wallRatios.push_back(ffmpeg.wall / host.wall);
    cpuRatios.push_back(ffmpeg.cpu / host.cpu);
    hostPeak = std::max(hostPeak, host.peakKib);
    ffmpegPeak = std::max(ffmpegPeak, ffmpeg.peakKib);
    std::printf("round %d: host %.2f s wall %.2f s cpu, ffmpeg %.2f s wall %.2f s cpu\n", round, host.wall, host.cpu,
                ffmpeg.wall, ffmpeg.cpu);
    std::fflush(stdout);
  }
  auto const [wallMin, wallMax] = std::minmax_element(wallRatios.begin(), wallRatios.end());
  auto const [cpuMin, cpuMax] = std::minmax_element(cpuRatios.begin(), cpuRatios.end());
  std::printf("RESULT host_chain_wall ratio=%.3f min=%.3f max=%.3f rounds=%d units=%.0f peak_kib_plugin=%ld "
              "peak_kib_bare=%ld\n",
              Median(wallRatios), *wallMin, *wallMax, options.rounds, media, hostPeak, ffmpegPeak);
  std::printf("RESULT host_chain_cpu ratio=%.3f min=%.3f max=%.3f rounds=%d units=%.0f peak_kib_plugin=%ld "
              "peak_kib_bare=%ld\n",
              Median(cpuRatios), *cpuMin, *cpuMax, options.rounds, media, hostPeak, ffmpegPeak);

  // Channels.
  std::printf("%-9s %14s %14s %12s %12s %14s %14s\n", "channels", "host speed", "ffmpeg speed", "host live",
              "ffmpeg live", "host peak KiB", "ffmpeg peak KiB");
  for (unsigned const channels : channelCounts) {
    std::vector<std::vector<std::string>> ffmpegs;
    for (unsigned i = 0; i < channels; ++i) {
      ffmpegs.push_back(FfmpegCommand(i, passes, threads));
    }
    Run_t const host = RunAll({HostCommand(channels, passes, threads, sampleSeconds)});
    Run_t const ffmpeg = RunAll(ffmpegs);
    double const hostSpeed = media / host.wall;
    double const ffmpegSpeed = media / ffmpeg.wall;
    std::printf("%-9u %13.2fx %13.2fx %12s %12s %14ld %14ld%s\n", channels, hostSpeed, ffmpegSpeed,
                hostSpeed >= 1 ? "yes" : "no", ffmpegSpeed >= 1 ? "yes" : "no", host.peakKib, ffmpeg.peakKib,
                host.ok && ffmpeg.ok ? "" : "  (a run failed)");
    std::printf("RESULT host_channels_%u host_speed=%.3f ffmpeg_speed=%.3f ratio=%.3f\n", channels, hostSpeed,
                ffmpegSpeed, ffmpeg.wall / host.wall);
    std::fflush(stdout);
  }
  return 0;
}
