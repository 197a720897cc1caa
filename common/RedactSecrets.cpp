#include "common/RedactSecrets.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace {

constexpr std::string_view MASK = "***";

// Characters that end a URL in running text.
bool EndsUrl(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0 || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

// Characters that end the authority (user information and host) of a URL.
bool EndsAuthority(char c) { return EndsUrl(c) || c == '/' || c == '?' || c == '#'; }

// Characters that end a query parameter's value.
bool EndsValue(char c) { return EndsUrl(c) || c == '&' || c == ';' || c == '#'; }

bool IsNameCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.' || c == '~' || c == '%';
}

bool IsSecretName(std::string_view name) {
  static constexpr std::string_view WORDS[] = {"key", "token", "pass", "sig", "auth"};
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return std::any_of(std::begin(WORDS), std::end(WORDS),
                     [&lower](std::string_view word) { return lower.find(word) != std::string::npos; });
}

// "scheme://user:password@host" becomes "scheme://***@host".
std::string RedactUserInformation(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  size_t position = 0;
  for (;;) {
    size_t const separator = text.find("://", position);
    if (separator == std::string_view::npos) {
      break;
    }
    size_t const start = separator + 3;
    size_t end = start;
    while (end < text.size() && !EndsAuthority(text[end])) {
      ++end;
    }
    size_t const at = text.substr(start, end - start).rfind('@');
    result.append(text.substr(position, start - position));
    if (at != std::string_view::npos && at > 0) {
      result.append(MASK);
      result.append(text.substr(start + at, end - start - at));
    } else {
      result.append(text.substr(start, end - start));
    }
    position = end;
  }
  result.append(text.substr(position));
  return result;
}

// The value of "?name=value" or "&name=value" with a secret name becomes "***".
std::string RedactQueryValues(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  size_t position = 0;
  while (position < text.size()) {
    char const c = text[position];
    result.push_back(c);
    ++position;
    if (c != '?' && c != '&' && c != ';') {
      continue;
    }
    size_t nameEnd = position;
    while (nameEnd < text.size() && IsNameCharacter(text[nameEnd])) {
      ++nameEnd;
    }
    if (nameEnd == position || nameEnd >= text.size() || text[nameEnd] != '=') {
      continue;
    }
    std::string_view const name = text.substr(position, nameEnd - position);
    result.append(name);
    result.push_back('=');
    size_t valueEnd = nameEnd + 1;
    while (valueEnd < text.size() && !EndsValue(text[valueEnd])) {
      ++valueEnd;
    }
    if (IsSecretName(name) && valueEnd > nameEnd + 1) {
      result.append(MASK);
    } else {
      result.append(text.substr(nameEnd + 1, valueEnd - nameEnd - 1));
    }
    position = valueEnd;
  }
  return result;
}

} // namespace

std::string RedactSecrets(std::string_view text) { return RedactQueryValues(RedactUserInformation(text)); }
