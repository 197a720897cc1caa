/*
 * Masks the user information first and then the secret query values, working on one copy of the
 * URL. RedactQuery splits the query into items and lets IsSecretName judge each name; separators
 * and harmless items are copied through.
 */
#include "stream/RedactUrl.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace {

bool IsSecretName(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  static std::array<char const*, 5> const WORDS = {"key", "token", "pass", "sig", "auth"};
  // Words match anywhere in the name, so "signature" is masked through "sig", and so is "monkey"
  // through "key".
  return std::any_of(WORDS.begin(), WORDS.end(),
                     [&name](char const* word) { return name.find(word) != std::string::npos; });
}

// Replaces the values of secret parameters in "name=value&name=value".
std::string RedactQuery(std::string const& query) {
  std::string result;
  size_t start = 0;
  // An end at query.size() makes start one larger, which ends the loop. "a=1&token=x" gives
  // "a=1&token=***".
  while (start <= query.size()) {
    size_t end = query.find_first_of("&;", start);
    if (end == std::string::npos) {
      end = query.size();
    }
    std::string const item = query.substr(start, end - start);
    size_t const equals = item.find('=');
    if (equals != std::string::npos && IsSecretName(item.substr(0, equals))) {
      result += item.substr(0, equals + 1) + "***";
    } else {
      result += item;
    }
    if (end < query.size()) {
      result += query[end];
    }
    start = end + 1;
  }
  return result;
}

} // namespace

std::string RedactUrl(std::string const& url) {
  std::string result = url;
  size_t const scheme = result.find("://");
  if (scheme != std::string::npos) {
    size_t const authority = scheme + 3;
    size_t const authorityEnd = std::min(result.find_first_of("/?#", authority), result.size());
    // The last '@' of the authority ends the user information (a password may hold '@').
    size_t const at = result.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    // rfind searches back to the start of the string, so an '@' ahead of the authority has to be
    // ruled out here.
    if (at != std::string::npos && at >= authority && at < authorityEnd) {
      result.replace(authority, at - authority, "***");
    }
  }
  // Searched in the result, because the replacement above may have shifted every later position.
  size_t const question = result.find('?');
  if (question != std::string::npos) {
    size_t const fragment = result.find('#', question);
    size_t const queryEnd = fragment == std::string::npos ? result.size() : fragment;
    std::string const query = result.substr(question + 1, queryEnd - question - 1);
    result.replace(question + 1, queryEnd - question - 1, RedactQuery(query));
  }
  return result;
}
