#pragma once

#include "Oru/AudioDecoder.h"

namespace Oru {

// Decodes AAC in LATM/LOAS framing.
class LoasDecoder : public AudioDecoder {
public:
  static constexpr char const* INTERFACE_NAME = "LoasDecoder";
  ~LoasDecoder() override = default;
};

} // namespace Oru
