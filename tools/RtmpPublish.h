#pragma once

#include <string>

namespace OruHost {

// Publishes a transport-stream file, at real time, through the plug-in's
// RTMP output to `url` (rtmp://... or a local .flv path) and waits until
// everything has been written. Returns the number of packets sent, or -1
// when the output is missing or never connected.
long PublishToRtmp(std::string const& sample, std::string const& url);

} // namespace OruHost
