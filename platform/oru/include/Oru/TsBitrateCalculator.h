#pragma once

#include <cstdint>

#include "Oru/TsPacket.h"

namespace Oru {

// Bitrate of a transport stream from its PCRs: the bytes between the first
// and the last PCR of one PID over the time those PCRs span. Arrival times
// play no part.
class TsBitrateCalculator {
public:
  void PutTsPacket(TsPacket const& packet);
  // Bits per second of the packets put since the last Reset(); 0 when fewer
  // than two PCRs of one PID were seen or they go backwards.
  uint32_t CalculateBitrate() const;
  void Reset();

private:
  uint64_t m_bytes = 0;
  bool m_havePcr = false;
  uint16_t m_pcrPid = 0;
  int64_t m_firstPcr = 0;
  uint64_t m_firstByte = 0;
  int64_t m_lastPcr = 0;
  uint64_t m_lastByte = 0;
};

} // namespace Oru
