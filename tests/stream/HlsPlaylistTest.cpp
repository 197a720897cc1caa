// Playlist reading without FFmpeg: URL resolution, the variants of a master
// playlist, the keys of a media playlist.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stream/HlsIoHooks.h"
#include "stream/HlsPlaylist.h"

namespace {

// A relative reference replaces what follows the last slash of the base path, and the query of the
// base is dropped: "/live/master.m3u8?token=1" with "seg.ts" gives "/live/seg.ts". A reference
// with its own scheme, file: included, comes back unchanged, and local paths resolve like URLs.
TEST(HlsPlaylist, ReferencesResolveAgainstThePlaylistUrl) {
  struct Case_t {
    char const* base;
    char const* reference;
    char const* expected;
  };
  Case_t const cases[] = {
      {"http://h:8080/live/master.m3u8", "v1/index.m3u8", "http://h:8080/live/v1/index.m3u8"},
      {"http://h/live/master.m3u8?token=1", "seg.ts", "http://h/live/seg.ts"},
      {"http://h/live/master.m3u8", "/abs/seg.ts", "http://h/abs/seg.ts"},
      {"https://h/a/b.m3u8", "//cdn/x.ts", "https://cdn/x.ts"},
      {"http://h/a/b.m3u8", "http://other/x.ts", "http://other/x.ts"},
      {"http://h/a/b.m3u8", "file:///etc/passwd", "file:///etc/passwd"},
      {"http://h", "x.ts", "http://h/x.ts"},
      {"/srv/hls/master.m3u8", "v/i.m3u8", "/srv/hls/v/i.m3u8"},
  };
  for (Case_t const& c : cases) {
    EXPECT_EQ(ResolveHlsUrl(c.base, c.reference), c.expected) << c.base << " + " << c.reference;
  }
}

// The host comes back in lower case without user info or port, but an IPv6 address keeps its
// brackets. A colon inside a local path must not be taken for a scheme.
TEST(HlsPlaylist, HostAndSchemeOfUrls) {
  EXPECT_EQ(GetUrlHost("http://user:pw@Example.COM:8080/x"), "example.com");
  EXPECT_EQ(GetUrlHost("http://[::1]:80/x"), "[::1]");
  EXPECT_EQ(GetUrlHost("/local/path"), "");
  EXPECT_EQ(GetUrlScheme("HTTPS://h/x"), "https");
  EXPECT_EQ(GetUrlScheme("crypto+http://h/x"), "crypto+http");
  EXPECT_EQ(GetUrlScheme("/tmp/a:b"), "");
}

// AVERAGE-BANDWIDTH stands before BANDWIDTH so that a plain substring search would find 1000000
// instead of 1200000. The quoted CODECS value holds a comma, which must not split the attribute,
// and the line ends mix CRLF and LF. The last tag has no URI line and still yields a variant, with
// an empty URL.
TEST(HlsPlaylist, MasterVariantsComeInPlaylistOrder) {
  std::string const master = "#EXTM3U\r\n"
                             "#EXT-X-VERSION:3\r\n"
                             "#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=1000000,BANDWIDTH=1200000,CODECS=\"avc1.4d401f,mp4a."
                             "40.2\",RESOLUTION=1280x720\r\n"
                             "hi/index.m3u8\r\n"
                             "#EXT-X-STREAM-INF:RESOLUTION=320x180,BANDWIDTH=300000\n"
                             "# a comment between tag and URI\n"
                             "lo/index.m3u8\n"
                             "#EXT-X-STREAM-INF:BANDWIDTH=5\n";
  std::vector<Oru::HlsInputProfile_t> const expected{
      {1200000, "http://h/m/hi/index.m3u8"}, {300000, "http://h/m/lo/index.m3u8"}, {5, ""}};
  EXPECT_EQ(ParseHlsMasterPlaylist(master, "http://h/m/master.m3u8"), expected);
  EXPECT_TRUE(ParseHlsMasterPlaylist("<html>not a playlist</html>", "http://h/").empty());
}

// The later METHOD=NONE neither adds a URI nor clears aes128: the result tells what occurs
// anywhere in the playlist, not the state at its end.
TEST(HlsPlaylist, MediaPlaylistKeysAndEnd) {
  std::string const media = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n"
                            "#EXT-X-KEY:METHOD=AES-128,URI=\"keys/k1.bin\",IV=0x00000000000000000000000000000001\n"
                            "#EXTINF:2,\ns0.ts\n"
                            "#EXT-X-KEY:METHOD=NONE\n"
                            "#EXTINF:2,\ns1.ts\n#EXT-X-ENDLIST\n";
  HlsKeyInfo_t const info = ScanHlsMediaPlaylist(media, "http://h/v/index.m3u8");
  EXPECT_EQ(info.uris, std::vector<std::string>{"http://h/v/keys/k1.bin"});
  EXPECT_TRUE(info.aes128);
  EXPECT_FALSE(info.sampleAes);
  EXPECT_TRUE(info.endList);
  EXPECT_FALSE(info.master);
  // Without an ENDLIST tag the playlist counts as still growing.
  EXPECT_FALSE(ScanHlsMediaPlaylist("#EXTM3U\n#EXTINF:2,\ns0.ts\n", "http://h/").endList);
}

// A key is either 32 hexadecimal digits in any case or 16 raw characters.
TEST(HlsPlaylist, KeysAreHexadecimalOrRaw) {
  std::array<uint8_t, 16> key{};
  ASSERT_TRUE(HlsIoHooks::ParseKey("000102030405060708090A0b0c0d0e0f", key));
  for (size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(key[i], i);
  }
  ASSERT_TRUE(HlsIoHooks::ParseKey("OruTestKey#2026!", key));
  EXPECT_EQ(key[0], 'O');
  // In turn: empty, 4 digits, 32 characters ending in a non-hexadecimal "g", and 34 digits.
  for (char const* bad : {"", "0011", "000102030405060708090a0b0c0d0e0g", "000102030405060708090a0b0c0d0e0f00"}) {
    EXPECT_FALSE(HlsIoHooks::ParseKey(bad, key)) << bad;
  }
}

} // namespace
