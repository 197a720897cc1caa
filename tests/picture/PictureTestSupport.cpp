/*
 * Converts between tightly packed raw frames and pictures whose lines may be padded. A test cuts a
 * raw file into frames, turns each into a picture, and after processing reads single lines back
 * without the padding to compare them. Line lengths and plane counts come from FFmpeg's own
 * description of the pixel format, so the packed side follows the rawvideo layout for each format.
 */
#include "picture/PictureTestSupport.h"

#include <cstring>
#include <memory>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "common/FfmpegConvert.h"

namespace PictureTest {

std::string PixelFormatName(Oru::PictureInfo_t::PixelFormat_e format) {
  char const* name = av_get_pix_fmt_name(ConvertToAvFramePixelFormat(format));
  // Building a std::string from a null pointer is undefined, so a format without a name becomes an
  // empty string.
  return name != nullptr ? name : "";
}

namespace {

// Planes after the first are shortened by the vertical chroma shift, rounded up: 49 luma lines in
// 4:2:0 give 25 chroma lines.
int PlaneLines(AVPixelFormat format, int height, int plane) {
  AVPixFmtDescriptor const* desc = av_pix_fmt_desc_get(format);
  return plane == 0 ? height : AV_CEIL_RSHIFT(height, desc->log2_chroma_h);
}

} // namespace

Oru::Picture MakePicture(RawFormat_t const& format, Bytes const& raw, int64_t pts90k,
                         Oru::PictureInfo_t::ScanType_e scan, bool topFieldFirst) {
  auto info = std::make_shared<Oru::PictureInfo_t>();
  info->width = format.width;
  info->height = format.height;
  info->frameRateNum = 25;
  info->frameRateDen = 1;
  info->aspectRatioNum = 1;
  info->aspectRatioDen = 1;
  info->pixelFormat.format = format.format;
  info->scanType = scan;
  info->topFieldFirst = topFieldFirst;
  Oru::Picture picture(info, Oru::Pcr(pts90k, 0), true);
  // With no raw data the planes stay allocated but are not filled here, so a caller must not count
  // on their content.
  if (raw.empty()) {
    return picture;
  }
  AVPixelFormat const av = ConvertToAvFramePixelFormat(format.format);
  size_t at = 0;
  for (int plane = 0; plane < av_pix_fmt_count_planes(av); ++plane) {
    int const lineBytes = av_image_get_linesize(av, format.width, plane);
    int const lines = PlaneLines(av, format.height, plane);
    unsigned char* target = picture.GetChannel(static_cast<uint64_t>(plane)).GetData();
    unsigned long const stride = picture.GetChannelLineSize(static_cast<uint64_t>(plane));
    // `at` runs on through all planes, while the target moves by the stride of its own plane. A 64
    // x 48 yuv420p frame takes 48 lines of 64 bytes, then twice 24 lines of 32, 4608 in all. The
    // size test keeps a short `raw` from being read past its end.
    for (int line = 0; line < lines && at + static_cast<size_t>(lineBytes) <= raw.size(); ++line) {
      std::memcpy(target + static_cast<size_t>(line) * stride, raw.data() + at, static_cast<size_t>(lineBytes));
      at += static_cast<size_t>(lineBytes);
    }
  }
  return picture;
}

std::vector<Bytes> SplitRawFrames(Bytes const& file, RawFormat_t const& format) {
  std::vector<Bytes> frames;
  int const size = av_image_get_buffer_size(ConvertToAvFramePixelFormat(format.format), format.width, format.height, 1);
  // FFmpeg reports a bad format or size as a negative number; going on with it would turn into a
  // huge step once cast to size_t.
  if (size <= 0) {
    return frames;
  }
  // An incomplete frame at the end is dropped: 10000 bytes at 4608 per frame give two frames, and
  // the last 784 bytes are left out.
  for (size_t at = 0; at + static_cast<size_t>(size) <= file.size(); at += static_cast<size_t>(size)) {
    frames.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at),
                        file.begin() + static_cast<std::ptrdiff_t>(at + static_cast<size_t>(size)));
  }
  return frames;
}

// Neither index is checked: `plane` must exist in the format and `line` must lie within the height
// of that plane, which for chroma can be less than the picture height.
Bytes LineBytes(Oru::Picture const& picture, int plane, int line) {
  AVPixelFormat const av = ConvertToAvFramePixelFormat(picture.GetInfo()->pixelFormat.format);
  int const lineBytes = av_image_get_linesize(av, static_cast<int>(picture.GetWidth()), plane);
  unsigned char const* row = picture.GetChannel(static_cast<uint64_t>(plane)).GetData() +
                             static_cast<size_t>(line) * picture.GetChannelLineSize(static_cast<uint64_t>(plane));
  return Bytes(row, row + lineBytes);
}

} // namespace PictureTest
