/*
 * Passes packets to subscribers with the lock held; the mutex is recursive so that a subscriber
 * may call back on the same thread without deadlock.
 */
#include "Oru/TsInput.h"

namespace Oru {

uint64_t TsInput::Subscribe(PacketFunctor_t const& functor) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return m_subscribers.Subscribe(functor);
}

uint64_t TsInput::Unsubscribe(PacketFunctor_t const& functor) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return m_subscribers.Unsubscribe(functor);
}

void TsInput::SendPacket(TsPacket const& packet) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  m_subscribers.Invoke(packet);
}

} // namespace Oru
