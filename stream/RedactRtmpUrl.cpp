#include "stream/RedactRtmpUrl.h"

std::string RedactRtmpUrl(std::string const& url) {
  size_t const scheme = url.find("://");
  if (scheme == std::string::npos) {
    return url;
  }
  size_t const authorityStart = scheme + 3;
  size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string::npos) {
    authorityEnd = url.size();
  }
  std::string authority = url.substr(authorityStart, authorityEnd - authorityStart);
  // The last '@' is the separator, so a password that holds '@' is masked whole.
  size_t const at = authority.rfind('@');
  if (at != std::string::npos) {
    authority = "***@" + authority.substr(at + 1);
  }
  std::string result = url.substr(0, authorityStart) + authority;
  size_t const queryStart = url.find_first_of("?#", authorityEnd);
  std::string path =
      url.substr(authorityEnd, (queryStart == std::string::npos ? url.size() : queryStart) - authorityEnd);
  size_t const lastSlash = path.rfind('/');
  // A path that ends in '/' has no last element and stays as it is.
  if (lastSlash != std::string::npos && lastSlash + 1 < path.size()) {
    path = path.substr(0, lastSlash + 1) + "***";
  }
  result += path;
  if (queryStart != std::string::npos) {
    result += url[queryStart];
    result += "***";
  }
  return result;
}
