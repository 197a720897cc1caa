/*
 * Decodes ADTS with FFmpeg's AAC decoder, which units marked ADTS never reopen.
 */
#include "audio/FfmpegAdtsDecoder.h"

FfmpegAdtsDecoder::FfmpegAdtsDecoder()
    : FfmpegAudioDecoderComponent(AV_CODEC_ID_AAC, Oru::AudioCodecInfo_t::CODEC_AAC_ADTS) {}

FfmpegAdtsDecoder::~FfmpegAdtsDecoder() { StopWorker(); }
