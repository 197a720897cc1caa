#pragma once

#include <cstdint>
#include <mutex>

#include "Oru/TsPacket.h"
#include "Tz/CDelegate.h"

namespace Oru {

// Gives each packet the time at which it is to be sent (microseconds of the
// monotonic clock, Tz::Time::GetTicks1M): consecutive packets are spaced by
// 188 bytes at the output rate. The first packet, and a packet the schedule
// has fallen more than MAX_LAG_US behind, starts the schedule anew at now +
// START_DELAY_US.
class TsTimestampCalculator {
public:
  using TimedFunctor_t = Tz::CFunctor<void(TsPacket const&, unsigned long)>;
  static constexpr uint64_t START_DELAY_US = 20000;
  static constexpr uint64_t MAX_LAG_US = 500000;

  TsTimestampCalculator() = default;
  TsTimestampCalculator(TsTimestampCalculator const&) = delete;
  TsTimestampCalculator& operator=(TsTimestampCalculator const&) = delete;
  virtual ~TsTimestampCalculator() = default;

  // Bits per second; 0 holds every packet back (none is passed on).
  virtual void SetOutputRate(uint32_t bitsPerSecond);
  virtual void PutPacket(TsPacket const& packet);
  virtual uint64_t Subscribe(TimedFunctor_t const& functor);
  virtual uint64_t Unsubscribe(TimedFunctor_t const& functor);

protected:
  // The time of `packet`; the base class spaces by the rate.
  virtual uint64_t TimePacket(TsPacket const& packet, uint64_t now);
  virtual uint64_t Now() const;
  // Restarts the schedule at `time`.
  void Anchor(uint64_t time);
  uint64_t NextByRate();

  std::mutex m_lock;
  uint32_t m_rate = 0;
  bool m_anchored = false;
  uint64_t m_anchorTime = 0;
  uint64_t m_packetsSinceAnchor = 0;
  uint64_t m_lastTime = 0;

private:
  Tz::CDelegate<void(TsPacket const&, unsigned long)> m_subscribers;
};

} // namespace Oru
