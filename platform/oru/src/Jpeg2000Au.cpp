/*
 * Takes apart a JPEG 2000 access unit: an optional elsm header followed by one or two code
 * streams. ParseElsmBox recognises two header layouts, one with bare codes in fixed order and one
 * with sized boxes, and fills the same record from either. GetCodeStreams then cuts the unit by
 * the sizes in that record, so it has to run after a successful parse. ScanForCodeStreams needs no
 * header and finds the streams by their markers instead.
 */
#include "Oru/Jpeg2000Au.h"

#include <cstring>

namespace Oru {

static_assert(offsetof(Jpeg2000Au::ElementaryStreamBox_t, fieldOrder) == 18,
              "hosts read the field order at byte 18 of the record");

namespace {

constexpr uint16_t MARKER_SOC = 0xFF4F;
constexpr uint16_t MARKER_SIZ = 0xFF51;
constexpr uint16_t MARKER_SOT = 0xFF90;
constexpr uint16_t MARKER_EOC = 0xFFD9;

uint16_t ReadU16(unsigned char const* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t ReadU32(unsigned char const* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

bool IsType(unsigned char const* p, char const* type) { return std::memcmp(p, type, 4) == 0; }

// SIZ must directly follow SOC, so testing both makes a chance match inside compressed data less
// likely. The caller must ensure 4 readable bytes.
bool StartsCodeStream(unsigned char const* p) { return ReadU16(p) == MARKER_SOC && ReadU16(p + 2) == MARKER_SIZ; }

} // namespace

Jpeg2000Au::Jpeg2000Au(Tz::CSlice<unsigned char> const& bytes, Pcr const& pts) : m_bytes(bytes), m_pts(pts) {}

// The code at offset 0 means the layout without sizes; in the boxed layout a 4-byte size comes
// first and the code is at offset 4.
bool Jpeg2000Au::HasStandardHeader() const {
  return m_bytes.GetData() != nullptr && m_bytes.GetSize() >= 4 && IsType(m_bytes.GetData(), "elsm");
}

bool Jpeg2000Au::HasElsm() const {
  if (HasStandardHeader()) {
    return true;
  }
  return m_bytes.GetData() != nullptr && m_bytes.GetSize() >= 8 && IsType(m_bytes.GetData() + 4, "elsm");
}

bool Jpeg2000Au::ParseStandardHeader(ElementaryStreamBox_t& box) const {
  // Box codes without sizes, in a fixed order: "elsm", "frat" (denominator,
  // numerator), "brat" (maximum bit rate, the size of the first code stream
  // and, for two fields, of the second), "fiel" (only for fields: coding,
  // order), "tcod" (HHMMSSFF), "bcol" (colour space code, one reserved
  // byte). The code streams follow.
  unsigned char const* data = m_bytes.GetData();
  uint64_t const size = m_bytes.GetSize();
  uint64_t position = 4; // past "elsm"
  // Checks that the code and its whole body fit, but moves past the code alone; the caller reads
  // the body and advances over it. Position therefore never passes size, and size - position
  // cannot wrap.
  auto expect = [&](char const* type, uint64_t bodySize) {
    if (size - position < 4 + bodySize || !IsType(data + position, type)) {
      return false;
    }
    position += 4;
    return true;
  };
  auto nextIs = [&](char const* type) { return size - position >= 4 && IsType(data + position, type); };
  if (!expect("frat", 4)) {
    return false;
  }
  box.frameRateDenominator = ReadU16(data + position);
  box.frameRateNumerator = ReadU16(data + position + 2);
  position += 4;
  if (!expect("brat", 8)) {
    return false;
  }
  box.maxBitRate = ReadU32(data + position);
  box.codeStreamSize[0] = ReadU32(data + position + 4);
  box.codeStreamCount = 1;
  position += 8;
  // The second size has no code of its own, so it is recognised by the absence of the two codes
  // that may follow here.
  if (!nextIs("fiel") && !nextIs("tcod")) {
    if (size - position < 4) {
      return false;
    }
    box.codeStreamSize[1] = ReadU32(data + position);
    box.codeStreamCount = 2;
    position += 4;
  }
  if (nextIs("fiel")) {
    if (!expect("fiel", 2)) {
      return false;
    }
    box.hasFieldCoding = 1;
    box.fieldCoding = data[position];
    box.fieldOrder = data[position + 1];
    position += 2;
  }
  if (!expect("tcod", 4)) {
    return false;
  }
  box.timeCode = ReadU32(data + position);
  position += 4;
  if (!expect("bcol", 2)) {
    return false;
  }
  box.colourSpecification = data[position];
  position += 2;
  // The offset of the first code stream. With one stream and no "fiel" it is 4 + 8 + 12 + 8 + 6 =
  // 38; a second size and "fiel" make it 48.
  box.boxSize = static_cast<uint32_t>(position);
  return true;
}

// The record is cleared on entry. After a false result its fields must not be used, since a boxed
// header can fail after some of them were filled.
bool Jpeg2000Au::ParseElsmBox(ElementaryStreamBox_t& box) const {
  box = ElementaryStreamBox_t{};
  if (!HasElsm()) {
    return false;
  }
  if (HasStandardHeader()) {
    if (ParseStandardHeader(box)) {
      return true;
    }
    box = ElementaryStreamBox_t{};
    return false;
  }
  unsigned char const* data = m_bytes.GetData();
  uint32_t const boxSize = ReadU32(data);
  // The size includes its own 8-byte header, so a smaller value cannot be valid.
  if (boxSize < 8 || boxSize > m_bytes.GetSize()) {
    return false; // the box runs past the unit
  }
  bool haveBitRate = false;
  uint32_t position = 8;
  while (position < boxSize) {
    if (boxSize - position < 8) {
      return false;
    }
    unsigned char const* sub = data + position;
    uint32_t const subSize = ReadU32(sub);
    // The minimum of 8 also guarantees that the loop advances; a size of 0 would otherwise repeat
    // forever.
    if (subSize < 8 || subSize > boxSize - position) {
      return false;
    }
    unsigned char const* type = sub + 4;
    unsigned char const* body = sub + 8;
    if (IsType(type, "frat")) {
      if (subSize != 12) {
        return false;
      }
      box.frameRateDenominator = ReadU16(body);
      box.frameRateNumerator = ReadU16(body + 2);
    } else if (IsType(type, "brat")) {
      // 8 bytes of box header and 8 of body for one code stream, or 4 more for the size of a
      // second.
      if (subSize != 16 && subSize != 20) {
        return false;
      }
      box.maxBitRate = ReadU32(body);
      box.codeStreamSize[0] = ReadU32(body + 4);
      box.codeStreamCount = 1;
      if (subSize == 20) {
        box.codeStreamSize[1] = ReadU32(body + 8);
        box.codeStreamCount = 2;
      }
      haveBitRate = true;
    } else if (IsType(type, "fiel")) {
      if (subSize != 10) {
        return false;
      }
      box.hasFieldCoding = 1;
      box.fieldCoding = body[0];
      box.fieldOrder = body[1];
    } else if (IsType(type, "tcod")) {
      if (subSize != 12) {
        return false;
      }
      box.timeCode = ReadU32(body);
    } else if (IsType(type, "bcol")) {
      if (subSize != 10) {
        return false;
      }
      box.colourSpecification = body[0];
    }
    // Sub-boxes of unknown type are stepped over without an error.
    position += subSize;
  }
  box.boxSize = boxSize;
  // Without "brat" there are no code stream sizes, so the header is of no use to GetCodeStreams.
  return haveBitRate;
}

// Returns the streams that fit, stopping at the first empty or overlong one, so the result can be
// shorter than codeStreamCount. A boxSize of 38 with sizes 1000 and 900 gives slices at 38 and
// 1038.
std::vector<Tz::CSlice<unsigned char>> Jpeg2000Au::GetCodeStreams(ElementaryStreamBox_t const& box) const {
  std::vector<Tz::CSlice<unsigned char>> streams;
  uint64_t const size = m_bytes.GetSize();
  uint64_t offset = box.boxSize;
  uint32_t const count = box.codeStreamCount < 2 ? box.codeStreamCount : 2;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t const length = box.codeStreamSize[i];
    // Offset is compared first so that size - offset cannot wrap.
    if (length == 0 || offset > size || length > size - offset) {
      break;
    }
    streams.push_back(m_bytes.Sub(offset, length));
    offset += length;
  }
  return streams;
}

// Returns the size of the unit when nothing is found. The test for 4 bytes comes first because
// size - 4 would wrap on a shorter unit.
uint64_t Jpeg2000Au::FindCodeStreamStart(uint64_t from) const {
  uint64_t const size = m_bytes.GetSize();
  unsigned char const* data = m_bytes.GetData();
  for (uint64_t i = from; size >= 4 && i <= size - 4; ++i) {
    if (StartsCodeStream(data + i)) {
      return i;
    }
  }
  return size;
}

// Follows the marker segments from SOC and returns the offset just past EOC, or 0 if the chain
// breaks or ends early. 0 cannot be a real end, as the walk begins 2 bytes past start.
uint64_t Jpeg2000Au::WalkCodeStream(uint64_t start) const {
  uint64_t const size = m_bytes.GetSize();
  unsigned char const* data = m_bytes.GetData();
  uint64_t position = start + 2; // past SOC
  while (position + 2 <= size) {
    uint16_t const marker = ReadU16(data + position);
    if (marker == MARKER_EOC) {
      return position + 2;
    }
    if ((marker >> 8) != 0xFF) {
      return 0;
    }
    if (marker >= 0xFF30 && marker <= 0xFF3F) { // markers without a segment
      position += 2;
      continue;
    }
    if (position + 4 > size) {
      return 0;
    }
    if (marker == MARKER_SOT) {
      // Psot counts the whole tile-part from its SOT; 0 means "up to EOC",
      // which cannot be followed without decoding.
      if (position + 10 > size) {
        return 0;
      }
      // Psot lies after the marker, the segment length and the tile index, 2 bytes each.
      uint32_t const tilePartLength = ReadU32(data + position + 6);
      // The SOT segment itself takes 12 bytes, so this rejects 0 along with impossible lengths.
      if (tilePartLength < 12) {
        return 0;
      }
      // Jumps over the compressed data too, whose bytes are not marker segments.
      position += tilePartLength;
      continue;
    }
    uint16_t const length = ReadU16(data + position + 2);
    if (length < 2) {
      return 0;
    }
    // The length counts its own 2 bytes but not the marker's.
    position += 2u + length;
  }
  return 0;
}

// Splits the unit by markers alone. Bytes before the first stream, or between a stream's EOC and
// the next start, are left out.
std::vector<Tz::CSlice<unsigned char>> Jpeg2000Au::ScanForCodeStreams() const {
  std::vector<Tz::CSlice<unsigned char>> streams;
  uint64_t const size = m_bytes.GetSize();
  uint64_t position = 0;
  while (true) {
    uint64_t const start = FindCodeStreamStart(position);
    if (start >= size) {
      break;
    }
    uint64_t end = WalkCodeStream(start);
    if (end == 0) {
      // When the walk fails, the stream is taken to reach to the next start or the end of the
      // unit. Searching from start + 4 avoids finding the same start again.
      end = FindCodeStreamStart(start + 4);
    }
    streams.push_back(m_bytes.Sub(start, end - start));
    position = end;
  }
  return streams;
}

// True when a code stream begins right after a prefix of VENDOR_HEADER_SIZE bytes, and neither an
// elsm header nor a code stream is at the front.
bool Jpeg2000Au::HasIntopixHeader() const {
  return !HasElsm() && m_bytes.GetData() != nullptr && m_bytes.GetSize() >= VENDOR_HEADER_SIZE + 4 &&
         !StartsCodeStream(m_bytes.GetData()) && StartsCodeStream(m_bytes.GetData() + VENDOR_HEADER_SIZE);
}

Tz::CSlice<unsigned char> Jpeg2000Au::GetCodeStreamData(unsigned long offset) const {
  // An offset past the end asks for a length of 0 instead of a wrapped one.
  return m_bytes.Sub(offset, m_bytes.GetSize() >= offset ? m_bytes.GetSize() - offset : 0);
}

} // namespace Oru
