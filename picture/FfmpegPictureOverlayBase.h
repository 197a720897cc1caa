#pragma once

extern "C" {
#include <libavutil/frame.h>
}

namespace Oru {
class Picture;
}

// A picture overlay: blends one overlay image (a subtitle canvas) into every
// picture it is given and hands the result to a frame-to-picture proxy it
// does not own. All operations run on one thread (the subtitle overlay's caller).
class FfmpegPictureOverlayBase {
public:
  FfmpegPictureOverlayBase() = default;
  FfmpegPictureOverlayBase(FfmpegPictureOverlayBase const&) = delete;
  FfmpegPictureOverlayBase& operator=(FfmpegPictureOverlayBase const&) = delete;
  virtual ~FfmpegPictureOverlayBase();

  virtual void PutPicture(Oru::Picture const& picture) = 0;
  // The image to lay over the pictures from now on; the overlay keeps its own reference.
  virtual void SetOverlayImage(AVFrame* frame) = 0;
  // Size the image is scaled to; 0 x 0 means the picture's own size.
  virtual void SetScalerConfig(int width, int height) = 0;
  // Returns once every picture put so far has been delivered.
  virtual bool Drain() = 0;
  // How often the overlay needed a new image and found none.
  virtual int GetOverlayFailedRequestNumber() = 0;
};
