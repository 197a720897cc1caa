/*
 * Cuts an access unit in start-code format into its NAL units as soon as it is constructed,
 * storing them in stream order without their start codes.
 */
#include "Oru/AvcAu.h"

namespace Oru {

AvcAu::AvcAu(AccessUnit const& unit) : AccessUnit(unit) { Split(); }

AvcAu::AvcAu(Tz::CSlice<unsigned char> const& data, Pcr const& pts, Pcr const& dts) : AccessUnit(data, pts, dts) {
  Split();
}

void AvcAu::Split() {
  m_nals.clear();
  Tz::CSlice<unsigned char> const& data = GetData();
  unsigned char const* bytes = data.GetData();
  uint64_t const size = data.GetSize();
  if (bytes == nullptr) {
    return;
  }
  // Offset just past each 00 00 01.
  auto findStart = [&](uint64_t from) -> uint64_t {
    for (uint64_t i = from; i + 3 <= size; ++i) {
      if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
        return i + 3;
      }
    }
    return size;
  };
  uint64_t start = findStart(0);
  while (start < size) {
    uint64_t const next = findStart(start);
    uint64_t end = next < size ? next - 3 : size;
    // A four-byte start code 00 00 00 01 is matched from its second byte, leaving its first zero
    // here. A NAL unit cannot end in a zero byte, so trimming loses nothing.
    while (end > start && bytes[end - 1] == 0) {
      --end; // zero bytes before the next start code
    }
    if (end > start) {
      m_nals.emplace_back(data.Sub(start, end - start));
    }
    start = next;
  }
}

} // namespace Oru
