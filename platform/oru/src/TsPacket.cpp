/*
 * Reads the clock reference from a packet's adaptation field as 27 MHz ticks: a base of 90000 with
 * extension 0 gives 27000000, one second.
 */
#include "Oru/TsPacket.h"

namespace Oru {

bool TsPacket::GetPcr(int64_t& pcr) const {
  if (!IsValid()) {
    return false;
  }
  uint8_t const* p = m_data.GetData();
  bool const hasAdaptation = (p[3] & 0x20) != 0;
  // Seven bytes are one of flags and six of PCR.
  if (!hasAdaptation || p[4] < 7 || (p[5] & 0x10) == 0) {
    return false;
  }
  int64_t const base = (static_cast<int64_t>(p[6]) << 25) | (static_cast<int64_t>(p[7]) << 17) |
                       (static_cast<int64_t>(p[8]) << 9) | (static_cast<int64_t>(p[9]) << 1) | (p[10] >> 7);
  int64_t const extension = ((p[10] & 0x01) << 8) | p[11];
  pcr = base * 300 + extension;
  return true;
}

} // namespace Oru
