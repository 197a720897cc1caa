#pragma once

#include "Oru/AudioDecoder.h"

namespace Oru {

// Decodes MPEG-1/2 audio.
class Mpeg2AudioDecoder : public AudioDecoder {
public:
  static constexpr char const* INTERFACE_NAME = "Mpeg2AudioDecoder";
  ~Mpeg2AudioDecoder() override = default;
};

} // namespace Oru
