#pragma once

#include <string>
#include <vector>

#include "Oru/HlsInputConfig.h"

// Reading of HLS playlist text, independent of FFmpeg's demuxer: the variants
// of a master playlist, the key URIs and methods of a media playlist, and
// URL resolution against the playlist's own URL.

// `reference` made absolute against `base` (a URL with a scheme): kept when it
// has a scheme of its own, joined to the scheme and authority of `base` when
// it starts with '/', otherwise to the directory of `base` (its path up to the
// last '/', without query).
std::string ResolveHlsUrl(std::string const& base, std::string const& reference);

// The scheme of `url` in lower case ("http", "file"), empty when it has none.
std::string GetUrlScheme(std::string const& url);

// The host of `url` ("example.com" of "http://u:p@example.com:8080/x"), in
// lower case, empty when it has no authority.
std::string GetUrlHost(std::string const& url);

// The variants of a master playlist in playlist order: the BANDWIDTH of each
// #EXT-X-STREAM-INF and the URI on the line after it, resolved against
// `base`. Empty when the text is not a master playlist.
std::vector<Oru::HlsInputProfile_t> ParseHlsMasterPlaylist(std::string const& text, std::string const& base);

struct HlsKeyInfo_t {
  std::vector<std::string> uris; // resolved URIs of every #EXT-X-KEY with a URI
  bool aes128 = false;           // some key is METHOD=AES-128
  bool sampleAes = false;        // some key is METHOD=SAMPLE-AES
  bool endList = false;          // the playlist carries #EXT-X-ENDLIST
  bool master = false;           // the text lists variants (#EXT-X-STREAM-INF)
};
HlsKeyInfo_t ScanHlsMediaPlaylist(std::string const& text, std::string const& base);
