#pragma once

#include <cstdint>

namespace Oru {

// Description of a picture: size, rate, aspect ratio, pixel layout, scan type
// and the HDR metadata of the mastering display and of the content.
struct PictureInfo_t {
  // Pixel layouts of the framework's pictures.
  enum PixelFormat_e : int32_t {
    PIXEL_FORMAT_NONE = -1,
    PIXEL_FORMAT_YUV420P = 0,   // planar 4:2:0, 8-bit
    PIXEL_FORMAT_YUVJ420P = 1,  // planar 4:2:0, 8-bit, full range
    PIXEL_FORMAT_YUV420P10 = 2, // planar 4:2:0, 10-bit in 16-bit little-endian samples
    PIXEL_FORMAT_YUV422P = 3,   // planar 4:2:2, 8-bit
    PIXEL_FORMAT_YUVJ422P = 4,  // planar 4:2:2, 8-bit, full range
    PIXEL_FORMAT_YUV422P10 = 5, // planar 4:2:2, 10-bit
    PIXEL_FORMAT_YUV444P = 6,   // planar 4:4:4, 8-bit
    PIXEL_FORMAT_YUVJ444P = 7,  // planar 4:4:4, 8-bit, full range
    PIXEL_FORMAT_NV12 = 8,      // luma plane and interleaved chroma plane, 4:2:0, 8-bit
    PIXEL_FORMAT_P010 = 9,      // luma plane and interleaved chroma plane, 4:2:0, 10-bit
    PIXEL_FORMAT_NV16 = 10,     // luma plane and interleaved chroma plane, 4:2:2, 8-bit
    PIXEL_FORMAT_NV20 = 11,     // luma plane and interleaved chroma plane, 4:2:2, 10-bit
    PIXEL_FORMAT_YUYV422 = 12,  // packed 4:2:2, 8-bit, Y0 Cb Y1 Cr
    PIXEL_FORMAT_Y210 = 13,     // packed 4:2:2, 10-bit
    PIXEL_FORMAT_RGB24 = 14,    // packed RGB, 8-bit
  };

  // A pixel layout and a flag that this system always leaves false.
  struct PixelFormat_t {
    PixelFormat_e format = PIXEL_FORMAT_NONE;
    bool flag = false;

    bool operator==(PixelFormat_t const& other) const { return format == other.format && flag == other.flag; }
    bool operator!=(PixelFormat_t const& other) const { return !(*this == other); }
  };

  enum ScanType_e : int32_t {
    SCAN_TYPE_UNKNOWN = 0,
    SCAN_TYPE_PROGRESSIVE = 1,
    SCAN_TYPE_PSF = 2, // progressive segmented frame
    SCAN_TYPE_INTERLACED = 3,
  };

  // Transfer characteristics.
  enum TransChars_e : int32_t {
    TRANS_CHARS_UNSPECIFIED = 0,
    TRANS_CHARS_BT709 = 1,
    TRANS_CHARS_GAMMA22 = 2,
    TRANS_CHARS_GAMMA28 = 3,
    TRANS_CHARS_SMPTE170M = 4,
    TRANS_CHARS_SMPTE240M = 5,
    TRANS_CHARS_LINEAR = 6,
    TRANS_CHARS_LOG = 7,
    TRANS_CHARS_LOG_SQRT = 8,
    TRANS_CHARS_IEC61966_2_4 = 9,
    TRANS_CHARS_BT1361_ECG = 10,
    TRANS_CHARS_IEC61966_2_1 = 11,
    TRANS_CHARS_BT2020_10 = 12,
    TRANS_CHARS_BT2020_12 = 13,
    TRANS_CHARS_SMPTE2084 = 14,
    TRANS_CHARS_SMPTE428 = 15,
    TRANS_CHARS_ARIB_STD_B67 = 16,
  };

  PictureInfo_t() = default;
  PictureInfo_t(PictureInfo_t const&) = default;
  PictureInfo_t& operator=(PictureInfo_t const&) = default;
  virtual ~PictureInfo_t() = default;

  bool operator==(PictureInfo_t const& other) const;
  bool operator!=(PictureInfo_t const& other) const { return !(*this == other); }

  int64_t width = 0;
  int64_t height = 0;
  int64_t frameRateNum = 0;
  int64_t frameRateDen = 1;
  int64_t aspectRatioNum = 0; // sample aspect ratio
  int64_t aspectRatioDen = 1;
  PixelFormat_t pixelFormat;
  ScanType_e scanType = SCAN_TYPE_UNKNOWN;
  bool topFieldFirst = true;
  bool repeatFirstField = false;

  // Mastering display: CIE 1931 chromaticities, green, blue, red, then the
  // white point; luminance in cd/m2.
  bool hasMasteringDisplay = false;
  float primaryGreenX = 0;
  float primaryGreenY = 0;
  float primaryBlueX = 0;
  float primaryBlueY = 0;
  float primaryRedX = 0;
  float primaryRedY = 0;
  float whitePointX = 0;
  float whitePointY = 0;
  float minLuminance = 0;
  float maxLuminance = 0;

  // Content light level in cd/m2.
  bool hasContentLightLevel = false;
  uint16_t maxCll = 0;
  uint16_t maxFall = 0;

  TransChars_e transChars = TRANS_CHARS_UNSPECIFIED;
};

// Bits per sample of a pixel layout: 8 or 10, 0 for an unknown layout.
int GetPictureBitDepth(PictureInfo_t::PixelFormat_e format);

} // namespace Oru
