#pragma once

// The sample host's job for an rtsp:// input: the plug-in's RtspInput pulls
// the stream; its video goes through the video chain (decoder, deinterlacer,
// scaler) and its audio through the decoder registered for the stream's
// codec. Prints what came and returns the pictures decoded (-1 when no RTSP
// input is registered).

#include <cstdint>
#include <cstdio>
#include <string>

namespace OruHost {

int64_t RunRtspJob(std::string const& url, unsigned seconds, bool udp, std::FILE* out = stdout);

} // namespace OruHost
