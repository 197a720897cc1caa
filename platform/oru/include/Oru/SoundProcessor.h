#pragma once

#include <cstdint>

#include "Tz/CFunctor.h"

namespace Oru {

class Sound;

// A stage that takes sounds and hands processed sounds to its subscribers.
class SoundProcessor {
public:
  static constexpr char const* INTERFACE_NAME = "SoundProcessor";

  using SoundFunctor_t = Tz::CFunctor<void(Sound const&)>;

  SoundProcessor() = default;
  SoundProcessor(SoundProcessor const&) = delete;
  SoundProcessor& operator=(SoundProcessor const&) = delete;
  virtual ~SoundProcessor() = default;

  virtual void PutSound(Sound const& sound) = 0;
  // Returns once every sound put before has been processed and delivered.
  virtual void Drain() = 0;
  // Each returns the number of subscribers after the change.
  virtual uint64_t Subscribe(SoundFunctor_t const& functor) = 0;
  virtual uint64_t Unsubscribe(SoundFunctor_t const& functor) = 0;
};

} // namespace Oru
