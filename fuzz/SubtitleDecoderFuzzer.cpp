// Fuzz target of the subtitle decoders: the input is one PES data field of a
// DVB subtitle stream or of a teletext stream (page 888 selected), decoded
// twice by a new decoder, a second later the second time. Every canvas the
// decoder paints is read whole.
//
// Built once per decoder with ORU_FUZZ_SUBTITLE naming the codec.

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "FuzzSupport.h"
#include "Oru/AccessUnit.h"
#include "Oru/SubtitleOverlayInfo.h"
#include "picture/FfmpegSubtitleDecoder.h"
#include "picture/SubVideo.h"

namespace {

#if ORU_FUZZ_SUBTITLE == 1
constexpr AVCodecID CODEC = AV_CODEC_ID_DVB_TELETEXT;
constexpr Oru::SubtitleOverlayInfo_t::SubtitleType_e TYPE = Oru::SubtitleOverlayInfo_t::SUBTITLE_TYPE_TELETEXT;
#elif ORU_FUZZ_SUBTITLE == 2
constexpr AVCodecID CODEC = AV_CODEC_ID_DVB_SUBTITLE;
constexpr Oru::SubtitleOverlayInfo_t::SubtitleType_e TYPE = Oru::SubtitleOverlayInfo_t::SUBTITLE_TYPE_DVB;
#else
#error "ORU_FUZZ_SUBTITLE names no subtitle decoder"
#endif

unsigned TouchCanvas(SubVideo const& video) {
  AVFrame const* frame = video.GetFrame();
  if (frame == nullptr || frame->data[0] == nullptr) {
    return 0;
  }
  if (frame->width <= 0 || frame->height <= 0 || frame->linesize[0] < frame->width * 4) {
    Fuzz::Fail("a canvas with an impossible size or line size");
  }
  unsigned sum = 0;
  for (int y = 0; y < frame->height; ++y) {
    uint8_t const* line = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
    for (int x = 0; x < frame->width * 4; ++x) {
      sum += line[x];
    }
  }
  return sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  Fuzz::Initialise();
  unsigned volatile sink = 0;
  {
    FfmpegSubtitleDecoder decoder(CODEC);
    Oru::SubtitleOverlayInfo_t info;
    info.subtitleType = TYPE;
    info.teletextPage = 888;
    decoder.SetSubtitleInfo(info);
    Tz::CSlice<unsigned char> const bytes = Fuzz::Slice(data, size);
    for (int64_t second = 1; second <= 2; ++second) {
      Oru::Pcr const pts(second * 90000, 0);
      SubVideo video;
      if (decoder.Decode(Oru::AccessUnit(bytes, pts, pts), video)) {
        sink = sink + TouchCanvas(video);
      }
    }
  }
  Fuzz::CheckLogBound(2, 3, 4);
  return 0;
}
