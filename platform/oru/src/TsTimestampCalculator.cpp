/*
 * Gives packets send times spaced by the output rate and passes both to the subscribers. The first
 * packet anchors the timeline START_DELAY_US from now, and later ones are counted from that
 * anchor. While the rate is 0, packets are dropped.
 */
#include "Oru/TsTimestampCalculator.h"

#include "Tz/Time.h"

namespace Oru {

void TsTimestampCalculator::SetOutputRate(uint32_t bitsPerSecond) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (bitsPerSecond == m_rate) {
    return;
  }
  m_rate = bitsPerSecond;
  if (m_anchored) {
    // The packets to come are spaced by the new rate from the last one.
    m_anchorTime = m_lastTime;
    m_packetsSinceAnchor = 0;
  }
}

uint64_t TsTimestampCalculator::Subscribe(TimedFunctor_t const& functor) {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_subscribers.Subscribe(functor);
}

uint64_t TsTimestampCalculator::Unsubscribe(TimedFunctor_t const& functor) {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_subscribers.Unsubscribe(functor);
}

void TsTimestampCalculator::Anchor(uint64_t time) {
  m_anchored = true;
  m_anchorTime = time;
  m_packetsSinceAnchor = 0;
}

uint64_t TsTimestampCalculator::NextByRate() {
  ++m_packetsSinceAnchor;
  // Counting from the anchor keeps rounding errors from adding up: at 1504000 bit/s a 188-byte
  // packet takes 1000 µs, so the third after the anchor is at +3000.
  unsigned __int128 const bits = static_cast<unsigned __int128>(m_packetsSinceAnchor) * TsPacket::SIZE * 8 * 1000000;
  return m_anchorTime + static_cast<uint64_t>(bits / m_rate);
}

uint64_t TsTimestampCalculator::TimePacket(TsPacket const& /*packet*/, uint64_t now) {
  // After a pause the old timeline lies in the past, so a new one starts.
  if (!m_anchored || m_lastTime + MAX_LAG_US < now) {
    Anchor(now + START_DELAY_US);
    return m_anchorTime;
  }
  return NextByRate();
}

void TsTimestampCalculator::PutPacket(TsPacket const& packet) {
  uint64_t time = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_rate == 0) {
      return;
    }
    time = TimePacket(packet, Now());
    m_lastTime = time;
  }
  // Called without the lock, so a subscriber may block or change the rate.
  m_subscribers.Invoke(packet, static_cast<unsigned long>(time));
}

uint64_t TsTimestampCalculator::Now() const { return Tz::Time::GetTicks1M(); }

} // namespace Oru
