/*
 * Turns an access unit into a timed caption canvas: Decode has the renderer plugin draw a bitmap,
 * and ConvertBitmapToVideo copies it into a blank frame and stamps the times. Without a plugin the
 * object still works, but each Decode returns false and SetSubtitleInfo does nothing.
 */
#include "picture/FfmpegCaptionDecoder.h"

#include <cstdio>
#include <cstring>

#include "Oru/Plugin.h"
#include "Tz/MyPrintf.h"

FfmpegCaptionDecoder::FfmpegCaptionDecoder() {
  Oru::Plugin::Instance().Initialize(PLUGIN_NAME);
  Oru::IPluginRegistrar<Oru::CaptionDecoder>* registrar =
      Oru::PluginFactory<Oru::CaptionDecoder>::Instance().Find(PLUGIN_NAME);
  if (registrar != nullptr) {
    // The unique_ptr takes ownership of the plugin and deletes it together with this decoder.
    m_plugin.reset(registrar->GetPlugin());
  } else {
    std::printf("No plugin found for %s\n", PLUGIN_NAME);
    std::fflush(stdout);
  }
}

FfmpegCaptionDecoder::~FfmpegCaptionDecoder() = default;

bool FfmpegCaptionDecoder::Decode(Oru::AccessUnit const& au, SubVideo& out) {
  if (!m_plugin) {
    return false;
  }
  Oru::GenerateBitmap::BitmapInfo_t bitmap;
  if (!m_plugin->Decode(au, bitmap)) {
    return false;
  }
  return ConvertBitmapToVideo(au, bitmap, out);
}

void FfmpegCaptionDecoder::SetSubtitleInfo(Oru::SubtitleOverlayInfo_t const& info) {
  if (m_plugin) {
    m_plugin->SetSubtitleInfo(info);
  }
}

bool FfmpegCaptionDecoder::ConvertBitmapToVideo(Oru::AccessUnit const& au,
                                                Oru::GenerateBitmap::BitmapInfo_t const& bitmap, SubVideo& out) {
  Sub2VideoParams_t const canvas{bitmap.width, bitmap.height};
  if (!SubVideo::Sub2VideoGetBlankFrame(canvas, out)) {
    return false;
  }
  AVFrame* frame = out.GetFrame();
  auto const frameBytes = static_cast<int64_t>(canvas.height) * frame->linesize[0];
  auto const bitmapBytes = static_cast<int64_t>(bitmap.bitmap.GetSize());
  if (bitmapBytes > frameBytes) {
    Tz::MyPrintf("FfmpegCaptionDecoder: The bitmap(%ld) size is larger than the frame(%ld).",
                 static_cast<long>(bitmapBytes), static_cast<long>(frameBytes));
    return false;
  }
  // The page comes row after row without padding; the canvas rows may be padded.
  auto const rowBytes = static_cast<int64_t>(canvas.width) * 4;
  // The loop below reads exactly rowBytes * height bytes, so a shorter bitmap would be read past
  // its end. For 100x2 pixels and a line size of 448, sizes from 800 to 896 bytes pass both
  // checks, and bytes beyond 800 are ignored.
  if (bitmap.bitmap.GetData() == nullptr || bitmapBytes < rowBytes * canvas.height) {
    Tz::MyPrintf("FfmpegCaptionDecoder: The bitmap(%ld) size is smaller than %dx%d pixels.",
                 static_cast<long>(bitmapBytes), canvas.width, canvas.height);
    return false;
  }
  for (int32_t row = 0; row < canvas.height; ++row) {
    std::memcpy(frame->data[0] + static_cast<ptrdiff_t>(row) * frame->linesize[0],
                bitmap.bitmap.GetData() + row * rowBytes, static_cast<size_t>(rowBytes));
  }
  Oru::Pcr const start(static_cast<int64_t>(bitmap.startTime), 0);
  Oru::Pcr const end(static_cast<int64_t>(bitmap.endTime), 0);
  out.SetStartTime(start);
  out.SetEndTime(end);
  Oru::Pcr const pts = au.GetPts();
  // Start and end are offsets from the unit's time: with a PTS base of 900000, a start of 0 and an
  // end of 180000, the page runs from 900000 to 1080000. Without a valid PTS both absolute times
  // stay invalid, yet the canvas is still returned.
  if (pts.IsValid()) {
    out.SetLastPts(pts + start);
    out.SetEndPts(pts + end);
  } else {
    out.SetLastPts(Oru::Pcr());
    out.SetEndPts(Oru::Pcr());
  }
  return true;
}
