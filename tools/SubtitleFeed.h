#pragma once

// Subtitle units of the input, waiting for the pictures they belong to. The
// input's thread adds them; the picture thread takes those due by each
// picture before it overlays that picture, so that the overlay gets both
// from one thread in stream order.

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "Oru/AccessUnit.h"
#include "Oru/Pcr.h"

namespace OruHost {

class SubtitleFeed {
public:
  // Units up to this much after a picture go in with it (the overlay shows
  // each at its own time).
  static constexpr int64_t LOOKAHEAD_TICKS = Oru::Pcr::BASE_FREQUENCY / 10;
  // Units held at most; older ones are dropped.
  static constexpr size_t MAX_HELD = 256;

  void Add(Oru::AccessUnit const& unit);
  // The units due by a picture of time `pts` (all of them for an invalid time).
  std::vector<Oru::AccessUnit> TakeDue(Oru::Pcr const& pts);
  // Everything still held.
  std::vector<Oru::AccessUnit> TakeAll();

  uint64_t GetDropCount() const;

private:
  mutable std::mutex m_lock;
  std::deque<Oru::AccessUnit> m_units;
  uint64_t m_drops = 0;
};

} // namespace OruHost
