#pragma once

#include <cstdint>

#include "Tz/CFunctor.h"

namespace Oru {

class Picture;

// A stage that takes pictures and hands processed pictures to its subscribers.
class PictureProcessor {
public:
  static constexpr char const* INTERFACE_NAME = "PictureProcessor";

  using PictureFunctor_t = Tz::CFunctor<void(Picture const&)>;

  PictureProcessor() = default;
  PictureProcessor(PictureProcessor const&) = delete;
  PictureProcessor& operator=(PictureProcessor const&) = delete;
  virtual ~PictureProcessor() = default;

  virtual void PutPicture(Picture const& picture) = 0;
  // Returns once every picture put before has been processed and delivered.
  virtual bool Drain() = 0;
  // Each returns the number of subscribers after the change.
  virtual uint64_t Subscribe(PictureFunctor_t const& functor) = 0;
  virtual uint64_t Unsubscribe(PictureFunctor_t const& functor) = 0;
};

} // namespace Oru
