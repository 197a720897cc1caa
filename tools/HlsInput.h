#pragma once

// The sample host's HLS input: an HLS URL (a master or a media playlist) read
// through the HLS container registered under "ffmpeg". A master's profiles
// are listed; the one given (or the first) is played, decrypted with the
// key when one is given (32 hexadecimal digits).

#include <cstdio>
#include <string>

namespace OruHost {

// True when `url` names an HLS playlist (".m3u8", before any query).
bool IsHlsUrl(std::string const& url);

// Plays `url` for `seconds` (or to the end of the stream); returns the number
// of access units received, 0 when none arrived.
unsigned long ReadThroughHlsContainer(std::string const& url, std::string const& profile, std::string const& key,
                                      double seconds = 2.0, std::FILE* out = stdout);

} // namespace OruHost
