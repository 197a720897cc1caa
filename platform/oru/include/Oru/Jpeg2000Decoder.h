#pragma once

#include "Oru/VideoDecoder.h"

namespace Oru {

// Decodes JPEG 2000 video access units to pictures.
class Jpeg2000Decoder : public VideoDecoder {
public:
  static constexpr char const* INTERFACE_NAME = "Jpeg2000Decoder";
  ~Jpeg2000Decoder() override = default;
};

} // namespace Oru
