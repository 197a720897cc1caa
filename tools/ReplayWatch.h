#pragma once

// Watches the times of a file input's units for the container's replay:
// after the end of a file the container opens it again and its units start
// over. Without looping the first unit of the second pass ends the input;
// with looping every later pass is moved behind the one before, so that the
// chain sees one timeline that never goes back.

#include <cstdint>
#include <map>
#include <mutex>

#include "Oru/AccessUnit.h"

namespace OruHost {

class ReplayWatch {
public:
  // A unit this much before the latest of its stream starts a new pass.
  static constexpr int64_t BACK_STEP_TICKS = Oru::Pcr::BASE_FREQUENCY / 2;
  // Space left between two passes.
  static constexpr int64_t GAP_TICKS = Oru::Pcr::BASE_FREQUENCY / 25;

  explicit ReplayWatch(bool loop) : m_loop(loop) {}

  // False when the unit belongs to a pass that is not played (the input has
  // ended); else true, with its times moved when looping.
  bool Admit(unsigned stream, Oru::AccessUnit& unit);
  bool HasEnded() const;
  unsigned GetPassCount() const;

private:
  struct Stream_t {
    unsigned pass = 0;
    int64_t first = INT64_MIN;  // of the current pass, as read
    int64_t latest = INT64_MIN; // of the current pass, as read
  };

  bool const m_loop;
  mutable std::mutex m_lock;
  std::map<unsigned, Stream_t> m_streams;
  std::map<unsigned, int64_t> m_offsets; // by pass
  int64_t m_end = INT64_MIN;             // latest time handed on, moved
  bool m_ended = false;
};

} // namespace OruHost
