#pragma once

#include "Oru/PictureProcessor.h"

namespace Oru {

// Turns interlaced pictures into progressive pictures at the field rate;
// progressive pictures pass unchanged.
class PictureDeinterlacer : public PictureProcessor {
public:
  static constexpr char const* INTERFACE_NAME = "PictureDeinterlacer";
  ~PictureDeinterlacer() override = default;
};

} // namespace Oru
