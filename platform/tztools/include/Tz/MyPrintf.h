#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace Tz {

// Writes one log line, printf-style. The default sink is standard error; a
// line without a trailing newline gets one there.
void MyPrintf(char const* format, ...) __attribute__((format(printf, 1, 2)));

// Receives each formatted line exactly as the caller formatted it.
using LogSink_t = std::function<void(std::string const& line)>;

// Installs a sink and returns the previous one; an empty sink restores the
// default. Not meant to be changed while other threads log.
LogSink_t SetLogSink(LogSink_t sink);

// Collects every line logged while it exists (tests assert exact lines).
class CLogCapture {
public:
  CLogCapture();
  ~CLogCapture();
  CLogCapture(CLogCapture const&) = delete;
  CLogCapture& operator=(CLogCapture const&) = delete;

  std::vector<std::string> Lines() const;
  size_t Count(std::string const& line) const;
  void Clear();

private:
  mutable std::mutex m_lock;
  std::vector<std::string> m_lines;
  LogSink_t m_previous;
};

} // namespace Tz
