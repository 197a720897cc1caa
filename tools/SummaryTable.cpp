/*
 * Collects stage counters tagged with their channel and prints them as fixed-width text, in the
 * order they were added. Nothing is merged, so adding a channel twice gives it two sets of rows.
 */
#include "tools/SummaryTable.h"

namespace OruHost {

void SummaryTable::Add(unsigned channel, std::vector<StageCounter::Snapshot_t> const& stages) {
  for (StageCounter::Snapshot_t const& stage : stages) {
    m_rows.push_back(Row_t{channel, stage});
  }
}

std::string SummaryTable::Format() const {
  std::string text;
  char line[256];
  std::snprintf(line, sizeof(line), "%-7s %-26s %10s %10s %8s %12s %12s\n", "channel", "component", "in", "out",
                "drops", "avg ms", "peak ms");
  text += line;
  for (Row_t const& row : m_rows) {
    // The widths match the header line above, so change both together. A row longer than 255
    // characters is cut and loses its newline.
    std::snprintf(line, sizeof(line), "%-7u %-26s %10llu %10llu %8llu %12.1f %12.1f\n", row.channel,
                  row.stage.name.c_str(), static_cast<unsigned long long>(row.stage.in),
                  static_cast<unsigned long long>(row.stage.out), static_cast<unsigned long long>(row.stage.drops),
                  row.stage.averageMs, row.stage.peakMs);
    text += line;
  }
  return text;
}

void SummaryTable::Write(std::FILE* out) const {
  std::fputs(Format().c_str(), out);
  std::fflush(out);
}

} // namespace OruHost
