/*
 * Sums the progress of several channels into one text line and writes it at a limited rate. Update
 * builds the text with Format and remembers when it wrote and, on a terminal, how wide the line
 * was. Print and Close read that width to tell whether a rewritten line is still standing, and set
 * it back to 0 once they have dealt with it. This state has no lock, so calls on one object must
 * not overlap.
 */
#include "tools/ProgressLine.h"

#include <cstring>
#include <map>

namespace OruHost {

// A name not in the table comes back as the argument's own buffer, so the result must not outlive
// `component`.
char const* ProgressLine::ShortName(std::string const& component) {
  static std::map<std::string, char const*> const NAMES = {{"UrlContainer", "in"},
                                                           {"HlsContainer", "in"},
                                                           {"RtspInput", "in"},
                                                           {"VideoDecoder", "vdec"},
                                                           {"PictureDeinterlacer", "dei"},
                                                           {"SubtitleOverlay", "sub"},
                                                           {"PictureScaler", "scl"},
                                                           {"AvcEncoder", "venc"},
                                                           {"AudioDecoder", "adec"},
                                                           {"SoundSampleRateConverter", "src"},
                                                           {"AacEncoder", "aenc"},
                                                           {"RtmpOutput", "out"},
                                                           {"(discarded)", "out"}};
  auto const found = NAMES.find(component);
  return found == NAMES.end() ? component.c_str() : found->second;
}

std::string ProgressLine::Format(double elapsed, std::vector<ChannelProgress_t> const& channels) {
  uint64_t pictures = 0, sounds = 0, bytes = 0, reconnects = 0;
  double media = 0;
  std::vector<StageCounter::Snapshot_t> stages;
  for (ChannelProgress_t const& channel : channels) {
    pictures += channel.pictures;
    sounds += channel.sounds;
    bytes += channel.bytes;
    reconnects += channel.reconnects;
    media += channel.mediaSeconds;
    // Stages are merged by position, not by name: depths of 3 and 5 at index 0 of two channels
    // show as 8, under the name from the first channel that has that index. The channels therefore
    // need to list their stages in the same order.
    for (size_t i = 0; i < channel.stages.size(); ++i) {
      if (i >= stages.size()) {
        stages.push_back(channel.stages[i]);
        // Only the name is wanted from the copy; the sums below add this channel's numbers, which
        // would otherwise count twice.
        stages.back().depth = stages.back().drops = 0;
      }
      stages[i].depth += channel.stages[i].depth;
      stages[i].drops += channel.stages[i].drops;
    }
  }
  // The mean, not the sum, so two channels that each did 10 s of media in 5 s show 2.00x.
  media /= channels.empty() ? 1 : static_cast<double>(channels.size());
  char head[256];
  // Whole minutes are split off first: 65.2 s prints as 01:05.2.
  int const minutes = static_cast<int>(elapsed / 60);
  // Both rates show 0 until time has passed, which avoids a division by zero. 5,000,000 bytes in
  // 10 s print as 4.00 Mbit/s.
  std::snprintf(head, sizeof(head), "%02d:%04.1f | out %llu pictures %llu sounds | speed %.2fx | %.2f Mbit/s |",
                minutes, elapsed - minutes * 60, static_cast<unsigned long long>(pictures),
                static_cast<unsigned long long>(sounds), elapsed > 0 ? media / elapsed : 0.0,
                elapsed > 0 ? static_cast<double>(bytes) * 8 / elapsed / 1e6 : 0.0);
  std::string line = head;
  line += " queue/drops";
  for (StageCounter::Snapshot_t const& stage : stages) {
    char part[64];
    std::snprintf(part, sizeof(part), " %s %llu/%llu", ShortName(stage.name),
                  static_cast<unsigned long long>(stage.depth), static_cast<unsigned long long>(stage.drops));
    line += part;
  }
  line += " | reconnects " + std::to_string(reconnects);
  return line;
}

void ProgressLine::Update(double elapsed, std::vector<ChannelProgress_t> const& channels, bool force) {
  double const period = m_terminal ? 0.25 : 1.0;
  // m_last starts far in the past, so the first call writes without being forced.
  if (!force && elapsed - m_last < period) {
    return;
  }
  m_last = elapsed;
  std::string const line = Format(elapsed, channels);
  if (m_terminal) {
    // Rewrites the line, blanking what a longer one before left.
    std::string padded = line;
    if (padded.size() < m_width) {
      padded.append(m_width - padded.size(), ' ');
    }
    // Keeps the width without the padding: after 120 characters a line of 100 gets 20 blanks, and
    // the next one has only 100 to cover.
    m_width = line.size();
    std::fprintf(m_out, "\r%s", padded.c_str());
  } else {
    std::fprintf(m_out, "%s\n", line.c_str());
  }
  std::fflush(m_out);
}

void ProgressLine::Print(std::string const& line) {
  if (m_terminal && m_width > 0) {
    // Prints m_width blanks between two carriage returns, so the text below starts in column one
    // of an emptied line.
    std::fprintf(m_out, "\r%-*s\r", static_cast<int>(m_width), "");
    m_width = 0;
    m_last = -1e9; // the progress line is drawn again at once
  }
  std::fprintf(m_out, "%s\n", line.c_str());
  std::fflush(m_out);
}

void ProgressLine::Close() {
  if (m_terminal && m_width > 0) {
    std::fprintf(m_out, "\n");
    std::fflush(m_out);
    // A second Close then writes nothing.
    m_width = 0;
  }
}

} // namespace OruHost
