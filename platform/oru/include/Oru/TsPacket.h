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

  TsPacket() = default;
  // Copies SIZE bytes from `bytes`.
  explicit TsPacket(unsigned char const* bytes) : m_data(Tz::CSlice<unsigned char>::Allocate(SIZE)) {
    std::memcpy(m_data.GetData(), bytes, SIZE);
  }

  Tz::CSlice<unsigned char> const& GetData() const { return m_data; }
  bool IsEmpty() const { return m_data.IsEmpty(); }

private:
  Tz::CSlice<unsigned char> m_data;
};

} // namespace Oru
