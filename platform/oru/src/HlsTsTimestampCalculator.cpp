/*
 * Assigns a send time in microseconds to each transport packet, following the PCR of one PID and
 * using the byte-rate estimate between PCRs. The clock is anchored anew at the start, after a lag
 * or on a PCR jump.
 */
#include "Oru/HlsTsTimestampCalculator.h"

namespace Oru {

uint64_t HlsTsTimestampCalculator::TimePacket(TsPacket const& packet, uint64_t now) {
  int64_t pcr = 0;
  bool const lagging = m_anchored && m_lastTime + MAX_LAG_US < now;
  if (packet.GetPcr(pcr) && (!m_havePcr || packet.GetPid() == m_pcrPid)) {
    uint64_t const byRate = m_anchored ? NextByRate() : now + START_DELAY_US;
    // PCR runs at 27 MHz: 2700000 ticks are 100000 microseconds.
    int64_t const sinceAnchor = (pcr - m_anchorPcr) / 27; // microseconds
    int64_t const mapped = static_cast<int64_t>(m_pcrAnchorTime) + sinceAnchor;
    int64_t const jump = mapped - static_cast<int64_t>(byRate);
    if (!m_havePcr || lagging || jump > 1000000 || jump < -1000000) {
      m_havePcr = true;
      m_pcrPid = packet.GetPid();
      m_anchorPcr = pcr;
      m_pcrAnchorTime = lagging || !m_anchored ? now + START_DELAY_US : byRate;
      Anchor(m_pcrAnchorTime);
      return m_pcrAnchorTime;
    }
    Anchor(static_cast<uint64_t>(mapped));
    return static_cast<uint64_t>(mapped);
  }
  if (!m_anchored || lagging) {
    Anchor(now + START_DELAY_US);
    // Lets the next PCR, from whichever PID, start a new mapping.
    m_havePcr = false;
    return m_anchorTime;
  }
  return NextByRate();
}

} // namespace Oru
