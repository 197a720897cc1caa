// Publishing a 1080p H.264 + AAC transport stream, fed at real time, to a
// local nginx RTMP server through the RTMP output, against
// `ffmpeg -re -i FILE -c copy -f flv rtmp://...` of the same build. Both run
// side by side in each round; prints the CPU time ratio (median, min, max)
// and the peak memory of both, and checks that both recordings hold every
// video frame.
//
//   bench_rtmp_output [--seconds N] [--rounds N]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Fixture.h"
#include "Oru/TsPacket.h"
#include "stream/FfmpegRtmpOutput.h"
#include "stream/NginxRtmpServer.h" // tests/stream

namespace {

// User and kernel time are added, seconds and microseconds apart: 1 s + 250000 us of user time and
// 0 s + 500000 us of system time give 1.75.
double CpuSeconds(rusage const& usage) {
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// ffprobe reads the file through and prints the packet count of the first video stream as a bare
// number. atol gives 0 for output that doesn't start with a number, so an unreadable recording
// can't match a source that has frames.
long VideoPackets(std::string const& path) {
  std::string output;
  OruTest::RunProgram({ORU_FFPROBE, "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                       "stream=nb_read_packets", "-of", "csv=p=0", path},
                      &output);
  return std::atol(output.c_str());
}

// Streams the file from disk in 188-byte packets, paced to `seconds`.
void Feed(Oru::RtmpOutput& output, std::string const& path, double seconds) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  // The file was opened at its end, so tellg is its size; the rewind below must come before the
  // first read.
  size_t const total = size_t(file.tellg()) / Oru::TsPacket::SIZE;
  file.seekg(0);
  std::vector<unsigned char> chunk(Oru::TsPacket::SIZE * 70);
  auto const start = std::chrono::steady_clock::now();
  size_t sent = 0;
  // The last read usually comes up short and fails, but gcount is still above zero, so the tail is
  // sent before the loop ends.
  while (file.read(reinterpret_cast<char*>(chunk.data()), std::streamsize(chunk.size())) || file.gcount() > 0) {
    // Integer division drops an incomplete packet at the end of the file.
    size_t const count = size_t(file.gcount()) / Oru::TsPacket::SIZE;
    for (size_t i = 0; i < count; ++i) {
      output.SendPacket(Oru::TsPacket(chunk.data() + i * Oru::TsPacket::SIZE));
    }
    sent += count;
    // The deadline counts from the start, not from the previous chunk, so time spent sending
    // doesn't add up to drift. With half the packets of a 60 s stream sent, the loop wakes 30 s
    // after the start; if that time has passed, it goes on at once.
    std::this_thread::sleep_until(start +
                                  std::chrono::microseconds(int64_t(seconds * 1e6 * double(sent) / double(total))));
  }
}

} // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  int rounds = 5;
  // Arguments are taken as name and value pairs; unknown pairs are skipped, and so is a last name
  // without a value.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) {
      seconds = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--rounds") == 0) {
      rounds = std::atoi(argv[i + 1]);
    }
  }
  if (!OruTest::NginxRtmpServer::IsAvailable()) {
    std::fprintf(stderr, "nginx with the RTMP module is missing (scripts/setup.sh installs it)\n");
    return 1;
  }
  // The length is part of the name, so runs with different --seconds don't share a file.
  std::string const source = OruTest::Fixture("bench_rtmp_1080p_" + std::to_string(seconds) + "s.ts",
                                              {"-f",       "lavfi",
                                               "-i",       "testsrc2=size=1920x1080:rate=25",
                                               "-f",       "lavfi",
                                               "-i",       "sine=frequency=440:sample_rate=48000",
                                               "-t",       std::to_string(seconds),
                                               "-ac",      "2",
                                               "-c:v",     "libx264",
                                               "-preset",  "ultrafast",
                                               "-b:v",     "6M",
                                               "-g",       "50",
                                               "-bf",      "2",
                                               "-pix_fmt", "yuv420p",
                                               "-c:a",     "aac",
                                               "-b:a",     "128k",
                                               "-f",       "mpegts"});
  if (source.empty()) {
    return 1;
  }
  long const expectedFrames = VideoPackets(source);
  OruTest::NginxRtmpServer server;
  if (!server.Start()) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  std::vector<double> ratios;
  double componentCpu = 0;
  double ffmpegCpu = 0;
  long ffmpegPeakKb = 0;
  bool complete = true;
  for (int round = 0; round < rounds; ++round) {
    std::string const componentKey = "component" + std::to_string(round);
    std::string const ffmpegKey = "ffmpeg" + std::to_string(round);
    // The child becomes ffmpeg while the parent goes on to feed the component, so both publish at
    // the same time under different keys.
    pid_t const child = fork();
    if (child == 0) {
      std::string const url = server.GetUrl(ffmpegKey);
      execl(ORU_FFMPEG, ORU_FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-i", source.c_str(), "-c",
            "copy", "-f", "flv", url.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied from
      // the parent.
      _exit(127);
    }
    rusage before{};
    // RUSAGE_SELF covers all threads of this process but not its children, so the CPU time of
    // ffmpeg and ffprobe stays out of the component's figure.
    getrusage(RUSAGE_SELF, &before);
    {
      // The output is destroyed at the end of this block, before the second reading, so its
      // teardown is counted too.
      FfmpegRtmpOutput output;
      output.Configure({server.GetUrl(componentKey), "", "", ""});
      Feed(output, source, seconds);
      output.Flush(10000);
    }
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    int status = 0;
    rusage childUsage{};
    // Waits for ffmpeg to end and gives the usage of this child alone; RUSAGE_CHILDREN would also
    // add the ffprobe runs.
    wait4(child, &status, 0, &childUsage);
    double const mine = CpuSeconds(after) - CpuSeconds(before);
    double const theirs = CpuSeconds(childUsage);
    componentCpu += mine;
    ffmpegCpu += theirs;
    ffmpegPeakKb = std::max(ffmpegPeakKb, childUsage.ru_maxrss);
    // Below 1 the component used less CPU: 1.5 s against 2.0 s gives 0.75.
    ratios.push_back(theirs > 0 ? mine / theirs : 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long const componentFrames = VideoPackets(server.GetRecordingPath(componentKey));
    long const ffmpegFrames = VideoPackets(server.GetRecordingPath(ffmpegKey));
    std::printf("round %d: component %.2f s CPU, %ld frames; ffmpeg %.2f s CPU, %ld frames (source %ld)\n", round, mine,
                componentFrames, theirs, ffmpegFrames, expectedFrames);
    // One mismatch in any round keeps this false to the end.
    complete &= componentFrames == expectedFrames && ffmpegFrames == expectedFrames;
  }
  rusage self{};
  // ru_maxrss is the peak of the whole benchmark process since it started, not of the output
  // alone.
  getrusage(RUSAGE_SELF, &self);
  // Sorting puts the minimum first and the maximum last. Five rounds take index 2 as the median;
  // four also take index 2, the upper of the two middle values.
  std::sort(ratios.begin(), ratios.end());
  std::printf("CPU time ratio component/ffmpeg: median %.3f (min %.3f, max %.3f) over %d rounds\n",
              ratios[ratios.size() / 2], ratios.front(), ratios.back(), rounds);
  std::printf("total CPU: component %.2f s, ffmpeg %.2f s\n", componentCpu, ffmpegCpu);
  std::printf("peak memory: component process %ld KiB, ffmpeg %ld KiB\n", self.ru_maxrss, ffmpegPeakKb);
  std::printf("every frame in both recordings: %s\n", complete ? "yes" : "NO");
  // 2 means that frames were missing, 1 that the setup failed.
  return complete ? 0 : 2;
}
