/*
 * Reads timed caption triplets from text and releases them as the picture times pass. Load reads
 * the file and Parse replaces the entries; TakeDue then walks them with one forward index, so each
 * entry is given once. Entry times are relative, and the first valid picture time becomes their
 * base. Loading must come before the first TakeDue, since Parse does not take the lock.
 */
#include "tools/CaptionTrack.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

namespace OruHost {

bool CaptionTrack::Load(std::string const& path, std::string& error) {
  std::ifstream file(path);
  if (!file) {
    error = "cannot read captions " + path + ": " + std::strerror(errno);
    return false;
  }
  std::stringstream text;
  text << file.rdbuf();
  if (!Parse(text.str(), error)) {
    error = "captions " + path + ": " + error;
    return false;
  }
  return true;
}

bool CaptionTrack::Parse(std::string const& text, std::string& error) {
  std::vector<Entry_t> entries;
  std::istringstream lines(text);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    if (line.empty() || line[0] == '#') {
      continue;
    }
    std::istringstream fields(line);
    double seconds = 0;
    std::string hex;
    // Six hex digits make one triplet, so "FC9420" passes and "FC94" does not.
    if (!(fields >> seconds >> hex) || !std::isfinite(seconds) || seconds < 0 || hex.size() % 6 != 0) {
      error = "line " + std::to_string(number) + " is not \"SECONDS HEX\" with whole triplets";
      return false;
    }
    Entry_t entry;
    // Rounded to the nearest tick: 1.5 seconds become 135000.
    entry.offsetTicks = std::llround(seconds * Oru::Pcr::BASE_FREQUENCY);
    for (size_t i = 0; i < hex.size(); i += 2) {
      char* end = nullptr;
      std::string const byte = hex.substr(i, 2);
      unsigned long const value = std::strtoul(byte.c_str(), &end, 16);
      // Both characters must be consumed; "1G" stops after one and is refused.
      if (end != byte.c_str() + 2) {
        error = "line " + std::to_string(number) + " has a bad hex byte \"" + byte + "\"";
        return false;
      }
      entry.triplets.push_back(static_cast<uint8_t>(value));
    }
    // TakeDue stops at the first entry not yet due, so the order must hold; equal times are
    // allowed.
    if (!entries.empty() && entry.offsetTicks < entries.back().offsetTicks) {
      error = "line " + std::to_string(number) + " goes back in time";
      return false;
    }
    entries.push_back(std::move(entry));
  }
  // Replaced only after the whole text parsed, so a failure keeps the earlier entries.
  m_entries = std::move(entries);
  return true;
}

Oru::CcPacket_t CaptionTrack::MakePacket(Oru::Pcr const& pts, std::vector<uint8_t> const& triplets) {
  size_t const count = triplets.size() / Oru::CcPacket_t::TRIPLET_SIZE;
  Tz::CSlice<unsigned char> bytes = Tz::CSlice<unsigned char>::Allocate(Oru::CcPacket_t::HEADER_SIZE + triplets.size());
  // The low five bits carry the count: two triplets give 0xC2.
  bytes.GetData()[0] = static_cast<unsigned char>(0xC0 | (count & 0x1F));
  bytes.GetData()[1] = 0xFF;
  std::memcpy(bytes.GetData() + Oru::CcPacket_t::HEADER_SIZE, triplets.data(), triplets.size());
  Oru::CcPacket_t packet;
  packet.pts = pts;
  packet.data = bytes;
  return packet;
}

std::vector<Oru::CcPacket_t> CaptionTrack::TakeDue(Oru::Pcr const& pts) {
  std::vector<Oru::CcPacket_t> due;
  if (!pts.IsValid()) {
    return due;
  }
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_based) {
    m_based = true;
    m_base = pts.GetBase();
  }
  // Takes everything up to this picture, so entries between two pictures are not lost. With base
  // 900000 and offset 135000, the packet goes out at the first picture at or after 1035000 and
  // carries 1035000 itself.
  while (m_next < m_entries.size() && m_base + m_entries[m_next].offsetTicks <= pts.GetBase()) {
    Entry_t const& entry = m_entries[m_next++];
    due.push_back(MakePacket(Oru::Pcr(m_base + entry.offsetTicks, 0), entry.triplets));
  }
  return due;
}

size_t CaptionTrack::GetGivenCount() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_next;
}

} // namespace OruHost
