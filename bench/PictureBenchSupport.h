#pragma once

// Shared by the picture benchmarks: 1080i test pictures made by the
// project's ffmpeg, peak-memory readings and the round summary.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Oru/Picture.h"
#include "Oru/PictureInfo.h"
#include "support/Fixture.h"

namespace PictureBench {

// Peak resident memory since the last reset, in MiB (VmHWM, reset by
// writing 5 to clear_refs).
inline void ResetPeakMemory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

inline double StatusMiB(char const* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  size_t const length = std::strlen(key);
  while (std::getline(status, line)) {
    if (line.compare(0, length, key) == 0) {
      return std::strtod(line.c_str() + length, nullptr) / 1024.0;
    }
  }
  return 0;
}

inline double PeakMemoryMiB() { return StatusMiB("VmHWM:"); }

// Runs `run` and returns the seconds it took; `peakGrowth` keeps the largest
// rise of the resident memory above where it stood before (the inputs).
template <typename F> double Measure(double& peakGrowth, F&& run) {
  ResetPeakMemory();
  double const before = StatusMiB("VmRSS:");
  auto const start = std::chrono::steady_clock::now();
  run();
  double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  peakGrowth = std::max(peakGrowth, PeakMemoryMiB() - before);
  return seconds;
}

// `count` interlaced 1920x1080 4:2:0 pictures (25 frames a second, two fields
// 1/50 s apart), top field first.
inline std::vector<Oru::Picture> Interlaced1080(int count, Oru::PictureInfo_t::ScanType_e scan) {
  std::string const path =
      OruTest::Fixture("bench_1080i_" + std::to_string(count) + ".yuv",
                       {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=50", "-vf", "tinterlace=mode=interleave_top",
                        "-frames:v", std::to_string(count), "-pix_fmt", "yuv420p", "-f", "rawvideo"});
  std::vector<uint8_t> const file = OruTest::ReadFile(path);
  size_t const frameBytes = 1920 * 1080 * 3 / 2;
  std::vector<Oru::Picture> pictures;
  for (int i = 0; i < count && (static_cast<size_t>(i) + 1) * frameBytes <= file.size(); ++i) {
    auto info = std::make_shared<Oru::PictureInfo_t>();
    info->width = 1920;
    info->height = 1080;
    info->frameRateNum = 25;
    info->frameRateDen = 1;
    info->aspectRatioNum = 1;
    info->aspectRatioDen = 1;
    info->pixelFormat.format = Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P;
    info->scanType = scan;
    Oru::Picture picture(info, Oru::Pcr(static_cast<int64_t>(i) * 3600, 0), true);
    uint8_t const* at = file.data() + static_cast<size_t>(i) * frameBytes;
    int const widths[3] = {1920, 960, 960};
    int const heights[3] = {1080, 540, 540};
    for (uint64_t plane = 0; plane < 3; ++plane) {
      for (int line = 0; line < heights[plane]; ++line) {
        std::memcpy(picture.GetChannel(plane).GetData() + static_cast<size_t>(line) * picture.GetChannelLineSize(plane),
                    at, static_cast<size_t>(widths[plane]));
        at += widths[plane];
      }
    }
    pictures.push_back(picture);
  }
  return pictures;
}

// Ratios of one comparison over the rounds, with the peak memory of both sides.
struct Comparison_t {
  std::string name;
  std::vector<double> ratios;
  double referencePeakMiB = 0;
  double measuredPeakMiB = 0;
};

inline void PrintComparison(Comparison_t const& c, double goal) {
  std::vector<double> sorted = c.ratios;
  std::sort(sorted.begin(), sorted.end());
  if (sorted.empty()) {
    return;
  }
  double const median = sorted.size() % 2 != 0 ? sorted[sorted.size() / 2]
                                               : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
  std::printf("%-52s median %.3f (min %.3f, max %.3f, %zu rounds; goal >= %.2f); peak memory above the inputs "
              "%.1f MiB vs %.1f MiB\n",
              c.name.c_str(), median, sorted.front(), sorted.back(), sorted.size(), goal, c.measuredPeakMiB,
              c.referencePeakMiB);
}

} // namespace PictureBench
