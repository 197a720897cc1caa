#pragma once

#include "Oru/AudioEncoder.h"

namespace Oru {

// Encodes sounds to AAC in LATM/LOAS framing.
class LoasEncoder : public AudioEncoder {
public:
  static constexpr char const* INTERFACE_NAME = "LoasEncoder";
  ~LoasEncoder() override = default;
};

} // namespace Oru
