#pragma once

// The line a running host shows: elapsed time, pictures and sounds out,
// speed as a multiple of real time, output bit rate, queue depth and drops
// per component, reconnects. On a terminal it rewrites itself; otherwise
// one line is written per period.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/ChannelProgress.h"

namespace OruHost {

class ProgressLine {
public:
  ProgressLine(std::FILE* out, bool terminal) : m_out(out), m_terminal(terminal) {}

  // The line for the channels' progress after `elapsed` seconds.
  static std::string Format(double elapsed, std::vector<ChannelProgress_t> const& channels);
  // Short name of a component in the line.
  static char const* ShortName(std::string const& component);

  // Writes the line when its period has passed since the last one (or `force`).
  void Update(double elapsed, std::vector<ChannelProgress_t> const& channels, bool force = false);
  // Writes a line of its own; a rewritten progress line comes back with the next update.
  void Print(std::string const& line);
  // Ends a rewritten line so that what follows starts on a line of its own.
  void Close();

private:
  std::FILE* m_out;
  bool m_terminal;
  double m_last = -1e9;
  size_t m_width = 0;
};

} // namespace OruHost
