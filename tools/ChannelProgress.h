#pragma once

#include <cstdint>
#include <vector>

#include "tools/StageCounter.h"

namespace OruHost {

// Where one channel stands: what its output took, and every component's counters.
struct ChannelProgress_t {
  uint64_t pictures = 0;
  uint64_t sounds = 0;
  uint64_t bytes = 0;
  double mediaSeconds = 0; // output time span
  uint64_t reconnects = 0;
  std::vector<StageCounter::Snapshot_t> stages;
};

} // namespace OruHost
