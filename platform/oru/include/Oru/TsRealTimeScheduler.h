#pragma once

#include <cstdint>
#include <deque>

#include "Oru/RealTimeScheduler.h"
#include "Oru/TsPacket.h"
#include "Tz/CDelegate.h"

namespace Oru {

// Sends each scheduled packet to the subscribers at its time (microseconds of
// the monotonic clock). SchedulePacket holds its caller while the packet is
// more than MAX_AHEAD_US in the future, so a producer runs at the pace of the
// schedule instead of filling memory; it returns at once when scheduling is
// disabled (the packet is dropped).
class TsRealTimeScheduler : public RealTimeScheduler {
public:
  using PacketFunctor_t = Tz::CFunctor<void(TsPacket const&)>;
  static constexpr uint64_t MAX_AHEAD_US = 50000;

  ~TsRealTimeScheduler() override;

  void SchedulePacket(TsPacket const& packet, unsigned long time);
  uint64_t Subscribe(PacketFunctor_t const& functor);
  uint64_t Unsubscribe(PacketFunctor_t const& functor);
  // Drops every packet not yet sent.
  void Clear();
  size_t GetPending() const;

protected:
  uint64_t RunDue(std::unique_lock<std::mutex>& lock, uint64_t now) override;

private:
  struct Item_t {
    TsPacket packet;
    uint64_t time;
  };
  std::deque<Item_t> m_items;
  std::condition_variable m_space;
  std::mutex m_sendLock; // held while subscribers are called
  Tz::CDelegate<void(TsPacket const&)> m_subscribers;
};

} // namespace Oru
