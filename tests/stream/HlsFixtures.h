#pragma once

// HLS content for the tests, made once per test program by separate ffmpeg
// hls-muxer runs and served by one HlsOrigin:
// - /a/a.m3u8: 320x180 H.264 with B-frames and two AAC streams (VOD);
// - /b/b.m3u8: 480x270 H.264 with one AAC stream (VOD);
// - /c/c.m3u8: b's stream AES-128 encrypted; its key URI is not served, so
//   only a configured key decrypts it; /d/d.m3u8 is its clear twin (same
//   packets), listed nowhere;
// - /master.m3u8: a, b and c with bandwidths 600000, 900000, 1200000.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "stream/HlsOrigin.h"

namespace HlsTest {

// The muxer takes its key option as 16 raw bytes: KEY_TEXT, whose bytes KEY_HEX spells.
constexpr char const* KEY_TEXT = "OruTestKey#2026!";
constexpr char const* KEY_HEX = "4f7275546573744b6579233230323621";
constexpr char const* WRONG_KEY_HEX = "00112233445566778899aabbccddeeff";

struct HlsContent {
  std::unique_ptr<HlsOrigin> origin;
  bool ready = false;
};

// The shared origin and content (made on first use); `ready` false when
// nginx or ffmpeg could not be run.
HlsContent& Content();

// The payloads of every packet of the first video stream of `url`, read with
// FFmpeg's own "hls" demuxer (the oracle).
std::vector<std::vector<uint8_t>> ReadVideoPackets(std::string const& url);
// Pictures FFmpeg's H.264 decoder makes of these payloads (in order).
int CountDecodedPictures(std::vector<std::vector<uint8_t>> const& payloads);

} // namespace HlsTest
