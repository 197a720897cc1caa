#pragma once

#include "Oru/VideoEncoder.h"

namespace Oru {

// Encodes each picture as one JPEG image.
class JpegEncoder : public VideoEncoder {
public:
  static constexpr char const* INTERFACE_NAME = "JpegEncoder";
  ~JpegEncoder() override = default;
};

} // namespace Oru
