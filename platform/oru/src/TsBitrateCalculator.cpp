#include "Oru/TsBitrateCalculator.h"

namespace Oru {

namespace {
constexpr int64_t PCR_WRAP = (int64_t{1} << 33) * 300; // 27 MHz ticks of a 33-bit base
}

void TsBitrateCalculator::PutTsPacket(TsPacket const& packet) {
  int64_t pcr = 0;
  if (packet.GetPcr(pcr)) {
    if (!m_havePcr) {
      m_havePcr = true;
      m_pcrPid = packet.GetPid();
      m_firstPcr = m_lastPcr = pcr;
      m_firstByte = m_lastByte = m_bytes;
    } else if (packet.GetPid() == m_pcrPid) {
      m_lastPcr = pcr;
      m_lastByte = m_bytes;
    }
  }
  m_bytes += TsPacket::SIZE;
}

uint32_t TsBitrateCalculator::CalculateBitrate() const {
  if (!m_havePcr) {
    return 0;
  }
  int64_t span = m_lastPcr - m_firstPcr;
  if (span < 0) {
    span += PCR_WRAP; // the clock wrapped once
  }
  // More than ten seconds back or forth is a discontinuity, not a span.
  if (span <= 0 || span > 10 * 27000000LL) {
    return 0;
  }
  unsigned __int128 const bits = static_cast<unsigned __int128>(m_lastByte - m_firstByte) * 8 * 27000000;
  unsigned __int128 const rate = bits / static_cast<uint64_t>(span);
  return rate > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(rate);
}

void TsBitrateCalculator::Reset() { *this = TsBitrateCalculator(); }

} // namespace Oru
