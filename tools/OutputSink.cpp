/*
 * Keeps the tallies of what an output was handed in atomics, so they can be read while units are
 * still being counted.
 */
#include "tools/OutputSink.h"

namespace OruHost {

int64_t OutputSink::GetSpanTicks() const {
  int64_t const first = m_first;
  int64_t const last = m_last;
  // A reader may come between the two stores in Count and see a first time with no last one yet;
  // that gives 0 too.
  return first == INT64_MIN || last < first ? 0 : last - first;
}

void OutputSink::Count(Oru::AccessUnit const& unit, bool video) {
  m_counter.In(unit.GetPts());
  m_counter.Out(unit.GetPts());
  (video ? m_pictures : m_sounds)++;
  m_bytes += unit.GetSize();
  if (unit.GetPts().IsValid()) {
    int64_t const time = unit.GetPts().GetBase();
    int64_t expected = INT64_MIN;
    // Succeeds only while m_first is unset, so it holds the first valid time to arrive, not the
    // smallest.
    m_first.compare_exchange_strong(expected, time);
    int64_t last = m_last;
    // A failed exchange reloads last, so the loop ends once a time at least as late is stored.
    while (time > last && !m_last.compare_exchange_weak(last, time)) {
    }
  }
}

void DiscardSink::SendVideo(Oru::VideoAccessUnit const& unit) { Count(unit, true); }

void DiscardSink::SendAudio(Oru::AudioAccessUnit const& unit) { Count(unit, false); }

} // namespace OruHost
