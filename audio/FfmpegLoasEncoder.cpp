/*
 * Selects libfdk_aac and switches its output to LATM.
 */
#include "audio/FfmpegLoasEncoder.h"

FfmpegLoasEncoder::FfmpegLoasEncoder() : FfmpegAacEncoderBase(Oru::AudioCodecInfo_t::CODEC_AAC_LATM, "libfdk_aac") {}

// Stopped here, while virtual calls still reach this class's AddOptions.
FfmpegLoasEncoder::~FfmpegLoasEncoder() { StopWorkers(); }

void FfmpegLoasEncoder::AddOptions(AVDictionary** options) const { av_dict_set_int(options, "latm", 1, 0); }
