#include "audio/FfmpegAacEncoder.h"

FfmpegAacEncoder::FfmpegAacEncoder() : FfmpegAacEncoderBase(Oru::AudioCodecInfo_t::CODEC_AAC, "libfdk_aac") {}

FfmpegAacEncoder::~FfmpegAacEncoder() { StopWorkers(); }

// Raw frames; the configuration goes to the extradata.
void FfmpegAacEncoder::AddOptions(AVDictionary** options) const { av_dict_set(options, "flags", "global_header", 0); }
