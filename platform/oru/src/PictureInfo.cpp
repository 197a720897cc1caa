/*
 * Compares picture descriptions field by field and maps a pixel format to its bits per sample.
 */
#include "Oru/PictureInfo.h"

namespace Oru {

// Ratios are compared as stored, so frame rates of 50/1 and 100/2 count as different. The
// mastering display and light level values take part even when their has-flags are false. A field
// added to the structure must be added here too, or a change in it goes unnoticed.
bool PictureInfo_t::operator==(PictureInfo_t const& other) const {
  return width == other.width && height == other.height && frameRateNum == other.frameRateNum &&
         frameRateDen == other.frameRateDen && aspectRatioNum == other.aspectRatioNum &&
         aspectRatioDen == other.aspectRatioDen && pixelFormat == other.pixelFormat && scanType == other.scanType &&
         topFieldFirst == other.topFieldFirst && repeatFirstField == other.repeatFirstField &&
         hasMasteringDisplay == other.hasMasteringDisplay && primaryGreenX == other.primaryGreenX &&
         primaryGreenY == other.primaryGreenY && primaryBlueX == other.primaryBlueX &&
         primaryBlueY == other.primaryBlueY && primaryRedX == other.primaryRedX && primaryRedY == other.primaryRedY &&
         whitePointX == other.whitePointX && whitePointY == other.whitePointY && minLuminance == other.minLuminance &&
         maxLuminance == other.maxLuminance && hasContentLightLevel == other.hasContentLightLevel &&
         maxCll == other.maxCll && maxFall == other.maxFall && transChars == other.transChars;
}

int GetPictureBitDepth(PictureInfo_t::PixelFormat_e format) {
  switch (format) {
  case PictureInfo_t::PIXEL_FORMAT_YUV420P:
  case PictureInfo_t::PIXEL_FORMAT_YUVJ420P:
  case PictureInfo_t::PIXEL_FORMAT_YUV422P:
  case PictureInfo_t::PIXEL_FORMAT_YUVJ422P:
  case PictureInfo_t::PIXEL_FORMAT_YUV444P:
  case PictureInfo_t::PIXEL_FORMAT_YUVJ444P:
  case PictureInfo_t::PIXEL_FORMAT_NV12:
  case PictureInfo_t::PIXEL_FORMAT_NV16:
  case PictureInfo_t::PIXEL_FORMAT_YUYV422:
  case PictureInfo_t::PIXEL_FORMAT_RGB24:
    return 8;
  case PictureInfo_t::PIXEL_FORMAT_YUV420P10:
  case PictureInfo_t::PIXEL_FORMAT_YUV422P10:
  case PictureInfo_t::PIXEL_FORMAT_P010:
  case PictureInfo_t::PIXEL_FORMAT_NV20:
  case PictureInfo_t::PIXEL_FORMAT_Y210:
    // These are significant bits, not storage: Picture lays out such samples in two bytes each.
    return 10;
  default:
    // 0 marks a format not listed above, so callers must check for it before using the depth in a
    // shift or division.
    return 0;
  }
}

} // namespace Oru
