#pragma once

#include "Oru/VideoDecoder.h"

namespace Oru {

// Decodes AVC (H.264) access units to pictures.
class AvcDecoder : public VideoDecoder {
public:
  static constexpr char const* INTERFACE_NAME = "AvcDecoder";
  ~AvcDecoder() override = default;
};

} // namespace Oru
