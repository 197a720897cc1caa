// FFmpeg's log through the plug-in's log channel: one line per message with
// the logging object's name, parts joined, secrets redacted, FFmpeg's level
// respected.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "Tz/MyPrintf.h"
#include "common/FfmpegLogRouting.h"
#include "common/FfmpegPtr.h"

namespace {

using Lines = std::vector<std::string>;

// Routes FFmpeg's log at error level for one test and restores FFmpeg's own.
class FfmpegLogRoutingTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_level = av_log_get_level();
    av_log_set_level(AV_LOG_ERROR);
    RouteFfmpegLog();
  }
  void TearDown() override {
    av_log_set_callback(&av_log_default_callback);
    av_log_set_level(m_level);
  }

private:
  int m_level = AV_LOG_INFO;
};

TEST_F(FfmpegLogRoutingTest, MessagesBecomeOneLineEachWithTheObjectsName) {
  Ffmpeg::CodecContextPtr h264(avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264)));
  Ffmpeg::FormatContextPtr format(avformat_alloc_context());
  Tz::CLogCapture capture;
  av_log(h264.get(), AV_LOG_ERROR, "no frame!\n");
  av_log(format.get(), AV_LOG_ERROR, "Invalid %s of %d bytes\n", "packet", 12);
  // One message in parts, as FFmpeg's own helpers log them.
  av_log(h264.get(), AV_LOG_ERROR, "first part, ");
  av_log(h264.get(), AV_LOG_ERROR, "second part, ");
  av_log(h264.get(), AV_LOG_ERROR, "end\n");
  // Two lines in one message, and a message without an object.
  av_log(h264.get(), AV_LOG_FATAL, "line one\nline two\n");
  av_log(nullptr, AV_LOG_ERROR, "without an object\n");
  av_log(h264.get(), AV_LOG_ERROR, "\n"); // an empty line gives nothing
  EXPECT_EQ(capture.Lines(),
            (Lines{"[h264] no frame!", "[AVFormatContext] Invalid packet of 12 bytes",
                   "[h264] first part, second part, end", "[h264] line one", "[h264] line two", "without an object"}));
}

TEST_F(FfmpegLogRoutingTest, MessagesAboveFfmpegsLevelAreDropped) {
  Ffmpeg::CodecContextPtr aac(avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_AAC)));
  Tz::CLogCapture capture;
  av_log(aac.get(), AV_LOG_WARNING, "a warning\n");
  av_log(aac.get(), AV_LOG_INFO, "some information\n");
  av_log(aac.get(), AV_LOG_ERROR, "an error\n");
  av_log_set_level(AV_LOG_WARNING);
  av_log(aac.get(), AV_LOG_WARNING, "a warning now shown\n");
  EXPECT_EQ(capture.Lines(), (Lines{"[aac] an error", "[aac] a warning now shown"}));
}

TEST_F(FfmpegLogRoutingTest, UrlSecretsNeverReachTheLog) {
  Ffmpeg::FormatContextPtr format(avformat_alloc_context());
  Tz::CLogCapture capture;
  av_log(format.get(), AV_LOG_ERROR, "Failed to open '%s': %s\n", "rtmp://user:pw@example.com/live?key=abc&x=1",
         "Connection refused");
  // A secret split over two parts of one message is still found.
  av_log(format.get(), AV_LOG_ERROR, "Opening https://ex.com/a.ts?tok");
  av_log(format.get(), AV_LOG_ERROR, "en=t0k3n for reading\n");
  EXPECT_EQ(capture.Lines(), (Lines{"[AVFormatContext] Failed to open 'rtmp://***@example.com/live?key=***&x=1': "
                                    "Connection refused",
                                    "[AVFormatContext] Opening https://ex.com/a.ts?token=*** for reading"}));
}

// Parts are joined per thread: two threads logging at once do not mix
// their parts into each other's lines.
TEST_F(FfmpegLogRoutingTest, PartsOfDifferentThreadsAreNotMixed) {
  constexpr int LINES = 200;
  Tz::CLogCapture capture;
  auto logger = [](char const* name) {
    for (int i = 0; i < LINES; ++i) {
      av_log(nullptr, AV_LOG_ERROR, "%s ", name);
      av_log(nullptr, AV_LOG_ERROR, "%d\n", i);
    }
  };
  std::thread first(logger, "first");
  std::thread second(logger, "second");
  first.join();
  second.join();
  Lines const lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u * LINES);
  int next[2] = {0, 0};
  for (std::string const& line : lines) {
    bool const isFirst = line.rfind("first ", 0) == 0;
    int& expected = next[isFirst ? 0 : 1];
    EXPECT_EQ(line, (isFirst ? "first " : "second ") + std::to_string(expected));
    ++expected;
  }
}

} // namespace
