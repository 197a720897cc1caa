#pragma once

#include "Oru/VideoDecoder.h"

namespace Oru {

// Decodes MPEG-2 video access units to pictures.
class Mpeg2VideoDecoder : public VideoDecoder {
public:
  static constexpr char const* INTERFACE_NAME = "Mpeg2VideoDecoder";
  ~Mpeg2VideoDecoder() override = default;
};

} // namespace Oru
