/*
 * Sets up the shared decoder component for LATM AAC.
 */
#include "audio/FfmpegLoasDecoder.h"

FfmpegLoasDecoder::FfmpegLoasDecoder()
    : FfmpegAudioDecoderComponent(AV_CODEC_ID_AAC_LATM, Oru::AudioCodecInfo_t::CODEC_AAC_LATM) {}

// The worker stops before the base's members are destroyed.
FfmpegLoasDecoder::~FfmpegLoasDecoder() { StopWorker(); }
