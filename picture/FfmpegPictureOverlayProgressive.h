#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "common/FfmpegPtr.h"
#include "picture/FfmpegPictureOverlayBase.h"

class FfmpegFrameToPictureProxy;

// Blends the overlay image into progressive planar YUV pictures (4:2:0,
// 4:2:2, 4:4:4; 8 or 10 bits) with integer arithmetic. The image is scaled
// and converted once per change into planes of the picture's geometry, with
// alpha mapped to 0..64 and a mask of the rows that hold a visible pixel;
// only those rows are blended. A picture is blended in a copy of its own when
// its memory is shared (it always is with whoever gave it), so the caller's
// picture, the decoder's reference frames and other subscribers never see
// the subtitle. Pictures the overlay cannot blend (other layouts, larger
// than MAX_WIDTH x MAX_HEIGHT) are passed on unblended.
class FfmpegPictureOverlayProgressive : public FfmpegPictureOverlayBase {
public:
  static constexpr int MAX_WIDTH = 3840;
  static constexpr int MAX_HEIGHT = 2160;

  enum Channel_e : int { CHANNEL_Y = 0, CHANNEL_U = 1, CHANNEL_V = 2 };

  explicit FfmpegPictureOverlayProgressive(FfmpegFrameToPictureProxy& proxy);
  ~FfmpegPictureOverlayProgressive() override;

  void PutPicture(Oru::Picture const& picture) override;
  void SetOverlayImage(AVFrame* frame) override;
  void SetScalerConfig(int width, int height) override;
  bool Drain() override;
  int GetOverlayFailedRequestNumber() override { return 0; }

  bool ScaleOverlay();
  void BlendChannel(Channel_e channel);

private:
  template <typename T, unsigned long XSUB, unsigned long YSUB> void BlendChannelImpl(Channel_e channel);
  // True when a flagged row of the scaled image lands inside the picture.
  bool HasVisibleRows() const;
  void Forward(AVRational frameRate);
  // Gives the work frame planes of its own from the overlay's pools (reused
  // picture after picture, whichever thread frees them); the picture's own
  // planes stay readable in the source frame. Blending then writes each
  // plane row from the source into the new planes.
  bool TakeOwnBuffers();

  std::unique_ptr<uint8_t[]> m_planes[4];   // Y, U, V, A of the scaled image, stride MAX_WIDTH
  std::unique_ptr<uint8_t[]> m_chromaAlpha; // alpha of the chroma samples of 4:2:x, stride MAX_WIDTH
  std::vector<bool> m_rowMask;
  FfmpegFrameToPictureProxy& m_proxy;
  int m_scaledWidth = 0;
  int m_scaledHeight = 0;
  AVPixelFormat m_scaledFormat = static_cast<AVPixelFormat>(0);
  int m_configuredWidth = 0;
  int m_configuredHeight = 0;
  bool m_imageChanged = false;
  Ffmpeg::FramePtr m_workFrame;
  Ffmpeg::FramePtr m_overlayFrame;
  Ffmpeg::FramePtr m_sourceFrame;       // the picture's planes while its copy is blended
  AVFrame const* m_lastImage = nullptr; // identity only, never dereferenced
  SwsContext* m_scaler = nullptr;
  AVBufferPool* m_pools[3] = {nullptr, nullptr, nullptr};
  size_t m_poolSizes[3] = {0, 0, 0};
  // Formats and sizes already reported as passed on unblended.
  std::set<int> m_reportedFormats;
  std::set<std::pair<int, int>> m_reportedSizes;
};
