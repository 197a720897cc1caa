#pragma once

#include "Oru/AudioDecoder.h"

namespace Oru {

// Decodes AAC in ADTS framing.
class AdtsDecoder : public AudioDecoder {
public:
  static constexpr char const* INTERFACE_NAME = "AdtsDecoder";
  ~AdtsDecoder() override = default;
};

} // namespace Oru
