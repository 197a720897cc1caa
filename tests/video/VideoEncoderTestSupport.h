#pragma once

// Helpers of the video encoder tests: source pictures made by ffmpeg from a
// lavfi source, a collector of output units, decoding of the units through
// the libavcodec API (elementary streams carry no timestamps, so each packet
// gets its unit's time) and picture quality measures.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixfmt.h>
}

#include "Oru/Pcr.h"
#include "Oru/Picture.h"
#include "Oru/PictureInfo.h"
#include "Oru/VideoAccessUnit.h"
#include "Tz/CFunctor.h"
#include "Tz/MyPrintf.h"
#include "common/FfmpegPtr.h"

namespace EncoderTest {

// What the source pictures look like.
struct Source_t {
  std::string lavfi = "testsrc2"; // lavfi source filter (options after '=' allowed)
  std::string filters;            // filters after the source, e.g. "noise=alls=6:allf=t"
  int width = 320;
  int height = 240;
  AVPixelFormat format = AV_PIX_FMT_YUV420P;
  int rateNum = 25;
  int rateDen = 1;
  Oru::PictureInfo_t::ScanType_e scanType = Oru::PictureInfo_t::SCAN_TYPE_PROGRESSIVE;
  bool topFieldFirst = true;
};

// `count` pictures of the source, with times first, first + step, ... (90 kHz).
std::vector<Oru::Picture> MakePictures(Source_t const& source, int count, int64_t first = 0, int64_t step = -1);

// The description a source picture carries.
std::shared_ptr<Oru::PictureInfo_t> MakeInfo(Source_t const& source);

// Units received from an encoder, kept in order; safe across threads.
class UnitCollector {
public:
  Tz::CFunctor<void(Oru::VideoAccessUnit const&)> Functor();
  size_t Count() const;
  std::vector<Oru::VideoAccessUnit> Units() const;
  uint64_t TotalBytes() const;

private:
  mutable std::mutex m_lock;
  std::vector<Oru::VideoAccessUnit> m_units;
};

struct DecodedFrame_t {
  int64_t pts = AV_NOPTS_VALUE; // 90 kHz
  int width = 0;
  int height = 0;
  AVPixelFormat format = AV_PIX_FMT_NONE;
  bool interlaced = false;
  bool topFieldFirst = false;
  AVRational sampleAspectRatio{0, 1};
  bool hasCaptions = false;
  std::vector<uint8_t> captions; // the A/53 side data exported with the frame
  Ffmpeg::FramePtr frame;
};

// Decodes the units one packet each (packet times from the units), then
// flushes; frames in output order. An MPEG-2 sequence end code goes to the
// decoder as a packet of its own.
std::vector<DecodedFrame_t> DecodeUnits(AVCodecID codec, std::vector<Oru::VideoAccessUnit> const& units);

// PSNR in dB of the visible pixels of one plane (8-bit layouts), 99 for identical planes.
double PlanePsnr(AVFrame const* decoded, Oru::Picture const& source, int plane);
double PlanePsnr(AVFrame const* decoded, AVFrame const* reference, int plane);
// The lines a capture holds, without those FFmpeg logged itself (once its
// log is routed to the plug-in's channel they start with "[<name>]").
std::vector<std::string> OwnLines(Tz::CLogCapture const& capture);

// True for "PutPicture()<line>: <className>:: dropping picture".
bool IsDropLine(std::string const& line, std::string const& className);

// Mean sample value of plane 0 of a frame (8-bit layouts).
double MeanLuma(AVFrame const* frame);

// The pixels of a picture as a frame of its own (copied).
Ffmpeg::FramePtr PictureToFrame(Oru::Picture const& picture);

} // namespace EncoderTest
