/*
 * Translates FFmpeg codec ids into the framework's stream type numbers; null parameters and
 * unlisted codecs both give 0.
 */
#include "stream/StreamTypeTable.h"

uint32_t GetStreamTypeFromCodecParameters(AVCodecParameters const* parameters, bool mp3IsMpegAudio) {
  if (parameters == nullptr) {
    return 0;
  }
  switch (parameters->codec_id) {
  case AV_CODEC_ID_MP1:
    return 1;
  case AV_CODEC_ID_MP3:
    return mp3IsMpegAudio ? 1 : 0;
  case AV_CODEC_ID_MP2:
    return 2;
  case AV_CODEC_ID_AAC:
    // Only the size of the extradata counts, not its contents, so it must be filled in before this
    // call.
    return parameters->extradata_size >= 1 ? 3 : 4;
  case AV_CODEC_ID_AAC_LATM:
    return 5;
  case AV_CODEC_ID_AC3:
    return 6;
  case AV_CODEC_ID_EAC3:
    return 7;
  case AV_CODEC_ID_JPEG2000:
    return 11;
  case AV_CODEC_ID_H264:
    return 12;
  case AV_CODEC_ID_HEVC:
    return 13;
  case AV_CODEC_ID_MPEG1VIDEO:
  case AV_CODEC_ID_MPEG2VIDEO:
    return 14;
  default:
    return 0;
  }
}
