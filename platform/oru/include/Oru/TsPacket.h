#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace Oru {

// One 188-byte MPEG transport-stream packet, held by value.
class TsPacket {
public:
  static constexpr size_t SIZE = 188;
  static constexpr uint8_t SYNC_BYTE = 0x47;
  static constexpr uint16_t NULL_PID = 0x1fff;

  TsPacket() = default;
  // Copies SIZE bytes from `data`.
  explicit TsPacket(uint8_t const* data);

  uint8_t const* GetData() const { return m_data.data(); }
  uint8_t* GetData() { return m_data.data(); }
  bool IsValid() const { return m_data[0] == SYNC_BYTE; }
  uint16_t GetPid() const { return static_cast<uint16_t>(((m_data[1] & 0x1f) << 8) | m_data[2]); }
  // True when the adaptation field carries a PCR; `pcr` then receives it in
  // 27 MHz ticks.
  bool GetPcr(int64_t& pcr) const;
  bool operator==(TsPacket const& other) const { return m_data == other.m_data; }

private:
  std::array<uint8_t, SIZE> m_data{};
};

} // namespace Oru
