#pragma once

// Where the components' own log lines (and FFmpeg's, which the plug-in
// routes through the same log) go while the host runs: a file, so that the
// terminal keeps the host's progress line and its one line per failure.

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace OruHost {

class ComponentLog {
public:
  ComponentLog() = default;
  ~ComponentLog();
  ComponentLog(ComponentLog const&) = delete;
  ComponentLog& operator=(ComponentLog const&) = delete;

  // Sends every log line to `path` from now on; false with `error` set when
  // the file cannot be written.
  bool Open(std::string const& path, std::string& error);
  // Gives the log back to its default sink.
  void Close();

  uint64_t GetLineCount() const;
  // Lines in which an output says it connects again ("Reinit output",
  // "RePublish to ...").
  uint64_t GetReconnectCount() const;
  std::string const& GetPath() const { return m_path; }

private:
  void Write(std::string const& line);

  mutable std::mutex m_lock;
  std::FILE* m_file = nullptr;
  std::string m_path;
  uint64_t m_lines = 0;
  uint64_t m_reconnects = 0;
  bool m_installed = false;
};

} // namespace OruHost
