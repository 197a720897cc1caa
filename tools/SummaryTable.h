#pragma once

// The table a host writes at the end: per component of every channel, the
// units in and out, drops, and the average and peak latency.

#include <cstdio>
#include <string>
#include <vector>

#include "tools/StageCounter.h"

namespace OruHost {

class SummaryTable {
public:
  // Adds the rows of one channel.
  void Add(unsigned channel, std::vector<StageCounter::Snapshot_t> const& stages);
  std::string Format() const;
  void Write(std::FILE* out) const;

private:
  struct Row_t {
    unsigned channel = 0;
    StageCounter::Snapshot_t stage;
  };
  std::vector<Row_t> m_rows;
};

} // namespace OruHost
