#pragma once

extern "C" {
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

// A ready bitstream filter for the packets of `stream`: "h264_mp4toannexb"
// for H.264, "hevc_mp4toannexb" for HEVC (length-prefixed packets become
// start-code delimited), the pass-through filter ("null") for any other
// codec. Null, with one log line naming the filter, when it cannot be made.
AVBSFContext* CreateStreamBsf(AVStream const* stream);
