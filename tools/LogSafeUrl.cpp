/*
 * Masks a URL by cutting it into scheme, authority, path and query, hiding parts of each piece and
 * joining them again.
 */
#include "tools/LogSafeUrl.h"

namespace OruHost {

std::string LogSafeUrl(std::string const& url) {
  std::string::size_type const scheme = url.find("://");
  if (scheme == std::string::npos) {
    return url;
  }
  std::string const prefix = url.substr(0, scheme + 3);
  std::string rest = url.substr(scheme + 3);
  std::string query;
  // The query goes first, so that a slash or an @ inside it cannot be mistaken for the path or the
  // user information.
  std::string::size_type const question = rest.find('?');
  if (question != std::string::npos) {
    query = "?***";
    rest.erase(question);
  }
  std::string::size_type const slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  std::string::size_type const at = authority.rfind('@');
  if (at != std::string::npos) {
    authority = "***" + authority.substr(at);
  }
  bool const rtmp = prefix.compare(0, 4, "rtmp") == 0;
  std::string::size_type const last = path.rfind('/');
  if (rtmp && last != std::string::npos && last > 0 && last + 1 < path.size()) {
    path = path.substr(0, last + 1) + "***";
  }
  return prefix + authority + path + query;
}

} // namespace OruHost
