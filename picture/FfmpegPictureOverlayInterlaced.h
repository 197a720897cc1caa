#pragma once

#include <cstdint>
#include <deque>
#include <memory>

extern "C" {
#include <libavfilter/avfilter.h>
}

#include "Oru/PictureInfo.h"
#include "common/FfmpegPtr.h"
#include "picture/FfmpegPictureOverlayBase.h"

class FfmpegFrameToPictureProxy;

// Lays the overlay image over interlaced (and segmented-frame) pictures with
// an FFmpeg filter graph: pictures into one buffer source, images into
// another, the image scaled to the picture size and put over the picture at
// the top-left corner. The pictures enter the graph read-only (as every
// picture converted to a frame does), so the overlay filter blends into a
// copy and never into memory the caller shares.
// Before the graph is rebuilt (new picture geometry or image size) the old
// one is flushed, so no picture inside it is lost.
class FfmpegPictureOverlayInterlaced : public FfmpegPictureOverlayBase {
public:
  explicit FfmpegPictureOverlayInterlaced(FfmpegFrameToPictureProxy& proxy);
  ~FfmpegPictureOverlayInterlaced() override;

  void PutPicture(Oru::Picture const& picture) override;
  void SetOverlayImage(AVFrame* frame) override;
  void SetScalerConfig(int width, int height) override;
  bool Drain() override;
  int GetOverlayFailedRequestNumber() override;

  void ConfigureFilterGraph();
  void ConfigureFilterFailed();
  int ReceiveFrames();
  static char const* Translate(Oru::PictureInfo_t::PixelFormat_e format);

private:
  // Sends end of stream into a built graph and hands on what comes out.
  void FlushFilterGraph();
  bool IsSameGeometry(Oru::PictureInfo_t const& info) const;

  FfmpegFrameToPictureProxy& m_proxy;
  AVFilterContext* m_sink = nullptr;
  AVFilterContext* m_mainSource = nullptr;
  AVFilterContext* m_overlaySource = nullptr;
  AVFilterGraph* m_graph = nullptr;
  Ffmpeg::FramePtr m_pictureFrame;
  Ffmpeg::FramePtr m_outputFrame;
  Oru::PictureInfo_t m_pictureInfo;
  int m_overlayWidth = 0;
  int m_overlayHeight = 0;
  int m_overlayFormat = 0;
  int m_configuredWidth = 0;
  int m_configuredHeight = 0;
  Ffmpeg::FramePtr m_overlayFrame;
  Ffmpeg::FramePtr m_lastImage; // fed again into a graph rebuilt for new pictures
  bool m_rebuildNeeded = false;
  bool m_flushed = false; // the graph has seen end of stream
  // Times of the pictures inside the graph, oldest first: at end of stream
  // the overlay filter repeats the last picture for images still ahead of
  // it, and such frames that were never put are not passed on.
  std::deque<int64_t> m_pending;
};
