#include "tools/StageCounter.h"

#include <algorithm>
#include <climits>

namespace OruHost {

void StageCounter::In(Oru::Pcr const& time) {
  std::lock_guard<std::mutex> lock(m_lock);
  ++m_in;
  if (time.IsValid()) {
    m_pending.emplace(time.GetBase(), Clock_t::now());
  } else {
    ++m_consumed; // no time to match an output against
  }
}

void StageCounter::Out(Oru::Pcr const& time) {
  Clock_t::time_point const now = Clock_t::now();
  std::lock_guard<std::mutex> lock(m_lock);
  ++m_out;
  if (!time.IsValid()) {
    return;
  }
  int64_t const ticks = time.GetBase();
  auto match = m_pending.upper_bound(ticks);
  if (match == m_pending.begin()) {
    return; // an output before every input still known
  }
  --match;
  double const ms = std::chrono::duration<double, std::milli>(now - match->second).count();
  ++m_latencies;
  m_totalMs += ms;
  m_peakMs = std::max(m_peakMs, ms);
  // Inputs before the matched one have come out (or were merged into it).
  while (m_pending.begin() != match) {
    if (m_pending.begin()->first != m_lastMatched) {
      ++m_consumed;
    }
    m_pending.erase(m_pending.begin());
  }
  if (match->first != m_lastMatched) {
    m_lastMatched = match->first;
    ++m_consumed;
  }
  // An input that time has passed by long ago is not waited for.
  while (!m_pending.empty() && m_pending.begin()->first < ticks - WINDOW_TICKS) {
    if (m_pending.begin()->first != m_lastMatched) {
      ++m_consumed;
    }
    m_pending.erase(m_pending.begin());
  }
}

void StageCounter::Drop(uint64_t count) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_drops += count;
}

StageCounter::Snapshot_t StageCounter::Snapshot() const {
  std::lock_guard<std::mutex> lock(m_lock);
  Snapshot_t snapshot;
  snapshot.name = m_name;
  snapshot.in = m_in;
  snapshot.out = m_out;
  snapshot.drops = m_drops;
  uint64_t const done = m_consumed + m_drops;
  snapshot.depth = m_in > done ? m_in - done : 0;
  snapshot.averageMs = m_latencies > 0 ? m_totalMs / static_cast<double>(m_latencies) : 0;
  snapshot.peakMs = m_peakMs;
  return snapshot;
}

} // namespace OruHost
