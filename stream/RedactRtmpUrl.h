#pragma once

#include <string>

// The URL as it may appear in a log line: user and password, the stream key
// (the last path element) and the query string are replaced by "***".
// Strings without "://" (local file paths) come back unchanged.
std::string RedactRtmpUrl(std::string const& url);
