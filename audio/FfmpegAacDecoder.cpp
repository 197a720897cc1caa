/*
 * Decodes raw AAC through the shared engine, stopping its worker before destruction continues.
 */
#include "audio/FfmpegAacDecoder.h"

FfmpegAacDecoder::FfmpegAacDecoder() : FfmpegAudioDecoderComponent(AV_CODEC_ID_AAC, Oru::AudioCodecInfo_t::CODEC_AAC) {}

FfmpegAacDecoder::~FfmpegAacDecoder() { StopWorker(); }
