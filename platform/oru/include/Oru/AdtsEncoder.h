#pragma once

#include "Oru/AudioEncoder.h"

namespace Oru {

// Encodes sounds to AAC in ADTS framing.
class AdtsEncoder : public AudioEncoder {
public:
  static constexpr char const* INTERFACE_NAME = "AdtsEncoder";
  ~AdtsEncoder() override = default;
};

} // namespace Oru
