#pragma once

#include <string>

// The URL as it may appear in a log line: user name and password are replaced
// by "***" ("rtsp://***@host/..."), and so is the value of every query
// parameter whose name contains "key", "token", "pass", "sig" or "auth" (in
// any letter case). Text that is no URL comes back unchanged.
std::string RedactUrl(std::string const& url);
