#pragma once

// What one component of a chain did: units in and out, drops, the units
// still inside it and the time each spent there (from the put of the input
// unit whose time is the nearest at or before the output's time). Any
// thread may call every operation.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "Oru/Pcr.h"

namespace OruHost {

class StageCounter {
public:
  struct Snapshot_t {
    std::string name;
    uint64_t in = 0;
    uint64_t out = 0;
    uint64_t drops = 0;
    uint64_t depth = 0;   // inputs whose output has not appeared yet
    double averageMs = 0; // latency
    double peakMs = 0;
  };

  explicit StageCounter(std::string name) : m_name(std::move(name)) {}
  StageCounter(StageCounter const&) = delete;
  StageCounter& operator=(StageCounter const&) = delete;

  // A unit of that time went in.
  void In(Oru::Pcr const& time);
  // A unit of that time came out (an invalid time counts without latency).
  void Out(Oru::Pcr const& time);
  void Drop(uint64_t count = 1);
  Snapshot_t Snapshot() const;

  // Inputs more than this much older than an output are taken as consumed.
  static constexpr int64_t WINDOW_TICKS = 5 * Oru::Pcr::BASE_FREQUENCY;

private:
  using Clock_t = std::chrono::steady_clock;

  std::string const m_name;
  mutable std::mutex m_lock;
  std::map<int64_t, Clock_t::time_point> m_pending; // input time -> when it went in
  int64_t m_lastMatched = INT64_MIN;
  uint64_t m_in = 0;
  uint64_t m_out = 0;
  uint64_t m_drops = 0;
  uint64_t m_consumed = 0;
  uint64_t m_latencies = 0;
  double m_totalMs = 0;
  double m_peakMs = 0;
};

} // namespace OruHost
