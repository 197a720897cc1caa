#include "audio/FfmpegAdtsEncoder.h"

// Without a global header and without LATM the encoder frames its output as ADTS.
FfmpegAdtsEncoder::FfmpegAdtsEncoder() : FfmpegAacEncoderBase(Oru::AudioCodecInfo_t::CODEC_AAC_ADTS, "libfdk_aac") {}

FfmpegAdtsEncoder::~FfmpegAdtsEncoder() { StopWorkers(); }
