#pragma once

// Helpers of the picture-processor tests: pictures made from raw frames that
// the project's ffmpeg writes, and reading their pixels back.

#include <cstdint>
#include <string>
#include <vector>

#include "Oru/Picture.h"
#include "Oru/PictureInfo.h"

namespace PictureTest {

using Bytes = std::vector<uint8_t>;

struct RawFormat_t {
  int width = 0;
  int height = 0;
  Oru::PictureInfo_t::PixelFormat_e format = Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P;
};

// The FFmpeg name of a picture pixel layout ("yuv420p", "p010le", ...).
std::string PixelFormatName(Oru::PictureInfo_t::PixelFormat_e format);

// A picture of the given layout with allocated planes, filled from `raw`
// (the packed planes, as ffmpeg's rawvideo writes them) when it is not empty.
Oru::Picture MakePicture(RawFormat_t const& format, Bytes const& raw, int64_t pts90k,
                         Oru::PictureInfo_t::ScanType_e scan = Oru::PictureInfo_t::SCAN_TYPE_PROGRESSIVE,
                         bool topFieldFirst = true);

// Splits a rawvideo file into frames of the layout.
std::vector<Bytes> SplitRawFrames(Bytes const& file, RawFormat_t const& format);

// Bytes of one visible line of a plane.
Bytes LineBytes(Oru::Picture const& picture, int plane, int line);

} // namespace PictureTest
