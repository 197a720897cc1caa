/*
 * Writes values bit by bit, most significant bit first, into a fixed buffer; once it is full, bits
 * are dropped and the overflow flag is set.
 */
#include "Oru/BitstreamWriter.h"

namespace Oru {

void BitstreamWriter::PutBits(uint64_t value, unsigned count) {
  if (count > 64) {
    count = 64;
  }
  for (unsigned i = count; i > 0; --i) {
    PutBit(((value >> (i - 1)) & 1u) != 0);
  }
}

void BitstreamWriter::PutBit(bool bit) {
  uint64_t const byte = m_position / 8;
  if (m_bytes.GetData() == nullptr || byte >= m_bytes.GetSize()) {
    m_overflowed = true;
    return;
  }
  // Position 10 is byte 1, mask 0x20.
  auto const mask = static_cast<unsigned char>(0x80u >> (m_position % 8));
  unsigned char& target = m_bytes.GetData()[byte];
  target = bit ? static_cast<unsigned char>(target | mask) : static_cast<unsigned char>(target & ~mask);
  ++m_position;
}

} // namespace Oru
