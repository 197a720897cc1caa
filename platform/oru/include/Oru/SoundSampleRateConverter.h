#pragma once

#include "Oru/SoundProcessor.h"

namespace Oru {

// Converts sounds to the sample rate set with ConfigureOutput.
class SoundSampleRateConverter : public SoundProcessor {
public:
  static constexpr char const* INTERFACE_NAME = "SoundSampleRateConverter";
  ~SoundSampleRateConverter() override = default;

  // Samples per second of the sounds delivered from now on.
  virtual void ConfigureOutput(unsigned int rate) = 0;
};

} // namespace Oru
