// Fuzz target of the still-picture decoder: the input is one image file. Its
// first bytes pick the configured image type as a host would from the file
// (PNG, JPEG, BMP, GIF signatures; anything else by its first byte, unknown
// types included). The unit is decoded on this thread; the pictures reach the
// subscriber on the proxy's thread and are read whole before destruction.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>

#include "FuzzSupport.h"
#include "Oru/VideoAccessUnit.h"
#include "Tz/CFunctor.h"
#include "video/FfmpegPicDecoder.h"

namespace {

int32_t ImageType(uint8_t const* data, size_t size) {
  auto const starts = [&](char const* magic, size_t length) {
    return size >= length && std::memcmp(data, magic, length) == 0;
  };
  if (starts("\x89PNG", 4)) {
    return Oru::PicDecoder::IMAGE_PNG;
  }
  if (starts("\xFF\xD8", 2)) {
    return Oru::PicDecoder::IMAGE_JPEG;
  }
  if (starts("BM", 2)) {
    return Oru::PicDecoder::IMAGE_BMP;
  }
  if (starts("GIF", 3)) {
    return Oru::PicDecoder::IMAGE_GIF;
  }
  return size > 0 ? data[0] % 5 : 4; // 4: no decoder
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  Fuzz::Initialise();
  unsigned volatile sink = 0;
  {
    auto decoder = std::make_unique<FfmpegPicDecoder>();
    Oru::PicDecoder::Config_t config;
    config.imageType = ImageType(data, size);
    decoder->Configure(config);
    auto const functor = Tz::CFunctor<void(Oru::Picture const&)>::FromCallable(
        [&](Oru::Picture const& picture) { sink = sink + Fuzz::TouchPicture(picture); });
    decoder->Subscribe(functor);
    Oru::VideoAccessUnit const unit(Oru::AccessUnit(Fuzz::Slice(data, size), Oru::Pcr(0, 0), Oru::Pcr()),
                                    Oru::VideoCodecInfo_t{});
    decoder->PutAu(unit);
    decoder->PutAu(unit); // a second unit reuses (or renews) the context
    // Destroyed while the proxy may still deliver: the subscriber outlives it.
  }
  Fuzz::CheckLogBound(2, 3, 4);
  return 0;
}
