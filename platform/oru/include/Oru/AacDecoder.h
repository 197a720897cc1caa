#pragma once

#include "Oru/AudioDecoder.h"

namespace Oru {

// Decodes raw AAC whose configuration travels beside the stream (in each unit's codec description).
class AacDecoder : public AudioDecoder {
public:
  static constexpr char const* INTERFACE_NAME = "AacDecoder";
  ~AacDecoder() override = default;
};

} // namespace Oru
