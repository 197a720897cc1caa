/*
 * Queues subtitle units between two threads under one lock: Add drops the oldest unit when the
 * queue is full, and TakeDue removes units from the front.
 */
#include "tools/SubtitleFeed.h"

namespace OruHost {

void SubtitleFeed::Add(Oru::AccessUnit const& unit) {
  if (unit.IsEmpty()) {
    return;
  }
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_units.size() >= MAX_HELD) {
    m_units.pop_front();
    ++m_drops;
  }
  m_units.push_back(unit);
}

std::vector<Oru::AccessUnit> SubtitleFeed::TakeDue(Oru::Pcr const& pts) {
  std::vector<Oru::AccessUnit> due;
  std::lock_guard<std::mutex> lock(m_lock);
  while (!m_units.empty()) {
    Oru::AccessUnit const& unit = m_units.front();
    // A missing time on either side releases the unit. The first unit beyond the window ends the
    // search, so an earlier time behind it waits too.
    if (pts.IsValid() && unit.GetPts().IsValid() && unit.GetPts().GetBase() > pts.GetBase() + LOOKAHEAD_TICKS) {
      break;
    }
    due.push_back(unit);
    m_units.pop_front();
  }
  return due;
}

std::vector<Oru::AccessUnit> SubtitleFeed::TakeAll() {
  std::lock_guard<std::mutex> lock(m_lock);
  std::vector<Oru::AccessUnit> all(m_units.begin(), m_units.end());
  m_units.clear();
  return all;
}

uint64_t SubtitleFeed::GetDropCount() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_drops;
}

} // namespace OruHost
