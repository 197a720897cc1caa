#pragma once

#include <cstdint>
#include <mutex>

#include "Oru/PictureDeinterlacer.h"
#include "Oru/PictureInfo.h"
#include "common/FfmpegPtr.h"
#include "video/FfmpegFrameToPictureProxy.h"

// Deinterlaces pictures with FFmpeg's bwdif filter: one progressive picture
// per field, on the 1/90000 time base, delivered by the proxy's thread.
// Progressive pictures are delivered unchanged on the caller's thread;
// progressive segmented frames are refused.
//
// The graph is built from the input's size, pixel format, frame rate and
// aspect ratio, and rebuilt when one of them changes or after a drain (which
// ends the graph's stream). Field order travels on each frame. A graph is
// flushed before it is replaced, and before a progressive picture passes, so
// that no field is lost and pictures leave in the order they came; up to
// four progressive pictures in a row amid interlaced ones (soft telecine)
// are deinterlaced with them rather than passed.
class FfmpegPictureDeinterlacer : public Oru::PictureDeinterlacer {
public:
  FfmpegPictureDeinterlacer();
  ~FfmpegPictureDeinterlacer() override;

  void PutPicture(Oru::Picture const& picture) override;
  // Flushes the graph and waits until every picture put before is delivered.
  bool Drain() override;
  uint64_t Subscribe(PictureFunctor_t const& functor) override;
  uint64_t Unsubscribe(PictureFunctor_t const& functor) override;

  // Rebuilds the graph for the stored description; false (logged) when it
  // cannot be used, in which case pictures are dropped until the next build.
  bool ConfigureFilterGraph();
  // Hands every frame the graph has ready to the proxy; returns the last
  // FFmpeg result.
  int ReceiveFrames();

  // Number of graphs built so far (for diagnostics and tests).
  uint64_t GetGraphBuildCount() const;

private:
  // True when the graph for `info` differs from the stored one in what the
  // graph is built from.
  bool NeedsNewGraph(Oru::PictureInfo_t const& info) const;
  void FreeGraph();
  // Ends the stream of a graph in use and hands its last frames to the
  // proxy; false when there was none.
  bool FlushGraph();

  FfmpegFrameToPictureProxy m_proxy;
  // Guard the graph and the fields below: PutPicture and Drain may come from
  // different host threads.
  mutable std::mutex m_graphLock;
  std::mutex m_drainLock; // one drain at a time, each waits for its own marker
  AVFilterContext* m_sink = nullptr;
  AVFilterContext* m_source = nullptr;
  Ffmpeg::FilterGraphPtr m_graph;
  Ffmpeg::FramePtr m_frame;
  Oru::PictureInfo_t m_info;
  bool m_graphUsable = false; // built and configured
  bool m_graphEnded = false;  // has seen end of stream
  bool m_dropLogged = false;  // the drop line of the current build is written
  // Progressive pictures in a row that went through a live graph; past the
  // limit the stream is taken as progressive.
  static constexpr int MAX_PROGRESSIVE_RUN = 4;
  int m_progressiveRun = 0;
  uint64_t m_builds = 0;
};
