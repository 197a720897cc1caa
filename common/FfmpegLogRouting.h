#pragma once

#include <cstdarg>

// FFmpeg's own log, routed into the plug-in's log channel (Tz::MyPrintf) so a
// host sees one log and tests can assert FFmpeg's lines like their own.
//
// Each message becomes one line, "[name] text", where name is what the
// logging FFmpeg object calls itself (its item name, "h264", "mpegts"; no
// address), and text is the message without its newline. FFmpeg hands over a
// message in several parts: the parts a thread logs are joined until a newline
// ends the line. Secrets in URLs are redacted (RedactSecrets). Messages above
// FFmpeg's log level (av_log_set_level) are dropped, as FFmpeg's own callback
// drops them.

// Makes FfmpegLogCallback FFmpeg's log callback.
void RouteFfmpegLog();

// The callback itself (the signature of av_log_set_callback).
void FfmpegLogCallback(void* context, int level, char const* format, va_list arguments);
