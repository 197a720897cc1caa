/*
 * Cuts playlist text into trimmed lines and recognises tags by their prefix, so variants, keys and
 * the end marker each come out of one pass. Both playlist readers take their values from Attribute
 * and pass the URIs they find to ResolveHlsUrl, which asks GetUrlScheme whether a reference is
 * already absolute. Nothing is shared between calls, and missing pieces show up as empty strings,
 * zeros or empty lists instead of errors.
 */
#include "stream/HlsPlaylist.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

namespace {

std::string Lower(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// Lines without their end-of-line characters, blank lines dropped.
std::vector<std::string> Lines(std::string const& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // getline splits at '\n' only, so with CRLF text the '\r' would otherwise stay at the end of
    // URIs and of the last attribute.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.pop_back();
    }
    size_t start = 0;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) {
      ++start;
    }
    if (start < line.size()) {
      lines.push_back(line.substr(start));
    }
  }
  return lines;
}

// Value of ATTRIBUTE=value in a tag's attribute list (quotes removed).
std::string Attribute(std::string const& line, std::string const& name) {
  // The list begins after the tag's first ':'. For #EXT-X-KEY:METHOD=AES-128,URI="a,b" the METHOD
  // value stops at the comma, while the URI value is a,b because a quoted value runs to its
  // closing quote.
  size_t position = line.find(':');
  while (position != std::string::npos && position < line.size()) {
    ++position;
    size_t const equals = line.find('=', position);
    if (equals == std::string::npos) {
      break;
    }
    std::string const key = line.substr(position, equals - position);
    std::string value;
    size_t end = equals + 1;
    if (end < line.size() && line[end] == '"') {
      size_t const close = line.find('"', end + 1);
      value = line.substr(end + 1, close == std::string::npos ? std::string::npos : close - end - 1);
      end = close == std::string::npos ? line.size() : close + 1;
    } else {
      size_t const comma = line.find(',', end);
      value = line.substr(end, comma == std::string::npos ? std::string::npos : comma - end);
      end = comma == std::string::npos ? line.size() : comma;
    }
    // The whole name is compared, so AVERAGE-BANDWIDTH is not taken for BANDWIDTH.
    if (key == name) {
      return value;
    }
    position = line.find(',', end);
  }
  return {};
}

bool StartsWith(std::string const& text, char const* prefix) { return text.rfind(prefix, 0) == 0; }

} // namespace

std::string GetUrlScheme(std::string const& url) {
  size_t const colon = url.find(':');
  if (colon == std::string::npos || colon == 0) {
    return {};
  }
  // A '/' or '?' before the first colon shows that the colon belongs to a path or query:
  // "seg/a:b.ts" has no scheme.
  for (size_t i = 0; i < colon; ++i) {
    unsigned char const c = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') {
      return {};
    }
  }
  return Lower(url.substr(0, colon));
}

std::string GetUrlHost(std::string const& url) {
  size_t const marker = url.find("://");
  if (marker == std::string::npos) {
    return {};
  }
  size_t const start = marker + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  size_t const at = authority.rfind('@');
  if (at != std::string::npos) {
    authority = authority.substr(at + 1);
  }
  // A bracketed IPv6 address holds colons itself, so it is cut at ']' and keeps its brackets:
  // "[::1]:8080" gives "[::1]".
  if (!authority.empty() && authority[0] == '[') {
    size_t const close = authority.find(']');
    return Lower(authority.substr(0, close == std::string::npos ? std::string::npos : close + 1));
  }
  size_t const colon = authority.find(':');
  return Lower(authority.substr(0, colon));
}

std::string ResolveHlsUrl(std::string const& base, std::string const& reference) {
  if (!GetUrlScheme(reference).empty()) {
    return reference;
  }
  size_t const marker = base.find("://");
  size_t const pathStart = marker == std::string::npos ? std::string::npos : base.find('/', marker + 3);
  if (!reference.empty() && reference[0] == '/') {
    if (marker == std::string::npos) {
      return reference;
    }
    if (reference.size() > 1 && reference[1] == '/') {
      return base.substr(0, marker + 1) + reference; // scheme-relative
    }
    return (pathStart == std::string::npos ? base.substr(0, base.find_first_of("?#", marker + 3))
                                           : base.substr(0, pathStart)) +
           reference;
  }
  // The query goes first because it may hold slashes, which would move the last '/' out of the
  // path.
  std::string directory = base.substr(0, base.find_first_of("?#"));
  size_t const slash = directory.rfind('/');
  if (slash == std::string::npos || (marker != std::string::npos && slash < marker + 3)) {
    directory += '/';
  } else {
    directory = directory.substr(0, slash + 1);
  }
  return directory + reference;
}

std::vector<Oru::HlsInputProfile_t> ParseHlsMasterPlaylist(std::string const& text, std::string const& base) {
  std::vector<Oru::HlsInputProfile_t> profiles;
  std::vector<std::string> const lines = Lines(text);
  if (lines.empty() || !StartsWith(lines[0], "#EXTM3U")) {
    return profiles;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!StartsWith(lines[i], "#EXT-X-STREAM-INF:")) {
      continue;
    }
    Oru::HlsInputProfile_t profile;
    profile.bandwidth = static_cast<uint32_t>(std::strtoul(Attribute(lines[i], "BANDWIDTH").c_str(), nullptr, 10));
    size_t next = i + 1;
    // Stopping at the next variant tag keeps a variant without a URI from taking its successor's.
    // Such a variant is still added, with its URL left unset.
    while (next < lines.size() && lines[next][0] == '#' && !StartsWith(lines[next], "#EXT-X-STREAM-INF:")) {
      ++next; // comments and other tags may come between
    }
    if (next < lines.size() && lines[next][0] != '#') {
      profile.url = ResolveHlsUrl(base, lines[next]);
      i = next;
    }
    profiles.push_back(profile);
  }
  return profiles;
}

HlsKeyInfo_t ScanHlsMediaPlaylist(std::string const& text, std::string const& base) {
  HlsKeyInfo_t info;
  for (std::string const& line : Lines(text)) {
    if (StartsWith(line, "#EXT-X-KEY:") || StartsWith(line, "#EXT-X-SESSION-KEY:")) {
      std::string const method = Attribute(line, "METHOD");
      // The flags accumulate over all key tags, so a playlist that changes its method can set
      // both.
      info.aes128 = info.aes128 || method == "AES-128";
      info.sampleAes = info.sampleAes || method == "SAMPLE-AES";
      std::string const uri = Attribute(line, "URI");
      if (!uri.empty() && method != "NONE") {
        info.uris.push_back(ResolveHlsUrl(base, uri));
      }
    } else if (StartsWith(line, "#EXT-X-ENDLIST")) {
      info.endList = true;
    } else if (StartsWith(line, "#EXT-X-STREAM-INF:")) {
      info.master = true;
    }
  }
  return info;
}
