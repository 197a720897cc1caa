#pragma once

// The sample host's input: the URL container registered under "ffmpeg"
// reads any input FFmpeg opens (a file path, udp://, http://, ...); the
// host prints the program map it receives and what the streams delivered.

#include <cstdio>
#include <string>

namespace OruHost {

// Reads `url` through the container until the map and `seconds` of access
// units (or one pass of a file) arrived; returns the number of access units,
// 0 when no program map arrived in time.
unsigned long ReadThroughUrlContainer(std::string const& url, double seconds = 2.0, std::FILE* out = stdout);

} // namespace OruHost
