#pragma once

#include "Oru/AudioEncoder.h"

namespace Oru {

// Encodes sounds to raw AAC frames of the Main profile.
class AacMainEncoder : public AudioEncoder {
public:
  static constexpr char const* INTERFACE_NAME = "AacMainEncoder";
  ~AacMainEncoder() override = default;
};

} // namespace Oru
