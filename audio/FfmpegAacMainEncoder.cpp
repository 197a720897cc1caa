/*
 * Runs the shared encoder base on "aac" with only the common options.
 */
#include "audio/FfmpegAacMainEncoder.h"

FfmpegAacMainEncoder::FfmpegAacMainEncoder() : FfmpegAacEncoderBase(Oru::AudioCodecInfo_t::CODEC_AAC_MAIN, "aac") {}

FfmpegAacMainEncoder::~FfmpegAacMainEncoder() { StopWorkers(); }
