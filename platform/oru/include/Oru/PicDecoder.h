#pragma once

#include <cstdint>

#include "Tz/CFunctor.h"

namespace Oru {

class Picture;
class VideoAccessUnit;

// Decodes still images, one per access unit, to pictures.
class PicDecoder {
public:
  static constexpr char const* INTERFACE_NAME = "PicDecoder";

  enum ImageType_e : int32_t { IMAGE_PNG = 0, IMAGE_JPEG = 1, IMAGE_BMP = 2, IMAGE_GIF = 3 };

  struct Config_t {
    int32_t imageType = IMAGE_PNG;
  };

  using PictureFunctor_t = Tz::CFunctor<void(Picture const&)>;

  PicDecoder() = default;
  PicDecoder(PicDecoder const&) = delete;
  PicDecoder& operator=(PicDecoder const&) = delete;
  virtual ~PicDecoder() = default;

  virtual void Configure(Config_t const& config) = 0;
  virtual void PutAu(VideoAccessUnit const& unit) = 0;
  // Both return the number of subscribers left.
  virtual uint64_t Subscribe(PictureFunctor_t const& functor) = 0;
  virtual uint64_t Unsubscribe(PictureFunctor_t const& functor) = 0;
};

} // namespace Oru
