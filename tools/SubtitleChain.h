#pragma once

// The sample host's subtitle chain: the subtitle overlay registered under
// "ffmpeg", fed with the DVB subtitle or teletext units of the input and
// with the decoded pictures of the video chain, which it burns them into.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Oru/Pcr.h"
#include "Oru/SubtitleOverlay.h"

namespace OruHost {

class SubtitleChain {
public:
  explicit SubtitleChain(std::FILE* out = stdout) : m_out(out) {}
  ~SubtitleChain();
  SubtitleChain(SubtitleChain const&) = delete;
  SubtitleChain& operator=(SubtitleChain const&) = delete;

  // Reads the units of the first DVB subtitle or teletext stream of `path`
  // (teletext page `page`) and creates the overlay; false when the input has
  // no such stream or no overlay is registered.
  bool Open(std::string const& path, uint64_t page = 888);
  // "stream N (codec)" of the first DVB subtitle or teletext stream of
  // `path`, empty when there is none.
  static std::string FindStream(std::string const& path);
  // Burns the subtitles due by the picture's time into it; called in
  // picture order from one thread (the video decoder's).
  void OnPicture(Oru::Picture const& picture);
  // Drains the overlay and prints the totals; returns the pictures delivered.
  uint64_t Finish();

  size_t GetUnitCount() const { return m_units.size(); }
  std::string const& GetCodecName() const { return m_codecName; }

private:
  struct Unit_t {
    Oru::Pcr pts;
    std::vector<uint8_t> data;
  };

  void OnOverlaid(Oru::Picture const& picture);

  std::FILE* m_out;
  std::unique_ptr<Oru::SubtitleOverlay> m_overlay;
  std::vector<Unit_t> m_units;
  size_t m_next = 0; // first unit not yet put
  std::string m_codecName;
  std::atomic<uint64_t> m_pictures{0};
};

} // namespace OruHost
