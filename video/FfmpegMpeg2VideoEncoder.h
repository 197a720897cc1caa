#pragma once

#include "Oru/Mpeg2VideoEncoder.h"
#include "video/FfmpegVideoEncoder.h"

// Pictures to MPEG-2 video with FFmpeg's MPEG-2 encoder, closed captions carried as A/53 user data.
class FfmpegMpeg2VideoEncoder final : public FfmpegVideoEncoder<Oru::Mpeg2VideoEncoder> {
public:
  FfmpegMpeg2VideoEncoder();
  ~FfmpegMpeg2VideoEncoder() override;
};
