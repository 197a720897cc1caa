/*
 * Renames the finished or still open working file to the next free number in the list, deriving
 * names from the path asked for.
 */
#include "tools/FlvFiles.h"

#include <unistd.h>

#include <cstdio>

namespace OruHost {

FlvFiles::FlvFiles(std::string path) : m_path(std::move(path)), m_working(m_path + ".writing") {
  std::remove(m_working.c_str()); // left by a run that was killed
}

std::string FlvFiles::NumberedPath(size_t index) const {
  if (index == 0) {
    return m_path;
  }
  std::string::size_type const slash = m_path.rfind('/');
  std::string::size_type const dot = m_path.rfind('.');
  std::string const number = "." + std::to_string(index + 1);
  // A dot before the last slash belongs to a directory: "a.b/out" has no extension and becomes
  // "a.b/out.2", while "out.flv" becomes "out.2.flv".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return m_path + number;
  }
  return m_path.substr(0, dot) + number + m_path.substr(dot);
}

bool FlvFiles::Collect() {
  if (access(m_working.c_str(), F_OK) != 0) {
    return false;
  }
  std::string const target = NumberedPath(m_files.size());
  if (std::rename(m_working.c_str(), target.c_str()) != 0) {
    return false;
  }
  m_files.push_back(target);
  return true;
}

} // namespace OruHost
