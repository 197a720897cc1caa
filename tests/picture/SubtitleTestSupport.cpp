/*
 * Builds small inputs with known pixel values and reads single samples back, so that subtitle
 * tests can check results by position. Writers and readers step through rows by the stride of the
 * frame or picture, since a row in memory can be longer than its visible part. Values wider than a
 * byte are moved with memcpy in the machine's byte order, which needs no aligned address.
 */
#include "SubtitleTestSupport.h"

#include <cstring>

namespace SubtitleTest {

uint32_t CanvasPixel(AVFrame const* frame, int x, int y) {
  uint32_t pixel = 0;
  std::memcpy(&pixel, frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0] + 4 * x, 4);
  return pixel;
}

// The caller owns the frame and releases it with av_frame_free().
AVFrame* MakeCanvas(int w, int h, uint32_t pixel) {
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_BGRA;
  frame->width = w;
  frame->height = h;
  // Format, width and height must be set before this call, as the buffer size is worked out from
  // them.
  av_frame_get_buffer(frame, 32);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::memcpy(frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0] + 4 * x, &pixel, 4);
    }
  }
  return frame;
}

Oru::AccessUnit MakeUnit(std::vector<uint8_t> const& bytes, Oru::Pcr const& pts) {
  Tz::CSlice<unsigned char> slice = Tz::CSlice<unsigned char>::Allocate(bytes.size());
  // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) {
    std::memcpy(slice.GetData(), bytes.data(), bytes.size());
  }
  return Oru::AccessUnit(slice, pts, pts);
}

Oru::Picture MakePicture(int w, int h, Oru::PictureInfo_t::PixelFormat_e format, int scanType,
                         std::vector<int> const& values, Oru::Pcr const& pts) {
  auto info = std::make_shared<Oru::PictureInfo_t>();
  info->width = w;
  info->height = h;
  info->pixelFormat.format = format;
  info->scanType = static_cast<Oru::PictureInfo_t::ScanType_e>(scanType);
  info->frameRateNum = 25;
  info->frameRateDen = 1;
  Oru::Picture picture(info, pts, true);
  int const bytes = Oru::GetPictureBitDepth(format) > 8 ? 2 : 1;
  for (unsigned plane = 0; plane < Oru::Picture::MAX_CHANNELS; ++plane) {
    Tz::CSlice<unsigned char> const& channel = picture.GetChannel(static_cast<uint64_t>(plane));
    // A plane without an entry in `values` is left as allocated: two values fill planes 0 and 1
    // and skip the others.
    if (channel.GetData() == nullptr || plane >= values.size()) {
      continue;
    }
    // Fills the whole channel, line padding included. Formats deeper than 8 bits step by two
    // bytes, and the bound keeps the last write inside the channel.
    for (uint64_t at = 0; at + static_cast<uint64_t>(bytes) <= channel.GetSize(); at += static_cast<uint64_t>(bytes)) {
      if (bytes == 1) {
        channel.GetData()[at] = static_cast<uint8_t>(values[plane]);
      } else {
        auto const value = static_cast<uint16_t>(values[plane]);
        std::memcpy(channel.GetData() + at, &value, 2);
      }
    }
  }
  return picture;
}

// `x` counts samples, not pixels: where a plane interleaves two chroma components, pair n sits at
// 2n and 2n + 1. Deep samples come back as the stored 16-bit word, with no shift.
int Sample(Oru::Picture const& picture, int plane, int x, int y) {
  auto const channel = static_cast<uint64_t>(plane);
  unsigned char const* row = picture.GetChannel(channel).GetData() + picture.GetChannelLineSize(channel) * y;
  if (Oru::GetPictureBitDepth(picture.GetInfo()->pixelFormat.format) > 8) {
    uint16_t value = 0;
    std::memcpy(&value, row + 2 * x, 2);
    return value;
  }
  return row[x];
}

} // namespace SubtitleTest
