#pragma once

#include "Oru/VideoEncoder.h"

namespace Oru {

// Encodes pictures to AVC (H.264) access units.
class AvcEncoder : public VideoEncoder {
public:
  static constexpr char const* INTERFACE_NAME = "AvcEncoder";
  ~AvcEncoder() override = default;
};

} // namespace Oru
