#pragma once

#include <cstdint>
#include <vector>

#include "Oru/Pcr.h"

namespace Oru {

// Closed-caption bytes (cc_data triplets) of one picture with its time.
struct CcPacket_t {
  Pcr pts;
  std::vector<uint8_t> data;
};

} // namespace Oru
