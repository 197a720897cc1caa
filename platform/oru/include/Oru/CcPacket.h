#pragma once

#include <cstdint>

#include "Oru/Pcr.h"
#include "Tz/CSlice.h"

namespace Oru {

// One closed-caption packet as the host receives it beside the pictures: its
// presentation time and the cc_data bytes (two header bytes, the flags with
// the triplet count and a reserved byte, then the caption triplets of three
// bytes each). Copies share the bytes.
struct CcPacket_t {
  static constexpr uint64_t HEADER_SIZE = 2;
  static constexpr uint64_t TRIPLET_SIZE = 3;

  Pcr pts;
  Tz::CSlice<unsigned char> data;

  // A copy of `packet` that owns its own copy of the bytes.
  static CcPacket_t Clone(CcPacket_t const& packet);
};

} // namespace Oru
