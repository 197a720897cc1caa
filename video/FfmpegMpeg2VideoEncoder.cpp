/*
 * Binds the shared encoder engine to MPEG-2 and brackets its worker thread's life.
 */
#include "video/FfmpegMpeg2VideoEncoder.h"

FfmpegMpeg2VideoEncoder::FfmpegMpeg2VideoEncoder()
    : FfmpegVideoEncoder(
          Settings_t{"FfmpegMpeg2VideoEncoder", "ORU-FfM2VidEnc", AV_CODEC_ID_MPEG2VIDEO, /*mpeg2=*/true}) {
  StartWorker();
}

FfmpegMpeg2VideoEncoder::~FfmpegMpeg2VideoEncoder() { StopWorker(); }
