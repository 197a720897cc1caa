#pragma once

#include "Oru/VideoDecoder.h"

namespace Oru {

// Decodes HEVC (H.265) access units to pictures.
class HevcDecoder : public VideoDecoder {
public:
  static constexpr char const* INTERFACE_NAME = "HevcDecoder";
  ~HevcDecoder() override = default;
};

} // namespace Oru
