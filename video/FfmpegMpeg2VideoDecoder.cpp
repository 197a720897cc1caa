#include "video/FfmpegMpeg2VideoDecoder.h"

FfmpegMpeg2VideoDecoder::FfmpegMpeg2VideoDecoder()
    : FfmpegVideoDecoder(Settings_t{"FfmpegMpeg2VideoDecoder", "ORU-FfM2VidDec", AV_CODEC_ID_MPEG2VIDEO, MAX_QUEUE_SIZE,
                                    /*detailedSendLog=*/false}) {
  StartWorker();
}

FfmpegMpeg2VideoDecoder::~FfmpegMpeg2VideoDecoder() { StopWorker(); }

void FfmpegMpeg2VideoDecoder::AdjustFrame(AVFrame* clone) {
  if (clone->height == 1088) {
    clone->height = 1080;
  }
}
