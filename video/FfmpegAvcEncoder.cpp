/*
 * Sets up the FFmpeg encoder template for H.264 and runs its worker.
 */
#include "video/FfmpegAvcEncoder.h"

FfmpegAvcEncoder::FfmpegAvcEncoder()
    : FfmpegVideoEncoder(Settings_t{"FfmpegAvcEncoder", "ORU-FfAvcEnc", AV_CODEC_ID_H264, /*mpeg2=*/false}) {
  StartWorker();
}

FfmpegAvcEncoder::~FfmpegAvcEncoder() { StopWorker(); }
