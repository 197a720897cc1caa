/*
 * Pairs FFmpeg's MP2 codec id with the general MPEG audio codec value.
 */
#include "audio/FfmpegMpeg2AudioDecoder.h"

FfmpegMpeg2AudioDecoder::FfmpegMpeg2AudioDecoder()
    : FfmpegAudioDecoderComponent(AV_CODEC_ID_MP2, Oru::AudioCodecInfo_t::CODEC_MPEG_AUDIO) {}

FfmpegMpeg2AudioDecoder::~FfmpegMpeg2AudioDecoder() { StopWorker(); }
