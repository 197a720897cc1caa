#pragma once

#include <cstdint>

#include "Oru/PictureInfo.h"
#include "Oru/PictureProcessor.h"

namespace Oru {

// Converts pictures to the size and pixel format set with ConfigureOutput.
class PictureScaler : public PictureProcessor {
public:
  static constexpr char const* INTERFACE_NAME = "PictureScaler";

  enum ScalingMode_e : int32_t {
    SCALING_MODE_STRETCH = 0,   // fill the output size, ignoring the aspect ratio
    SCALING_MODE_LETTERBOX = 1, // keep the aspect ratio, centred on a black field
  };

  // Where the scaled picture sits in the output, in output pixels.
  struct LetterboxConfig {
    int32_t boxWidth = 0;
    int32_t boxHeight = 0;
    int32_t offsetX = 0;
    int32_t offsetY = 0;
  };

  ~PictureScaler() override = default;

  virtual void ConfigureOutput(unsigned long width, unsigned long height, PictureInfo_t::PixelFormat_t const& format,
                               ScalingMode_e mode) = 0;
};

} // namespace Oru
