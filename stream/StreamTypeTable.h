#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/codec_par.h>
}

// Framework stream type of a stream's codec, for program maps: 1 MPEG-1
// audio (and MP3 where `mp3IsMpegAudio`), 2 MPEG-2 audio, 3 AAC with
// out-of-band configuration (extradata), 4 AAC without, 5 LATM, 6 AC-3,
// 7 E-AC-3, 11 JPEG 2000, 12 H.264, 13 HEVC, 14 MPEG-1/2 video; 0 for a codec
// outside this table.
uint32_t GetStreamTypeFromCodecParameters(AVCodecParameters const* parameters, bool mp3IsMpegAudio);
