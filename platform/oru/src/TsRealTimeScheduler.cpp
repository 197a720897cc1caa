/*
 * Holds packets until they are due and then sends them to the subscribers. SchedulePacket blocks
 * its caller while a packet lies more than MAX_AHEAD_US in the future; RunDue sends from the front
 * of the queue and returns the next due time, or UINT64_MAX if the queue is empty. Separate locks
 * guard the queue and the sending.
 */
#include "Oru/TsRealTimeScheduler.h"

#include <chrono>

#include "Tz/Time.h"

namespace Oru {

TsRealTimeScheduler::~TsRealTimeScheduler() { Shutdown(); }

uint64_t TsRealTimeScheduler::Subscribe(PacketFunctor_t const& functor) {
  std::lock_guard<std::mutex> guard(m_sendLock);
  return m_subscribers.Subscribe(functor);
}

uint64_t TsRealTimeScheduler::Unsubscribe(PacketFunctor_t const& functor) {
  std::lock_guard<std::mutex> guard(m_sendLock);
  return m_subscribers.Unsubscribe(functor);
}

void TsRealTimeScheduler::SchedulePacket(TsPacket const& packet, unsigned long time) {
  std::unique_lock<std::mutex> lock(m_lock);
  while (m_enabled) {
    uint64_t const now = Tz::Time::GetTicks1M();
    if (time <= now + MAX_AHEAD_US) {
      break;
    }
    m_space.wait_for(lock, std::chrono::microseconds(time - now - MAX_AHEAD_US));
  }
  if (!m_enabled) {
    return;
  }
  m_items.push_back({packet, time});
  Wake();
}

void TsRealTimeScheduler::Clear() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_items.clear();
}

size_t TsRealTimeScheduler::GetPending() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_items.size();
}

uint64_t TsRealTimeScheduler::RunDue(std::unique_lock<std::mutex>& lock, uint64_t now) {
  m_space.notify_all();
  // Only the front is checked, so packets leave in the order they were queued. The lock must be
  // held on entry.
  while (m_enabled && !m_items.empty() && m_items.front().time <= now) {
    TsPacket const packet = m_items.front().packet;
    m_items.pop_front();
    // Producers can queue packets while subscribers run.
    lock.unlock();
    {
      std::lock_guard<std::mutex> send(m_sendLock);
      m_subscribers.Invoke(packet);
    }
    lock.lock();
    // Sending takes time, so packets that fell due meanwhile go out in this call too.
    now = Tz::Time::GetTicks1M();
  }
  m_space.notify_all();
  return m_items.empty() ? UINT64_MAX : m_items.front().time;
}

} // namespace Oru
