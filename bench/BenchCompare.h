#pragma once

// Side-by-side measurement shared by the benchmark programs, and the output
// convention scripts/bench.sh reads.
//
// A comparison runs two callables that do the same work: `bare`, a plain
// FFmpeg loop, and `plugin`, the plug-in's component. Each round times both
// (the order alternates from round to round, so drift of the machine's load
// hits both alike) and takes the round's throughput ratio, bare seconds over
// plug-in seconds: above 1 the plug-in is faster. Every program prints one
// line per comparison on standard output:
//
//   RESULT <name> ratio=<median> min=<min> max=<max> rounds=<n> units=<units per pass>
//          peak_kib_plugin=<kiB> peak_kib_bare=<kiB> csw_per_unit_plugin=<x> csw_per_unit_bare=<x>
//
// (one line, fields separated by single spaces, in any order after the name;
// names are [a-z0-9_]). ratio, min and max are the median, minimum and
// maximum of the per-round ratios. peak_kib_* is the highest resident set
// (VmHWM, reset before each side) seen while that side ran. csw_per_unit_* is
// the process's voluntary plus involuntary context switches (getrusage, all
// threads) while that side ran, per unit of work.
//
// Measurements that are not ratios use the same shape with keys of their own
// and the median first, for example a latency in microseconds:
//
//   RESULT <name> added_us=<median> min=<min> max=<max> rounds=<n> ...
//
// Other lines are free text for the reader. Every program accepts
// --rounds N (at least 5, default 7); scripts/bench.sh passes it.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace Bench {

struct Options_t {
  int rounds = 7;
  // Each side of a round repeats its pass until it has run this long.
  double minSeconds = 0.3;
};

// Reads and removes --rounds N (or --rounds=N) and --min-time S from the
// arguments, leaving the others in place.
inline Options_t ParseOptions(int& argc, char** argv) {
  Options_t options;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string const argument = argv[i];
    auto value = [&](char const* flag) -> char const* {
      std::string const prefix = std::string(flag) + "=";
      if (argument == flag && i + 1 < argc) {
        return argv[++i];
      }
      return argument.rfind(prefix, 0) == 0 ? argv[i] + prefix.size() : nullptr;
    };
    if (char const* rounds = value("--rounds")) {
      options.rounds = std::max(5, std::atoi(rounds));
    } else if (char const* seconds = value("--min-time")) {
      options.minSeconds = std::max(0.01, std::atof(seconds));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return options;
}

inline double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Peak resident memory since the last reset, in kiB (Linux: VmHWM, reset by
// writing 5 to clear_refs).
inline void ResetPeakMemory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

inline long PeakMemoryKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  return 0;
}

inline long ContextSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// Median, minimum and maximum of a set of figures.
struct Spread_t {
  double median = 0;
  double min = 0;
  double max = 0;
};

inline Spread_t Spread(std::vector<double> values) {
  Spread_t spread;
  if (values.empty()) {
    return spread;
  }
  std::sort(values.begin(), values.end());
  size_t const middle = values.size() / 2;
  spread.median = values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  spread.min = values.front();
  spread.max = values.back();
  return spread;
}

struct SideResult_t {
  double seconds = 0; // per pass
  long peakKiB = 0;
  double switchesPerUnit = 0;
};

// Runs `pass` at least once and until `minSeconds` have gone by.
inline SideResult_t RunSide(std::function<void()> const& pass, uint64_t unitsPerPass, double minSeconds) {
  ResetPeakMemory();
  long const switches = ContextSwitches();
  double const start = Seconds();
  uint64_t passes = 0;
  double elapsed = 0;
  do {
    pass();
    ++passes;
    elapsed = Seconds() - start;
  } while (elapsed < minSeconds);
  SideResult_t result;
  result.seconds = elapsed / static_cast<double>(passes);
  result.peakKiB = PeakMemoryKiB();
  result.switchesPerUnit = static_cast<double>(ContextSwitches() - switches) /
                           static_cast<double>(std::max<uint64_t>(1, passes * unitsPerPass));
  return result;
}

struct Comparison_t {
  Spread_t ratio;
  long peakKiBPlugin = 0;
  long peakKiBBare = 0;
  double switchesPerUnitPlugin = 0; // median over the rounds
  double switchesPerUnitBare = 0;
};

inline void PrintResult(std::string const& name, Comparison_t const& result, int rounds, uint64_t unitsPerPass) {
  std::printf("RESULT %s ratio=%.3f min=%.3f max=%.3f rounds=%d units=%llu peak_kib_plugin=%ld peak_kib_bare=%ld "
              "csw_per_unit_plugin=%.3f csw_per_unit_bare=%.3f\n",
              name.c_str(), result.ratio.median, result.ratio.min, result.ratio.max, rounds,
              static_cast<unsigned long long>(unitsPerPass), result.peakKiBPlugin, result.peakKiBBare,
              result.switchesPerUnitPlugin, result.switchesPerUnitBare);
  std::fflush(stdout);
}

// Times `bare` and `plugin` (one pass of `unitsPerPass` units each) in
// interleaved rounds and prints the RESULT line. One pass of each runs first
// as a warm-up.
inline Comparison_t Compare(std::string const& name, uint64_t unitsPerPass, std::function<void()> const& bare,
                            std::function<void()> const& plugin, Options_t const& options) {
  bare();
  plugin();
  std::vector<double> ratios;
  std::vector<double> switchesPlugin;
  std::vector<double> switchesBare;
  Comparison_t result;
  for (int round = 0; round < options.rounds; ++round) {
    SideResult_t first;
    SideResult_t second;
    bool const bareFirst = round % 2 == 0;
    first = RunSide(bareFirst ? bare : plugin, unitsPerPass, options.minSeconds);
    second = RunSide(bareFirst ? plugin : bare, unitsPerPass, options.minSeconds);
    SideResult_t const& bareSide = bareFirst ? first : second;
    SideResult_t const& pluginSide = bareFirst ? second : first;
    ratios.push_back(pluginSide.seconds > 0 ? bareSide.seconds / pluginSide.seconds : 0);
    switchesPlugin.push_back(pluginSide.switchesPerUnit);
    switchesBare.push_back(bareSide.switchesPerUnit);
    result.peakKiBPlugin = std::max(result.peakKiBPlugin, pluginSide.peakKiB);
    result.peakKiBBare = std::max(result.peakKiBBare, bareSide.peakKiB);
    std::fprintf(stderr, "%s round %d: bare %.3f ms, plug-in %.3f ms per pass, ratio %.3f\n", name.c_str(), round,
                 bareSide.seconds * 1e3, pluginSide.seconds * 1e3, ratios.back());
  }
  result.ratio = Spread(ratios);
  result.switchesPerUnitPlugin = Spread(switchesPlugin).median;
  result.switchesPerUnitBare = Spread(switchesBare).median;
  PrintResult(name, result, options.rounds, unitsPerPass);
  return result;
}

} // namespace Bench
