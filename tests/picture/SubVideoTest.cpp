// Subtitle bitmaps: painting rectangles onto the canvas, bounds, times and
// shared bitmaps.

#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/mem.h>
}

#include "SubtitleTestSupport.h"
#include "Tz/MyPrintf.h"
#include "common/FfmpegConvert.h"
#include "picture/SubVideo.h"

namespace {

// Opaque red as a 0xAARRGGBB word, the same form in which CanvasPixel returns a pixel, so the two
// compare directly.
constexpr uint32_t RED = 0xFFFF0000u;

// A subtitle with one bitmap rectangle of colour index 1 (RED).
struct OwnedSubtitle_t {
  AVSubtitle sub{};
  // All buffers come from FFmpeg's allocator because avsubtitle_free() releases them, the
  // rectangle and the pointer array included.
  OwnedSubtitle_t(int x, int y, int w, int h, AVSubtitleType type = SUBTITLE_BITMAP) {
    sub.num_rects = 1;
    sub.rects = static_cast<AVSubtitleRect**>(av_calloc(1, sizeof(AVSubtitleRect*)));
    auto* rect = static_cast<AVSubtitleRect*>(av_mallocz(sizeof(AVSubtitleRect)));
    rect->type = type;
    rect->x = x;
    rect->y = y;
    rect->w = w;
    rect->h = h;
    rect->nb_colors = 2;
    // Sizes that are not positive still get one byte, so the cases with odd bounds have a valid
    // bitmap pointer. Casting before multiplying keeps the product out of int range trouble.
    size_t const pixels = w > 0 && h > 0 ? static_cast<size_t>(w) * static_cast<size_t>(h) : 1;
    rect->data[0] = static_cast<uint8_t*>(av_malloc(pixels));
    std::memset(rect->data[0], 1, pixels);
    rect->linesize[0] = w;
    rect->data[1] = static_cast<uint8_t*>(av_mallocz(AVPALETTE_SIZE));
    // Palette entries are four bytes wide, so offset 4 is entry 1, the index that fills the
    // bitmap. Entry 0 stays zero, which is fully transparent.
    std::memcpy(rect->data[1] + 4, &RED, 4);
    sub.rects[0] = rect;
    // Zero would be a real time; a test that wants a time stamp sets it afterwards.
    sub.pts = AV_NOPTS_VALUE;
  }
  ~OwnedSubtitle_t() { avsubtitle_free(&sub); }
};

struct RectCase_t {
  char const* name;
  int x, y, w, h;
  bool painted;
};

class SubVideoRectTest : public testing::TestWithParam<RectCase_t> {};

// Counts the red pixels on a 64 x 32 canvas. A rectangle that fits must paint exactly w * h of
// them and log nothing; one that doesn't fit must paint none at all, not even a clipped part, and
// log one line. The conversion returns true either way.
TEST_P(SubVideoRectTest, PaintsOnlyRectanglesInsideTheCanvas) {
  RectCase_t const& c = GetParam();
  OwnedSubtitle_t subtitle(c.x, c.y, c.w, c.h);
  SubVideo out;
  Tz::CLogCapture log;
  ASSERT_TRUE(SubVideo::ConvertAvSubtitleToVideo(&subtitle.sub, Sub2VideoParams_t{64, 32}, out));
  ASSERT_EQ(out.GetFrame()->width, 64);
  ASSERT_EQ(out.GetFrame()->height, 32);
  int painted = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 64; ++x) {
      painted += SubtitleTest::CanvasPixel(out.GetFrame(), x, y) == RED ? 1 : 0;
    }
  }
  if (c.painted) {
    EXPECT_EQ(painted, c.w * c.h);
    EXPECT_TRUE(log.Lines().empty());
  } else {
    EXPECT_EQ(painted, 0);
    char line[160];
    // The 0 only fills the place of the source line number. The comparison below takes the text
    // before the dash and the text from the colon on, and so skips that number.
    std::snprintf(line, sizeof(line), "Sub2VideoCopyRect()-%d: rectangle (%d %d %d %d) overflowing 64 32", 0, c.x, c.y,
                  c.w, c.h);
    ASSERT_EQ(log.Lines().size(), 1u);
    // The source line number is not part of the contract.
    std::string const got = log.Lines()[0];
    std::string const tail = std::string(line).substr(std::string(line).find(':'));
    EXPECT_EQ(got.substr(0, got.find('-')), "Sub2VideoCopyRect()");
    EXPECT_EQ(got.substr(got.find(':')), tail);
  }
}

// The first row ends exactly on the border: 54 + 10 = 64 and 22 + 10 = 32. One pixel more in
// either direction must be refused. In the last two rows x + w exceeds INT_MAX, so a bounds check
// that adds them as int could wrap to a negative sum and let the rectangle through.
INSTANTIATE_TEST_SUITE_P(Bounds, SubVideoRectTest,
                         testing::Values(RectCase_t{"TouchesRightAndBottom", 54, 22, 10, 10, true},
                                         RectCase_t{"OnePixelTooWide", 54, 22, 11, 10, false},
                                         RectCase_t{"OnePixelTooTall", 54, 22, 10, 11, false},
                                         RectCase_t{"NegativeX", -1, 0, 4, 4, false},
                                         RectCase_t{"NegativeY", 0, -1, 4, 4, false},
                                         RectCase_t{"WidthWrapsIntRange", 8, 0, INT_MAX, 1, false},
                                         RectCase_t{"XWrapsIntRange", INT_MAX, 0, 2, 1, false}),
                         [](testing::TestParamInfo<RectCase_t> const& param) { return param.param.name; });

