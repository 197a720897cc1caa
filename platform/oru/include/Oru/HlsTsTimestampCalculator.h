#pragma once

#include "Oru/TsTimestampCalculator.h"

namespace Oru {

// Times packets from the stream's own clock: a packet with a PCR is sent at
// the system time its PCR maps to (the first PCR, or one that jumps by more
// than a second from where the rate puts it, sets the mapping anew); packets
// between PCRs are spaced by the output rate.
class HlsTsTimestampCalculator : public TsTimestampCalculator {
protected:
  uint64_t TimePacket(TsPacket const& packet, uint64_t now) override;

private:
  bool m_havePcr = false;
  uint16_t m_pcrPid = 0;
  int64_t m_anchorPcr = 0;
  uint64_t m_pcrAnchorTime = 0;
};

} // namespace Oru
