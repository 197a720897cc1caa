#pragma once

#include <cstdint>
#include <vector>

#include "Oru/AccessUnit.h"
#include "Oru/HlsInputConfig.h"
#include "Oru/MediaContainer.h"
#include "Tz/CFunctor.h"

namespace Oru {

// A container playing an HLS stream: a master playlist whose variants are
// profiles, or a media playlist opened directly. Besides fragments it hands
// out access units of every selected stream, tagged with program and stream
// number.
class HlsContainer : public MediaContainer {
public:
  static constexpr char const* INTERFACE_NAME = "HlsContainer";

  using AuFunctor_t = Tz::CFunctor<void(unsigned int, unsigned int, AccessUnit const&)>;

  virtual bool SubscribeAu(AuFunctor_t const& functor) = 0;
  virtual bool UnsubscribeAu(AuFunctor_t const& functor) = 0;
  virtual bool Configure(HlsInputConfig_t const& config) = 0;
  virtual HlsStatus_t GetStatus() const = 0;
  // Bits per second received since the stream was opened.
  virtual uint32_t GetBitrate() const = 0;
  virtual std::vector<HlsInputProfile_t> GetProfileList() const = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

} // namespace Oru
