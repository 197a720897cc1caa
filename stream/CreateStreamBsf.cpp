/*
 * Chooses a bitstream filter by codec, allocates it, gives it the stream's parameters and
 * initialises it. The caller owns the returned context and releases it with av_bsf_free.
 */
#include "stream/CreateStreamBsf.h"

#include "Tz/MyPrintf.h"

AVBSFContext* CreateStreamBsf(AVStream const* stream) {
  if (stream == nullptr || stream->codecpar == nullptr) {
    return nullptr;
  }
  AVBitStreamFilter const* filter = nullptr;
  char const* name = "null";
  switch (stream->codecpar->codec_id) {
  case AV_CODEC_ID_H264:
    name = "h264_mp4toannexb";
    filter = av_bsf_get_by_name(name);
    break;
  case AV_CODEC_ID_HEVC:
    name = "hevc_mp4toannexb";
    filter = av_bsf_get_by_name(name);
    break;
  default:
    break;
  }
  AVBSFContext* context = nullptr;
  // For H.264 and HEVC a null filter means this FFmpeg build lacks it. That counts as a failure,
  // since the pass-through filter would leave the packets unconverted.
  if (filter != nullptr) {
    if (av_bsf_alloc(filter, &context) < 0) {
      context = nullptr;
    }
  } else if (stream->codecpar->codec_id != AV_CODEC_ID_H264 && stream->codecpar->codec_id != AV_CODEC_ID_HEVC) {
    if (av_bsf_get_null_filter(&context) < 0) {
      context = nullptr;
    }
  }
  if (context == nullptr) {
    Tz::MyPrintf("Unable to allocate BSF: %s\n", name);
    return nullptr;
  }
  // av_bsf_init works from the input parameters and time base, so both must be set before it.
  if (avcodec_parameters_copy(context->par_in, stream->codecpar) < 0) {
    Tz::MyPrintf("Unable to copy codec parameters to BSF: %s\n", name);
    av_bsf_free(&context);
    return nullptr;
  }
  context->time_base_in = stream->time_base;
  if (av_bsf_init(context) < 0) {
    Tz::MyPrintf("Unable to init BSF: %s\n", name);
    av_bsf_free(&context);
    return nullptr;
  }
  return context;
}
