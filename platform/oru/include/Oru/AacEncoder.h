#pragma once

#include "Oru/AudioEncoder.h"

namespace Oru {

// Encodes sounds to raw AAC frames, the configuration carried out of band.
class AacEncoder : public AudioEncoder {
public:
  static constexpr char const* INTERFACE_NAME = "AacEncoder";
  ~AacEncoder() override = default;
};

} // namespace Oru
