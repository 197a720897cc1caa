#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "Oru/Pcr.h"

// Canvas size of a subtitle bitmap.
struct Sub2VideoParams_t {
  int32_t width = 0;
  int32_t height = 0;
};

// One subtitle as it travels through the subtitle overlay: a full-canvas
// BGRA bitmap (0 is fully transparent) in an FFmpeg frame and the times that
// say when it is shown and hidden. Copies share the bitmap by reference.
class SubVideo {
public:
  SubVideo();
  // Takes ownership of `frame` (may be null).
  explicit SubVideo(AVFrame* frame);
  SubVideo(SubVideo const& other);
  SubVideo& operator=(SubVideo const& other);
  ~SubVideo();

  void SetStartTime(Oru::Pcr const& time) { m_startTime = time; }
  void SetEndTime(Oru::Pcr const& time) { m_endTime = time; }
  // Also stamps the frame with the time.
  void SetLastPts(Oru::Pcr const& pts);
  void SetEndPts(Oru::Pcr const& pts) { m_endPts = pts; }

  Oru::Pcr GetStartTime() const { return m_startTime; }
  Oru::Pcr GetEndTime() const { return m_endTime; }
  Oru::Pcr GetLastPts() const { return m_lastPts; }
  Oru::Pcr GetEndPts() const { return m_endPts; }
  AVFrame* GetFrame() const { return m_frame; }

  // Gives `out` a new transparent canvas of the given size (its earlier
  // bitmap, maybe shared with copies, is let go, never overwritten).
  static bool Sub2VideoGetBlankFrame(Sub2VideoParams_t const& params, SubVideo& out);
  // Paints the bitmap rectangles of `sub` onto a new transparent canvas and
  // sets the times from the subtitle's display window and pts.
  static bool ConvertAvSubtitleToVideo(AVSubtitle const* sub, Sub2VideoParams_t const& params, SubVideo& out);
  // A transparent canvas; the times stay as they are.
  static bool GenerateVideoEmptyData(Sub2VideoParams_t const& params, SubVideo& out);

private:
  Oru::Pcr m_startTime{0};
  Oru::Pcr m_endTime{0};
  Oru::Pcr m_lastPts{0};
  Oru::Pcr m_endPts{0};
  AVFrame* m_frame = nullptr;
};
