/*
 * Installs a sink in the Tz logger that appends lines to a file and counts them, with m_lock
 * guarding the file and both counters.
 */
#include "tools/ComponentLog.h"

#include <cerrno>
#include <cstring>

#include "Tz/MyPrintf.h"

namespace OruHost {

ComponentLog::~ComponentLog() { Close(); }

bool ComponentLog::Open(std::string const& path, std::string& error) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    error = "cannot write the log " + path + ": " + std::strerror(errno);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_file = file;
    m_path = path;
  }
  // The sink captures this, so it has to be removed before the object goes away; the destructor
  // does that through Close.
  Tz::SetLogSink([this](std::string const& line) { Write(line); });
  m_installed = true;
  return true;
}

void ComponentLog::Close() {
  if (m_installed) {
    Tz::SetLogSink({});
    m_installed = false;
  }
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_file != nullptr) {
    std::fclose(m_file);
    m_file = nullptr;
  }
}

void ComponentLog::Write(std::string const& line) {
  std::lock_guard<std::mutex> lock(m_lock);
  // A line arriving after Close is dropped uncounted.
  if (m_file == nullptr) {
    return;
  }
  std::fputs(line.c_str(), m_file);
  if (line.empty() || line.back() != '\n') {
    std::fputc('\n', m_file);
  }
  std::fflush(m_file);
  ++m_lines;
  // rfind from position 0 matches only a prefix: "RePublish to x" counts, "now RePublish to x"
  // doesn't.
  if (line.rfind("Reinit output", 0) == 0 || line.rfind("RePublish to ", 0) == 0) {
    ++m_reconnects;
  }
}

uint64_t ComponentLog::GetReconnectCount() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_reconnects;
}

uint64_t ComponentLog::GetLineCount() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_lines;
}

} // namespace OruHost
