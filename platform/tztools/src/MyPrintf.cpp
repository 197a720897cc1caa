/*
 * Formats printf-style messages and passes each as one string to a replaceable sink, or to
 * standard error when none is set. CLogCapture installs a sink that points to itself and puts the
 * previous one back on destruction, so nested captures must end in reverse order of creation.
 */
#include "Tz/MyPrintf.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace Tz {

namespace {

std::mutex g_sinkLock;
LogSink_t g_sink;

void WriteToStandardError(std::string const& line) {
  std::string text = line;
  if (text.empty() || text.back() != '\n') {
    text.push_back('\n');
  }
  fwrite(text.data(), 1, text.size(), stderr);
}

} // namespace

void MyPrintf(char const* format, ...) {
  char stackBuffer[512];
  va_list args;
  va_start(args, format);
  // The first vsnprintf consumes `args`; the second pass for long messages needs its own copy.
  va_list copy;
  va_copy(copy, args);
  int const length = vsnprintf(stackBuffer, sizeof(stackBuffer), format, args);
  va_end(args);
  std::string line;
  if (length < 0) {
    // A result of 511 still fits beside the terminator, while 512 takes the second pass.
    line = format;
  } else if (static_cast<size_t>(length) < sizeof(stackBuffer)) {
    line.assign(stackBuffer, static_cast<size_t>(length));
  } else {
    line.resize(static_cast<size_t>(length) + 1);
    vsnprintf(line.data(), line.size(), format, copy);
    line.resize(static_cast<size_t>(length));
  }
  va_end(copy);

  // Held while the sink runs, so a sink must not call MyPrintf or SetLogSink.
  std::lock_guard<std::mutex> guard(g_sinkLock);
  if (g_sink) {
    g_sink(line);
  } else {
    WriteToStandardError(line);
  }
}

LogSink_t SetLogSink(LogSink_t sink) {
  std::lock_guard<std::mutex> guard(g_sinkLock);
  LogSink_t previous = std::move(g_sink);
  g_sink = std::move(sink);
  return previous;
}

CLogCapture::CLogCapture() {
  m_previous = SetLogSink([this](std::string const& line) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_lines.push_back(line);
  });
}

CLogCapture::~CLogCapture() { SetLogSink(std::move(m_previous)); }

std::vector<std::string> CLogCapture::Lines() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_lines;
}

size_t CLogCapture::Count(std::string const& line) const {
  std::lock_guard<std::mutex> guard(m_lock);
  return static_cast<size_t>(std::count(m_lines.begin(), m_lines.end(), line));
}

void CLogCapture::Clear() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_lines.clear();
}

} // namespace Tz
