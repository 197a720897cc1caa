#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "Oru/TsPacket.h"
#include "Tz/CDelegate.h"
#include "Tz/CSlice.h"

namespace Oru {

// Cuts byte buffers into transport-stream packets. Buffers may split packets
// anywhere; bytes before a sync byte (two sync bytes 188 apart when the data
// reaches that far) are skipped, so the stream realigns after damage.
class TsExtractor {
public:
  using PacketFunctor_t = Tz::CFunctor<void(TsPacket const&)>;

  TsExtractor() = default;
  TsExtractor(TsExtractor const&) = delete;
  TsExtractor& operator=(TsExtractor const&) = delete;

  uint64_t Subscribe(PacketFunctor_t const& functor);
  uint64_t Unsubscribe(PacketFunctor_t const& functor);
  // Emits every whole packet the buffer completes; `flags` is unused (0).
  void PutBuffer(Tz::CSlice<unsigned char> const& buffer, uint32_t flags);
  // Forgets a partial packet held from the last buffer.
  void Reset();
  // Bytes skipped to find a sync byte since construction.
  uint64_t GetSkippedBytes() const;

private:
  mutable std::mutex m_lock;
  std::vector<uint8_t> m_pending;
  uint64_t m_skipped = 0;
  Tz::CDelegate<void(TsPacket const&)> m_subscribers;
};

} // namespace Oru
