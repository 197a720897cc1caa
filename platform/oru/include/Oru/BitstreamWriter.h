#pragma once

#include <cstdint>

#include "Tz/CSlice.h"

namespace Oru {

// Writes bits most significant first into the bytes of a slice, starting at
// its first byte. Bits that would fall past the end are not written and mark
// the writer as overflowed. The slice's bytes are shared, not copied.
class BitstreamWriter {
public:
  explicit BitstreamWriter(Tz::CSlice<unsigned char> const& bytes) : m_bytes(bytes) {}

  // Writes the low `count` bits of `value` (count 0 to 64).
  void PutBits(uint64_t value, unsigned count);
  void PutBit(bool bit);
  void PutByte(uint8_t byte) { PutBits(byte, 8); }

  // Bits written so far.
  uint64_t GetBitPosition() const { return m_position; }
  bool IsOverflowed() const { return m_overflowed; }

private:
  Tz::CSlice<unsigned char> m_bytes;
  uint64_t m_position = 0;
  bool m_overflowed = false;
};

} // namespace Oru
