#pragma once

#include <cstdint>
#include <cstring>

#include "Tz/CSlice.h"

namespace Oru {

// One 188-byte transport-stream packet. The packet owns its bytes; copies
// share them.
class TsPacket {
public:
  static constexpr uint64_t SIZE = 188;
  static constexpr uint8_t SYNC_BYTE = 0x47;
  static constexpr uint16_t NULL_PID = 0x1fff;

  TsPacket() = default;
  // Copies SIZE bytes from `bytes`.
  explicit TsPacket(unsigned char const* bytes) : m_data(Tz::CSlice<unsigned char>::Allocate(SIZE)) {
    std::memcpy(m_data.GetData(), bytes, SIZE);
  }

  Tz::CSlice<unsigned char> const& GetData() const { return m_data; }
  bool IsEmpty() const { return m_data.IsEmpty(); }

  // A whole packet that starts with the sync byte.
  bool IsValid() const { return m_data.GetSize() == SIZE && m_data.GetData()[0] == SYNC_BYTE; }
  // The packet identifier; NULL_PID for an empty packet.
  uint16_t GetPid() const {
    return IsEmpty() ? NULL_PID : static_cast<uint16_t>(((m_data.GetData()[1] & 0x1f) << 8) | m_data.GetData()[2]);
  }
  // True when the adaptation field carries a PCR; `pcr` then receives it in
  // 27 MHz ticks.
  bool GetPcr(int64_t& pcr) const;

private:
  Tz::CSlice<unsigned char> m_data;
};

} // namespace Oru
