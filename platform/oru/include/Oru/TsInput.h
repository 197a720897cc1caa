#pragma once

#include <mutex>

#include "Oru/TsPacket.h"
#include "Tz/CDelegate.h"
#include "Tz/CFunctor.h"

namespace Oru {

// An input that emits transport-stream packets to its subscribers.
class TsInput {
public:
  using PacketFunctor_t = Tz::CFunctor<void(TsPacket const&)>;

  TsInput() = default;
  TsInput(TsInput const&) = delete;
  TsInput& operator=(TsInput const&) = delete;
  virtual ~TsInput() = default;

  virtual bool Start() = 0;
  virtual bool Stop() = 0;
  // Subscribers are called the first subscribed first, on the input's sending
  // thread. Unsubscribe returns after a call running on another thread ended.
  virtual uint64_t Subscribe(PacketFunctor_t const& functor);
  virtual uint64_t Unsubscribe(PacketFunctor_t const& functor);

  // Hands one packet to every subscriber.
  void SendPacket(TsPacket const& packet);

private:
  std::recursive_mutex m_lock;
  Tz::CDelegate<void(TsPacket const&)> m_subscribers;
};

} // namespace Oru
