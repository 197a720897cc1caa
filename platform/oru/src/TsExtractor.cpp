/*
 * Cuts a byte stream that arrives in buffers of any size into transport stream packets. Bytes
 * collect in m_pending; PutBuffer takes out the packets it finds, keeps an incomplete tail for the
 * next call and then passes the packets on in order. Reset drops that tail but leaves the count of
 * skipped bytes.
 */
#include "Oru/TsExtractor.h"

#include <vector>

namespace Oru {

uint64_t TsExtractor::Subscribe(PacketFunctor_t const& functor) {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_subscribers.Subscribe(functor);
}

uint64_t TsExtractor::Unsubscribe(PacketFunctor_t const& functor) {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_subscribers.Unsubscribe(functor);
}

void TsExtractor::Reset() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_pending.clear();
}

uint64_t TsExtractor::GetSkippedBytes() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_skipped;
}

void TsExtractor::PutBuffer(Tz::CSlice<unsigned char> const& buffer, uint32_t /*flags*/) {
  std::vector<TsPacket> packets;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (buffer.GetData() != nullptr) {
      m_pending.insert(m_pending.end(), buffer.GetData(), buffer.GetData() + buffer.GetSize());
    }
    size_t position = 0;
    size_t const size = m_pending.size();
    while (size - position >= TsPacket::SIZE) {
      uint8_t const* p = m_pending.data() + position;
      // A payload byte can equal the sync byte, so the byte one packet further on must match too.
      // If that one has not arrived yet, the first alone decides, and the packet is not held back.
      bool const synced = p[0] == TsPacket::SYNC_BYTE &&
                          (size - position < 2 * TsPacket::SIZE || p[TsPacket::SIZE] == TsPacket::SYNC_BYTE);
      if (!synced) {
        ++position;
        ++m_skipped;
        continue;
      }
      packets.emplace_back(p);
      position += TsPacket::SIZE;
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(position));
  }
  // Subscribers run without the lock, so that they may call back.
  for (TsPacket const& packet : packets) {
    m_subscribers.Invoke(packet);
  }
}

} // namespace Oru
