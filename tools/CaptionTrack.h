#pragma once

// Caption packets kept beside an input (the URL container delivers no
// captions): a text file of lines "SECONDS HEX", SECONDS the time after the
// first picture, HEX the cc_data triplets of that picture (3 bytes each).
// The host gives each packet to the video encoder with the picture of its time.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Oru/CcPacket.h"
#include "Oru/Pcr.h"

namespace OruHost {

class CaptionTrack {
public:
  struct Entry_t {
    int64_t offsetTicks = 0; // 90 kHz after the first picture
    std::vector<uint8_t> triplets;
  };

  // Reads the file; false with `error` set when it cannot be read or parsed.
  bool Load(std::string const& path, std::string& error);
  // Parses the text of such a file.
  bool Parse(std::string const& text, std::string& error);

  // The packets due by a picture of time `pts`, in order; the first call
  // fixes the time of the first picture.
  std::vector<Oru::CcPacket_t> TakeDue(Oru::Pcr const& pts);

  size_t GetCount() const { return m_entries.size(); }
  size_t GetGivenCount() const;

  // The two bytes before the triplets: cc_count with the process flag, and
  // the reserved byte.
  static Oru::CcPacket_t MakePacket(Oru::Pcr const& pts, std::vector<uint8_t> const& triplets);

private:
  std::vector<Entry_t> m_entries;
  mutable std::mutex m_lock;
  bool m_based = false;
  int64_t m_base = 0;
  size_t m_next = 0;
};

} // namespace OruHost
