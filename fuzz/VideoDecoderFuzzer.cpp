// Fuzz target of the video decoder components: the input is an elementary
// stream (H.264 or HEVC in Annex B, MPEG-2 video), cut into access units by
// FFmpeg's parser and put into a new decoder, which is drained and destroyed.
// Every picture delivered is read whole. The input's size picks one or two
// decoding threads, so both the single-threaded and the frame-threaded paths
// are covered.
//
// Built once per decoder with ORU_FUZZ_DECODER naming the component.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "FuzzSupport.h"
#include "Oru/VideoAccessUnit.h"
#include "Tz/CFunctor.h"
#include "video/FfmpegAvcDecoder.h"
#include "video/FfmpegHevcDecoder.h"
#include "video/FfmpegMpeg2VideoDecoder.h"

namespace {

#if ORU_FUZZ_DECODER == 0
using Decoder = FfmpegMpeg2VideoDecoder;
constexpr AVCodecID PARSER = AV_CODEC_ID_MPEG2VIDEO;
constexpr Oru::VideoCodecInfo_t::Codec_e CODEC = Oru::VideoCodecInfo_t::CODEC_MPEG2;
#elif ORU_FUZZ_DECODER == 1
using Decoder = FfmpegAvcDecoder;
constexpr AVCodecID PARSER = AV_CODEC_ID_H264;
constexpr Oru::VideoCodecInfo_t::Codec_e CODEC = Oru::VideoCodecInfo_t::CODEC_AVC;
#elif ORU_FUZZ_DECODER == 2
using Decoder = FfmpegHevcDecoder;
constexpr AVCodecID PARSER = AV_CODEC_ID_HEVC;
constexpr Oru::VideoCodecInfo_t::Codec_e CODEC = Oru::VideoCodecInfo_t::CODEC_HEVC;
#else
#error "ORU_FUZZ_DECODER names no video decoder"
#endif

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  Fuzz::Initialise();
  std::vector<Fuzz::Bytes> const units = Fuzz::SplitWithParser(PARSER, data, size);
  Oru::VideoCodecInfo_t info;
  info.codec = CODEC;
  info.aspectRatioNum = 1;
  info.aspectRatioDen = 1;
  info.picture.scanType = Oru::PictureInfo_t::SCAN_TYPE_PROGRESSIVE;
  info.picture.frameRateNum = 25;
  info.picture.frameRateDen = 1;
  unsigned volatile sink = 0;
  {
    auto decoder = std::make_unique<Decoder>();
    Oru::VideoDecoder::Config_t config;
    config.threadCount = 1 + static_cast<int64_t>(size % 2);
    decoder->Configure(config);
    auto const functor = Tz::CFunctor<void(Oru::Picture const&)>::FromCallable(
        [&](Oru::Picture const& picture) { sink = sink + Fuzz::TouchPicture(picture); });
    decoder->Subscribe(functor);
    for (size_t i = 0; i < units.size(); ++i) {
      Oru::Pcr const pts(static_cast<int64_t>(i) * 3600, 0);
      decoder->PutAu(Oru::VideoAccessUnit(Oru::AccessUnit(Fuzz::Slice(units[i]), pts, pts), info));
    }
    decoder->Drain();
    decoder->Unsubscribe(functor);
  }
  Fuzz::CheckLogBound(units.size(), 2, 4);
  return 0;
}
