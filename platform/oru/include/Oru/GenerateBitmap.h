#pragma once

#include <cstdint>

#include "Tz/CSlice.h"

namespace Oru {
namespace GenerateBitmap {

// A rendered caption page: width x height pixels of 32-bit BGRA (0xAARRGGBB
// in native order), row after row without padding, and the display window
// relative to the presentation time of the unit it came from (90 kHz ticks).
struct BitmapInfo_t {
  Tz::CSlice<unsigned char> bitmap;
  int32_t width = 0;
  int32_t height = 0;
  int64_t pageNumber = 0; // caption service the page belongs to (1 for CC1)
  uint64_t startTime = 0;
  uint64_t endTime = 0;
};

} // namespace GenerateBitmap
} // namespace Oru
