#pragma once

// Helpers of the subtitle tests: canvases, pictures and access units.

#include <cstdint>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "Oru/AccessUnit.h"
#include "Oru/Picture.h"
#include "Oru/PictureInfo.h"

namespace SubtitleTest {

// The BGRA pixel (0xAARRGGBB) at (x, y) of a canvas frame.
uint32_t CanvasPixel(AVFrame const* frame, int x, int y);
// A BGRA canvas of w x h filled with `pixel`.
AVFrame* MakeCanvas(int w, int h, uint32_t pixel);
// An access unit owning a copy of `bytes`.
Oru::AccessUnit MakeUnit(std::vector<uint8_t> const& bytes, Oru::Pcr const& pts);
// A picture of its own memory, every sample of plane p set to values[p].
Oru::Picture MakePicture(int w, int h, Oru::PictureInfo_t::PixelFormat_e format, int scanType,
                         std::vector<int> const& values, Oru::Pcr const& pts = Oru::Pcr(0, 0));
// Sample (x, y) of a picture plane (8- or 16-bit samples).
int Sample(Oru::Picture const& picture, int plane, int x, int y);

} // namespace SubtitleTest
