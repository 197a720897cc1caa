#pragma once

#include <cstdint>
#include <vector>

#include "Oru/HlsInputConfig.h"
#include "Oru/TsInput.h"

namespace Oru {

// Plays an HLS stream and emits its transport stream as 188-byte packets in
// real time.
class HlsTsInput : public TsInput {
public:
  static constexpr char const* INTERFACE_NAME = "HlsTsInput";

  virtual bool Configure(HlsInputConfig_t const& config) = 0;
  virtual HlsStatus_t GetStatus(bool detailed) = 0;
  virtual std::vector<HlsInputProfile_t> GetProfileList() = 0;
  // True: the output follows the measured input bitrate; false: the HLS output rate.
  virtual void SetControlOutputRate(bool control) = 0;
  virtual void SetHlsOutputRate(uint32_t bitsPerSecond) = 0;
  // True: packets are timed from their PCRs; false: spaced by the rate alone.
  virtual void SetHlsCalculator(bool hls) = 0;
  virtual void SetHlsQueueSize(unsigned long packets) = 0;
  virtual void SetReadTimeOutSeconds(unsigned long seconds) = 0;
  virtual unsigned long GetReadTimeOutSeconds() const = 0;
};

} // namespace Oru
