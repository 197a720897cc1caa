#pragma once

#include "Oru/VideoEncoder.h"

namespace Oru {

// Encodes pictures to MPEG-2 video access units.
class Mpeg2VideoEncoder : public VideoEncoder {
public:
  static constexpr char const* INTERFACE_NAME = "Mpeg2VideoEncoder";
  ~Mpeg2VideoEncoder() override = default;
};

} // namespace Oru
