#pragma once

#include <cstdint>
#include <string>

namespace Oru {

// Configuration of an HLS input. Mode 0: `url` is a master playlist whose
// variants are the profiles and `profile` selects one by its URL; mode 1:
// `profile` is opened directly; other modes leave the input idle.
struct HlsInputConfig_t {
  uint32_t mode = 0;
  std::string url;
  std::string profile;
  uint32_t keyType = 0; // 1: decrypt with `key`; 0: no key
  std::string key;      // 32 hexadecimal digits (or 16 raw bytes) of an AES-128 key
  uint32_t timeout = 0; // milliseconds of each network read or write; 0: FFmpeg's default
  std::string interface;
  bool raw = false; // deliver the packets without stream analysis
  std::string host; // HTTP Host header (transport-stream input)
};

// One variant of a master playlist: its bandwidth and its playlist URL.
struct HlsInputProfile_t {
  uint32_t bandwidth = 0;
  std::string url;
  bool operator==(HlsInputProfile_t const& other) const { return bandwidth == other.bandwidth && url == other.url; }
};

// Status of an HLS input. `status`: 0 idle, 1 open failed (retrying),
// 2 connecting, 3 nothing to play, 4 profiles listed (none selected),
// 5 selected profile not listed, 6 connected, 7 end of stream. `keyType`: 1
// the stream is AES-128 encrypted, 2 SAMPLE-AES, 0 clear or unknown.
struct HlsStatus_t {
  uint32_t status = 0;
  uint32_t keyType = 0;
  uint64_t extra = 0;
};

} // namespace Oru
