/*
 * Checks that Tz::CLogCapture records what Tz::MyPrintf formats, whole and with a newline only
 * where the format has one, and that the innermost living capture gets the line.
 */
#include <string>

#include <gtest/gtest.h>

#include "Tz/MyPrintf.h"

namespace {

TEST(MyPrintf, CaptureReceivesEachLineExactlyAsFormatted) {
  Tz::CLogCapture capture;
  Tz::MyPrintf("FfmpegAudioDecoder:: Codec not found: %s", "aac");
  Tz::MyPrintf("Missing buffer for plane %zu\n", static_cast<size_t>(2));
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{"FfmpegAudioDecoder:: Codec not found: aac", "Missing buffer for plane 2\n"}));
  EXPECT_EQ(capture.Count("Missing buffer for plane 2\n"), 1u);
}

TEST(MyPrintf, LongLinesAreNotCut) {
  Tz::CLogCapture capture;
  std::string const text(5000, 'x');
  Tz::MyPrintf("<%s>", text.c_str());
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(capture.Lines()[0], "<" + text + ">");
}

TEST(MyPrintf, NestedCapturesRestoreTheOuterOne) {
  Tz::CLogCapture outer;
  {
    Tz::CLogCapture inner;
    Tz::MyPrintf("inner");
    EXPECT_EQ(inner.Lines().size(), 1u);
  }
  // The inner capture is gone, so outer receives lines again; it must not hold "inner" as well.
  Tz::MyPrintf("outer");
  EXPECT_EQ(outer.Lines(), std::vector<std::string>{"outer"});
}

} // namespace
