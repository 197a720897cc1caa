// Fuzz target of the JPEG 2000 decoder: the input is one video access unit as
// a transport stream carries it (an "elsm" header or the 16-byte vendor
// header, then one or two code streams). It is put three times, described as
// a progressive frame, a progressive segmented frame and an interlaced frame,
// so every header path splits it; the decoder is then drained and destroyed.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "FuzzSupport.h"
#include "Oru/VideoAccessUnit.h"
#include "Tz/CFunctor.h"
#include "video/FfmpegJpeg2000Decoder.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  Fuzz::Initialise();
  static constexpr Oru::PictureInfo_t::ScanType_e SCANS[] = {Oru::PictureInfo_t::SCAN_TYPE_PROGRESSIVE,
                                                             Oru::PictureInfo_t::SCAN_TYPE_PSF,
                                                             Oru::PictureInfo_t::SCAN_TYPE_INTERLACED};
  unsigned volatile sink = 0;
  {
    auto decoder = std::make_unique<FfmpegJpeg2000Decoder>();
    Oru::VideoDecoder::Config_t config;
    config.threadCount = 1;
    decoder->Configure(config);
    auto const functor = Tz::CFunctor<void(Oru::Picture const&)>::FromCallable(
        [&](Oru::Picture const& picture) { sink = sink + Fuzz::TouchPicture(picture); });
    decoder->Subscribe(functor);
    Tz::CSlice<unsigned char> const bytes = Fuzz::Slice(data, size);
    int64_t frame = 0;
    for (auto const scan : SCANS) {
      Oru::VideoCodecInfo_t info;
      info.codec = Oru::VideoCodecInfo_t::CODEC_OTHER;
      info.aspectRatioNum = 1;
      info.aspectRatioDen = 1;
      info.picture.scanType = scan;
      info.picture.frameRateNum = 25;
      info.picture.frameRateDen = 1;
      info.picture.transChars = static_cast<Oru::PictureInfo_t::TransChars_e>(size % 20);
      Oru::Pcr const pts(frame++ * 3600, 0);
      decoder->PutAu(Oru::VideoAccessUnit(Oru::AccessUnit(bytes, pts, pts), info));
    }
    decoder->Drain();
    decoder->Unsubscribe(functor);
  }
  Fuzz::CheckLogBound(3, 3, 4);
  return 0;
}
