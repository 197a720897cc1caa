/*
 * Turns FFmpeg's log calls into whole lines for Tz::MyPrintf. The callback filters by level,
 * formats the message and cuts it at newlines, appending each piece to a per-thread pending line.
 * A newline or the length limit hands that line to WriteLine, which redacts it, prints it and
 * empties it for the next one.
 */
#include "common/FfmpegLogRouting.h"

#include <cstdio>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "Tz/MyPrintf.h"
#include "common/RedactSecrets.h"

namespace {

// A line longer than this is written out even without its newline.
constexpr size_t MAX_LINE = 4096;

// The part of a line this thread's FFmpeg calls have logged so far.
struct PendingLine_t {
  std::string prefix; // of the object that began the line
  std::string text;
};

// Per thread, so parts logged by parallel threads do not mix and no lock is needed.
thread_local PendingLine_t t_pending;

std::string PrefixOf(void* context) {
  if (context == nullptr) {
    return {};
  }
  // FFmpeg's convention: a logging object is a struct whose first member points to its AVClass.
  AVClass const* avClass = *static_cast<AVClass const* const*>(context);
  if (avClass == nullptr) {
    return {};
  }
  char const* name = avClass->item_name != nullptr ? avClass->item_name(context) : avClass->class_name;
  if (name == nullptr || *name == '\0') {
    return {};
  }
  return std::string("[") + name + "] ";
}

void WriteLine(PendingLine_t& pending) {
  if (!pending.text.empty()) {
    // Redaction sees the joined line, so a URL logged in several parts is matched as a whole.
    std::string const line = RedactSecrets(pending.prefix + pending.text);
    Tz::MyPrintf("%s", line.c_str());
  }
  pending.prefix.clear();
  pending.text.clear();
}

std::string Format(char const* format, va_list arguments) {
  char buffer[512];
  va_list copy;
  // vsnprintf consumes the list it is given, so each pass works on its own copy.
  va_copy(copy, arguments);
  int const length = std::vsnprintf(buffer, sizeof(buffer), format, copy);
  va_end(copy);
  if (length < 0) {
    return {};
  }
  // vsnprintf returns the length without the terminator: 511 characters fit here, 512 need the
  // second pass.
  if (static_cast<size_t>(length) < sizeof(buffer)) {
    return std::string(buffer, static_cast<size_t>(length));
  }
  std::string text(static_cast<size_t>(length) + 1, '\0');
  va_copy(copy, arguments);
  std::vsnprintf(text.data(), text.size(), format, copy);
  va_end(copy);
  text.resize(static_cast<size_t>(length));
  return text;
}

} // namespace

void FfmpegLogCallback(void* context, int level, char const* format, va_list arguments) {
  // The level is in the low byte; higher bits can carry a colour tint.
  if ((level & 0xFF) > av_log_get_level() || format == nullptr) {
    return;
  }
  std::string const text = Format(format, arguments);
  PendingLine_t& pending = t_pending;
  size_t start = 0;
  while (start < text.size()) {
    // Only the part that begins a line sets its prefix; later parts keep it.
    if (pending.text.empty()) {
      pending.prefix = PrefixOf(context);
    }
    size_t const newline = text.find('\n', start);
    size_t const end = newline == std::string::npos ? text.size() : newline;
    pending.text.append(text, start, end - start);
    // For "a\nb", "a" is written at once and "b" waits for the next call.
    if (newline != std::string::npos || pending.text.size() >= MAX_LINE) {
      WriteLine(pending);
    }
    start = newline == std::string::npos ? text.size() : newline + 1;
  }
}

void RouteFfmpegLog() { av_log_set_callback(&FfmpegLogCallback); }
