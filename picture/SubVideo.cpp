/*
 * Builds one BGRA canvas from the palette-indexed rectangles of a libavcodec subtitle and keeps it
 * with its display times. Conversion gets a cleared canvas, paints the rectangles in order and
 * derives the times last; a rectangle that is refused is skipped without failing the subtitle.
 * Each object has its own AVFrame over a reference-counted pixel buffer, so restamping one copy
 * does not alter the time of another.
 */
#include "picture/SubVideo.h"

#include <cstring>

#include "Tz/MyPrintf.h"
#include "common/FfmpegConvert.h"

namespace {

constexpr AVRational MICROSECONDS = {1, 1000000};

// Paints one bitmap rectangle; false (logged) when it does not fit the canvas.
void Sub2VideoCopyRect(AVFrame* canvas, AVSubtitleRect const* rect) {
  if (rect->type != SUBTITLE_BITMAP) {
    Tz::MyPrintf("%s()-%d: non-bitmap subtitle", "Sub2VideoCopyRect", __LINE__);
    return;
  }
  // 64-bit sums: x + w cannot wrap whatever the decoder put in.
  int64_t const right = static_cast<int64_t>(rect->x) + rect->w;
  int64_t const bottom = static_cast<int64_t>(rect->y) + rect->h;
  // Touching the edge is allowed: x 700 with w 20 fits a canvas 720 wide, w 21 does not.
  if (right > canvas->width || bottom > canvas->height || rect->x < 0 || rect->y < 0) {
    Tz::MyPrintf("%s()-%d: rectangle (%d %d %d %d) overflowing %d %d", "Sub2VideoCopyRect", __LINE__, rect->x, rect->y,
                 rect->w, rect->h, canvas->width, canvas->height);
    return;
  }
  if (rect->w <= 0 || rect->h <= 0 || rect->data[0] == nullptr || rect->data[1] == nullptr) {
    return;
  }
  auto const* palette = reinterpret_cast<uint32_t const*>(rect->data[1]);
  // A count outside 1 to 256 is read as 256, the full range of an 8-bit index.
  int const colours = rect->nb_colors > 0 && rect->nb_colors <= 256 ? rect->nb_colors : 256;
  for (int row = 0; row < rect->h; ++row) {
    uint8_t const* source = rect->data[0] + static_cast<ptrdiff_t>(row) * rect->linesize[0];
    // linesize counts bytes and may include padding, so the row is found in bytes before x is
    // added in pixels.
    auto* target =
        reinterpret_cast<uint32_t*>(canvas->data[0] + static_cast<ptrdiff_t>(rect->y + row) * canvas->linesize[0]) +
        rect->x;
    for (int column = 0; column < rect->w; ++column) {
      uint8_t const index = source[column];
      // Pixels are replaced, not blended, so a later rectangle wins where two overlap. With 16
      // colours, index 20 becomes transparent instead of reading past the palette.
      target[column] = index < colours ? palette[index] : 0;
    }
  }
}

} // namespace

SubVideo::SubVideo() : m_frame(av_frame_alloc()) {}

SubVideo::SubVideo(AVFrame* frame) : m_frame(frame) {}

SubVideo::SubVideo(SubVideo const& other)
    : m_startTime(other.m_startTime), m_endTime(other.m_endTime), m_lastPts(other.m_lastPts), m_endPts(other.m_endPts) {
  if (other.m_frame != nullptr) {
    m_frame = av_frame_alloc();
    // A frame without a buffer has nothing to reference; the copy then keeps its new, empty frame.
    if (m_frame != nullptr && other.m_frame->buf[0] != nullptr) {
      av_frame_ref(m_frame, other.m_frame);
    }
  }
}

SubVideo& SubVideo::operator=(SubVideo const& other) {
  // Without this test, self-assignment would release the bitmap before taking a reference to it.
  if (this == &other) {
    return *this;
  }
  m_startTime = other.m_startTime;
  m_endTime = other.m_endTime;
  m_lastPts = other.m_lastPts;
  m_endPts = other.m_endPts;
  if (other.m_frame == nullptr) {
    av_frame_free(&m_frame);
    return *this;
  }
  if (m_frame == nullptr) {
    m_frame = av_frame_alloc();
  } else {
    // The old reference must go first, because av_frame_ref expects an empty destination and would
    // leak what it held.
    av_frame_unref(m_frame);
  }
  if (m_frame != nullptr && other.m_frame->buf[0] != nullptr) {
    av_frame_ref(m_frame, other.m_frame);
  }
  return *this;
}

SubVideo::~SubVideo() { av_frame_free(&m_frame); }

void SubVideo::SetLastPts(Oru::Pcr const& pts) {
  m_lastPts = pts;
  if (m_frame != nullptr) {
    m_frame->pts = ConvertPtsToAvPts(pts);
  }
}

bool SubVideo::Sub2VideoGetBlankFrame(Sub2VideoParams_t const& params, SubVideo& out) {
  AVFrame* frame = out.m_frame;
  if (frame == nullptr) {
    return false;
  }
  // This also resets format, size and pts, so the format and size are set afterwards and the
  // caller must stamp the time again.
  av_frame_unref(frame);
  frame->format = AV_PIX_FMT_BGRA;
  frame->width = params.width;
  frame->height = params.height;
  int const ret = av_frame_get_buffer(frame, 32);
  if (ret < 0) {
    Tz::MyPrintf("%s()-%d: Failed to get buffer, ret(%d)", "Sub2VideoGetBlankFrame", __LINE__, ret);
    return false;
  }
  // The new buffer's contents are undefined; clearing by linesize covers the row padding as well.
  std::memset(frame->data[0], 0, static_cast<size_t>(frame->height) * static_cast<size_t>(frame->linesize[0]));
  return true;
}

bool SubVideo::ConvertAvSubtitleToVideo(AVSubtitle const* sub, Sub2VideoParams_t const& params, SubVideo& out) {
  if (sub == nullptr || out.m_frame == nullptr || !Sub2VideoGetBlankFrame(params, out)) {
    return false;
  }
  for (unsigned i = 0; i < sub->num_rects; ++i) {
    if (sub->rects[i] != nullptr) {
      Sub2VideoCopyRect(out.m_frame, sub->rects[i]);
    }
  }
  // Display times are milliseconds: 5000 becomes 5000000 microseconds. Widening first keeps a
  // large 32-bit value from wrapping in the multiplication.
  Oru::Pcr const start = ConvertAvPtsToPts(static_cast<int64_t>(sub->start_display_time) * 1000, MICROSECONDS);
  Oru::Pcr const end = ConvertAvPtsToPts(static_cast<int64_t>(sub->end_display_time) * 1000, MICROSECONDS);
  Oru::Pcr const pts = ConvertAvPtsToPts(sub->pts, MICROSECONDS);
  out.SetStartTime(start);
  out.SetEndTime(end);
  // A pts of 10 s with a window of 0 to 5000 ms gives 10 s and 15 s. An invalid pts is passed on
  // as it is, and FfmpegSubtitleOverlay then dates the subtitle from a picture.
  if (pts.IsValid()) {
    out.SetLastPts(pts + start);
    out.SetEndPts(pts + end);
  } else {
    out.SetLastPts(pts);
    out.SetEndPts(pts);
  }
  return true;
}

bool SubVideo::GenerateVideoEmptyData(Sub2VideoParams_t const& params, SubVideo& out) {
  if (out.m_frame == nullptr) {
    return false;
  }
  return Sub2VideoGetBlankFrame(params, out);
}
