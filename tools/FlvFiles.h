#pragma once

// The FLV files of a file output. The output writes to a working name and
// opens it anew whenever it publishes again; each time a publish has begun,
// the host moves the working file to the next numbered name (the first
// keeps the name asked for: out.flv, then out.2.flv, out.3.flv, ...). The
// output goes on writing through its open file, and a republish starts a
// new file instead of truncating the one before.

#include <string>
#include <vector>

namespace OruHost {

class FlvFiles {
public:
  explicit FlvFiles(std::string path);

  // Where the output writes.
  std::string const& GetWorkingPath() const { return m_working; }
  // The name of the n-th file (0 first).
  std::string NumberedPath(size_t index) const;

  // Moves a working file that exists to the next name; true when it did.
  // Call once the output has written the start of a stream, and at the end.
  bool Collect();
  // The files made so far, in order.
  std::vector<std::string> const& GetFiles() const { return m_files; }

private:
  std::string m_path;
  std::string m_working;
  std::vector<std::string> m_files;
};

} // namespace OruHost
