#include "tools/ReplayWatch.h"

#include <algorithm>

namespace OruHost {

namespace {

int64_t TimeOf(Oru::AccessUnit const& unit) {
  Oru::Pcr const& time = unit.GetDts().IsValid() ? unit.GetDts() : unit.GetPts();
  return time.IsValid() ? time.GetBase() : INT64_MIN;
}

Oru::Pcr Moved(Oru::Pcr const& time, int64_t offset) {
  return time.IsValid() ? Oru::Pcr(time.GetBase() + offset, time.GetExtension()) : time;
}

} // namespace

bool ReplayWatch::Admit(unsigned stream, Oru::AccessUnit& unit) {
  int64_t const time = TimeOf(unit);
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_ended) {
    return false;
  }
  Stream_t& state = m_streams[stream];
  if (time != INT64_MIN) {
    // Times within a pass only grow (decoding times), but for small steps
    // a muxer may leave; a step back far enough, or back to the first
    // time of the pass, is the start of the next one.
    bool const rewound = state.latest != INT64_MIN && state.latest > state.first && time <= state.first;
    if (state.latest != INT64_MIN && (time < state.latest - BACK_STEP_TICKS || rewound)) {
      // The stream has started over.
      if (!m_loop) {
        m_ended = true;
        return false;
      }
      ++state.pass;
      state.latest = INT64_MIN;
      state.first = time;
      if (m_offsets.find(state.pass) == m_offsets.end()) {
        // The first stream to start over places the pass behind everything so far.
        m_offsets[state.pass] = m_end + GAP_TICKS - time;
      }
    }
    if (state.latest == INT64_MIN && state.pass == 0 && state.first == INT64_MIN) {
      state.first = time;
    }
    state.latest = std::max(state.latest, time);
  }
  auto const offset = m_offsets.find(state.pass);
  int64_t const move = offset == m_offsets.end() ? 0 : offset->second;
  if (move != 0) {
    unit.SetPts(Moved(unit.GetPts(), move));
    unit.SetDts(Moved(unit.GetDts(), move));
  }
  if (unit.GetPts().IsValid()) {
    m_end = std::max(m_end, unit.GetPts().GetBase());
  }
  return true;
}

bool ReplayWatch::HasEnded() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_ended;
}

unsigned ReplayWatch::GetPassCount() const {
  std::lock_guard<std::mutex> lock(m_lock);
  unsigned passes = 0;
  for (auto const& [number, stream] : m_streams) {
    passes = std::max(passes, stream.pass + 1);
  }
  return passes;
}

} // namespace OruHost
