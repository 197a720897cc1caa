/*
 * Keeps the subscriber list usable while its callbacks change it: during a delivery entries are
 * only appended or marked dead, and the outermost delivery erases the dead ones at its end.
 */
#include "stream/PacketSubscribers.h"

#include <algorithm>

void PacketSubscribers::Subscribe(Functor_t const& functor) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (m_closed) {
    return;
  }
  m_entries.push_back(Entry_t{functor, true});
  m_count.fetch_add(1);
}

void PacketSubscribers::Unsubscribe(Functor_t const& functor) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
    if (it->alive && it->functor == functor) {
      m_count.fetch_sub(1);
      if (m_delivering) {
        it->alive = false; // removed once the delivery ends
      } else {
        m_entries.erase(it);
      }
      return;
    }
  }
}

void PacketSubscribers::Deliver(AVPacket const& packet, AVRational const& timeBase) {
  // Lets the reading thread skip the lock when nobody is subscribed.
  if (m_count.load() == 0) {
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  bool const outer = !m_delivering;
  m_delivering = true;
  // The count is fixed here, so a subscriber added by a callback gets its first packet with the
  // next delivery.
  size_t const count = m_entries.size();
  for (size_t i = 0; i < count && i < m_entries.size(); ++i) {
    if (m_entries[i].alive) {
      // Called through a copy, because a Subscribe from inside the call may reallocate the vector.
      Functor_t const functor = m_entries[i].functor;
      functor(packet, timeBase);
    }
  }
  if (outer) {
    m_delivering = false;
    m_entries.erase(
        std::remove_if(m_entries.begin(), m_entries.end(), [](Entry_t const& entry) { return !entry.alive; }),
        m_entries.end());
  }
}

void PacketSubscribers::Close() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  m_closed = true;
  if (m_delivering) {
    for (Entry_t& entry : m_entries) {
      entry.alive = false;
    }
  } else {
    m_entries.clear();
  }
  m_count.store(0);
}
