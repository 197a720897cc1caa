#pragma once

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

// Console reporter that also keeps the best time per iteration of each
// benchmark ("name/args") over its rounds, for a summary of ratios.
class BestTimeRecorder : public benchmark::ConsoleReporter {
public:
  void ReportRuns(std::vector<Run> const& runs) override {
    for (Run const& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        double const seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        std::string const name = run.run_name.function_name + "/" + run.run_name.args;
        auto const known = m_seconds.find(name);
        if (known == m_seconds.end() || seconds < known->second) {
          m_seconds[name] = seconds;
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::map<std::string, double> const& Seconds() const { return m_seconds; }

  // Throughput of `measured` relative to `reference` (their best times
  // inverted), or 0 when either did not run.
  double Ratio(std::string const& reference, std::string const& measured) const {
    auto const bare = m_seconds.find(reference);
    auto const plugin = m_seconds.find(measured);
    if (bare == m_seconds.end() || plugin == m_seconds.end() || plugin->second <= 0) {
      return 0;
    }
    return bare->second / plugin->second;
  }

private:
  std::map<std::string, double> m_seconds;
};
