/*
 * Sets up the FFmpeg decoder template for H.264, its worker running from constructor to
 * destructor.
 */
#include "video/FfmpegAvcDecoder.h"

FfmpegAvcDecoder::FfmpegAvcDecoder()
    : FfmpegVideoDecoder(Settings_t{"FfmpegAvcDecoder", "ORU-FfAvcDec", AV_CODEC_ID_H264, MAX_QUEUE_SIZE,
                                    /*detailedSendLog=*/false}) {
  StartWorker();
}

FfmpegAvcDecoder::~FfmpegAvcDecoder() { StopWorker(); }
