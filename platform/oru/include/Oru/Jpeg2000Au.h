#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Oru/Pcr.h"
#include "Tz/CSlice.h"

namespace Oru {

// One JPEG 2000 video access unit as carried in a transport stream: a header
// followed by one code stream (a progressive frame) or two (the fields of an
// interlaced frame). The header is either the elementary stream header
// ("elsm") or a 16-byte vendor header. The elementary stream header comes in
// two forms: the transport stream standard's, box codes without sizes in a
// fixed order, and a sized box holding sized sub-boxes. The unit shares the
// caller's bytes.
class Jpeg2000Au {
public:
  // Contents of the "elsm" box. Sizes and values are those of its sub-boxes;
  // a sub-box that is absent leaves its members 0.
  struct ElementaryStreamBox_t {
    uint16_t frameRateDenominator; // "frat"
    uint16_t frameRateNumerator;
    uint32_t maxBitRate;         // "brat"
    uint32_t codeStreamSize[2];  // "brat": bytes of the first and second code stream
    uint8_t hasFieldCoding;      // 1 when a "fiel" box is present
    uint8_t fieldCoding;         // "fiel": 1 progressive, 2 two fields
    uint8_t fieldOrder;          // "fiel": 1 top field first, 6 bottom field first, 0 unknown
    uint8_t colourSpecification; // "bcol"
    uint32_t timeCode;           // "tcod": HHMMSSFF
    uint32_t boxSize;            // bytes of the whole header; the code streams follow it
    uint32_t codeStreamCount;    // code stream sizes given in "brat" (1 or 2)
  };

  static constexpr size_t VENDOR_HEADER_SIZE = 16;

  Jpeg2000Au(Tz::CSlice<unsigned char> const& bytes, Pcr const& pts);

  Tz::CSlice<unsigned char> const& GetData() const { return m_bytes; }
  Pcr const& GetPts() const { return m_pts; }

  // True when the unit starts with an elementary stream header of either
  // form (whether it is well formed or not).
  bool HasElsm() const;
  // Reads the elementary stream header; false when it is missing or
  // malformed: a code missing or out of order, a box or sub-box running past
  // the unit or its box, a sub-box of the wrong size, or no "brat".
  bool ParseElsmBox(ElementaryStreamBox_t& box) const;
  // The code streams after the box, cut by the sizes the box gives. A size of
  // 0 or one running past the unit ends the list.
  std::vector<Tz::CSlice<unsigned char>> GetCodeStreams(ElementaryStreamBox_t const& box) const;
  // Finds the code streams by their markers: each starts with SOC and SIZ and
  // ends after its EOC (found by walking the marker segments and tile-parts).
  std::vector<Tz::CSlice<unsigned char>> ScanForCodeStreams() const;
  // True for the 16-byte vendor header: no "elsm" box, and a code stream
  // (SOC and SIZ) starting right after the 16th byte.
  bool HasIntopixHeader() const;
  // The bytes from `offset` to the end (empty past the end).
  Tz::CSlice<unsigned char> GetCodeStreamData(unsigned long offset) const;

private:
  // True when the unit starts with the code "elsm" (the unsized form).
  bool HasStandardHeader() const;
  bool ParseStandardHeader(ElementaryStreamBox_t& box) const;
  // Offset just past the EOC of the code stream starting at `start`, or 0
  // when the markers cannot be followed.
  uint64_t WalkCodeStream(uint64_t start) const;
  // Offset of the next SOC and SIZ at or after `from`, or the unit size.
  uint64_t FindCodeStreamStart(uint64_t from) const;

  Tz::CSlice<unsigned char> m_bytes;
  Pcr m_pts;
};

} // namespace Oru