// The rectangle covers pixel (0, 0) and has a red bitmap behind it, so a zero there shows that the
// type alone kept it from being painted.
TEST(SubVideoTest, TextOnlySubtitleGivesTransparentCanvasAndTrue) {
  OwnedSubtitle_t subtitle(0, 0, 4, 4, SUBTITLE_TEXT);
  SubVideo out;
  Tz::CLogCapture log;
  ASSERT_TRUE(SubVideo::ConvertAvSubtitleToVideo(&subtitle.sub, Sub2VideoParams_t{8, 8}, out));
  EXPECT_EQ(SubtitleTest::CanvasPixel(out.GetFrame(), 0, 0), 0u);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("non-bitmap subtitle"), std::string::npos);
}

// Display times are in milliseconds and the subtitle's pts in microseconds, while the results
// count at 90 kHz. So 500 ms becomes 45000 and 3500 ms becomes 315000; with the pts of 10 s, or
// 900000, added they give 945000 and 1215000.
TEST(SubVideoTest, TimesComeFromDisplayWindowAndPts) {
  OwnedSubtitle_t subtitle(0, 0, 2, 2);
  subtitle.sub.start_display_time = 500;
  subtitle.sub.end_display_time = 3500;
  subtitle.sub.pts = 10 * 1000000LL;
  SubVideo out;
  ASSERT_TRUE(SubVideo::ConvertAvSubtitleToVideo(&subtitle.sub, Sub2VideoParams_t{8, 8}, out));
  EXPECT_EQ(out.GetStartTime(), Oru::Pcr(45000, 0));
  EXPECT_EQ(out.GetEndTime(), Oru::Pcr(315000, 0));
  EXPECT_EQ(out.GetLastPts(), Oru::Pcr(945000, 0));
  EXPECT_EQ(out.GetEndPts(), Oru::Pcr(1215000, 0));
  EXPECT_EQ(out.GetFrame()->pts, 945000); // the frame carries its issue time

  // Without a pts the window is still converted, 2000 ms to 180000, but the two absolute times
  // must be invalid rather than counted from zero.
  OwnedSubtitle_t noPts(0, 0, 2, 2);
  noPts.sub.end_display_time = 2000;
  SubVideo other;
  ASSERT_TRUE(SubVideo::ConvertAvSubtitleToVideo(&noPts.sub, Sub2VideoParams_t{8, 8}, other));
  EXPECT_FALSE(other.GetLastPts().IsValid());
  EXPECT_FALSE(other.GetEndPts().IsValid());
  EXPECT_EQ(other.GetEndTime(), Oru::Pcr(180000, 0));
}

TEST(SubVideoTest, BlankingACopyLeavesTheOriginalBitmap) {
  OwnedSubtitle_t subtitle(0, 0, 8, 8);
  SubVideo first;
  ASSERT_TRUE(SubVideo::ConvertAvSubtitleToVideo(&subtitle.sub, Sub2VideoParams_t{8, 8}, first));
  // Construction and assignment are separate paths, and both copies are blanked before the
  // original is read, so either one writing into a shared bitmap would show.
  SubVideo copy(first);
  SubVideo assigned;
  assigned = first;
  ASSERT_TRUE(SubVideo::GenerateVideoEmptyData(Sub2VideoParams_t{8, 8}, copy));
  ASSERT_TRUE(SubVideo::GenerateVideoEmptyData(Sub2VideoParams_t{8, 8}, assigned));
  EXPECT_EQ(SubtitleTest::CanvasPixel(copy.GetFrame(), 3, 3), 0u);
  EXPECT_EQ(SubtitleTest::CanvasPixel(first.GetFrame(), 3, 3), RED);
}

TEST(SubVideoTest, CanvasWithoutSizeFailsWithOneLine) {
  OwnedSubtitle_t subtitle(0, 0, 2, 2);
  SubVideo out;
  Tz::CLogCapture log;
  EXPECT_FALSE(SubVideo::ConvertAvSubtitleToVideo(&subtitle.sub, Sub2VideoParams_t{0, 0}, out));
  ASSERT_EQ(log.Lines().size(), 1u);
  // rfind() with position 0 can match only at the start, which makes this a prefix test and leaves
  // the line number open.
  EXPECT_EQ(log.Lines()[0].rfind("Sub2VideoGetBlankFrame()-", 0), 0u);
  SubVideo none(nullptr);
  EXPECT_FALSE(SubVideo::GenerateVideoEmptyData(Sub2VideoParams_t{8, 8}, none));
  EXPECT_FALSE(SubVideo::ConvertAvSubtitleToVideo(nullptr, Sub2VideoParams_t{8, 8}, out));
}

} // namespace
