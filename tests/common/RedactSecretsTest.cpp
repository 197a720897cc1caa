// Secrets in log lines: URL user information and the values of query
// parameters with secret-sounding names, and nothing else.

#include <string>

#include <gtest/gtest.h>

#include "common/RedactSecrets.h"

namespace {

TEST(RedactSecrets, SecretsInUrlsAreMaskedAndTheRestIsKept) {
  struct Case {
    char const* text;
    char const* expected;
  };
  for (Case const& c : {
           // user information, with or without a password
           Case{"rtmp://user:s3cret@live.example.com/app/stream", "rtmp://***@live.example.com/app/stream"},
           Case{"Opening 'https://token@host/a.m3u8' for reading", "Opening 'https://***@host/a.m3u8' for reading"},
           Case{"rtsp://admin:p@ss@10.0.0.1:554/ch1", "rtsp://***@10.0.0.1:554/ch1"}, // the last @ ends it
           Case{"two: http://a:b@x/ and ftp://c:d@y/", "two: http://***@x/ and ftp://***@y/"},
           Case{"http://host/path@not-a-user", "http://host/path@not-a-user"}, // past the authority
           // query parameters by name, in any case, anywhere in the query
           Case{"https://h/p.m3u8?token=abc&x=1", "https://h/p.m3u8?token=***&x=1"},
           Case{"https://h/p?x=1&API_KEY=k1#top", "https://h/p?x=1&API_KEY=***#top"},
           Case{"https://h/p?X-Amz-Signature=0f3a&X-Amz-Date=2026", "https://h/p?X-Amz-Signature=***&X-Amz-Date=2026"},
           Case{"rtmp://h/app?passwd=x;auth_code=y", "rtmp://h/app?passwd=***;auth_code=***"},
           Case{"https://h/p?access_token=t1 failed: 403", "https://h/p?access_token=*** failed: 403"},
           Case{"https://u:p@h/k?key=v&keep=1", "https://***@h/k?key=***&keep=1"},
           // nothing secret
           Case{"https://h/p?x=1&y=2", "https://h/p?x=1&y=2"},
           Case{"https://h/p?token=", "https://h/p?token="},
           Case{"Invalid data found when processing input", "Invalid data found when processing input"},
           Case{"a@b ? c & d = e", "a@b ? c & d = e"},
           Case{"", ""},
       }) {
    EXPECT_EQ(RedactSecrets(c.text), c.expected) << c.text;
  }
}

} // namespace
