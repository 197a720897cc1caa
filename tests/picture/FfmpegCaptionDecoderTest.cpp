// Closed captions: the "ccdecoder" renderer plug-in decoding CEA-608 of our
// generator, and the copy of its page into the subtitle canvas.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Oru/CaptionDecoder.h"
#include "Oru/Plugin.h"
#include "SubtitleTestSupport.h"
#include "Tz/MyPrintf.h"
#include "picture/FfmpegCaptionDecoder.h"
#include "tools/SubtitleFixtures.h"

namespace {

using OruFixtures::CaptionMode_e;

// Feeds caption units one by one; the last page rendered, if any.
struct Rendered_t {
  // Stays false when Decode refused every unit, which keeps "no page came" apart from "a page came
  // and is blank".
  bool any = false;
  SubVideo canvas;
};

// Decode returning true marks a new page, and a later page replaces an earlier one. The decoder
// belongs to the caller, so a second Feed on it continues with the caption state the first one
// left; the tests that load and then show a caption rely on this.
Rendered_t Feed(FfmpegCaptionDecoder& decoder, std::vector<OruFixtures::Bytes> const& units, int64_t firstPts) {
  Rendered_t rendered;
  int64_t pts = firstPts;
  for (auto const& unit : units) {
    SubVideo out;
    if (decoder.Decode(SubtitleTest::MakeUnit(unit, Oru::Pcr(pts, 0)), out)) {
      rendered.any = true;
      rendered.canvas = out;
    }
    // One frame at 30000/1001 frames per second is 90000 * 1001 / 30000 = 3003 ticks. The time
    // moves on for units without a page too.
    pts += 3003;
  }
  return rendered;
}

struct Counts_t {
  int transparent = 0;
  int white = 0; // text
  int black = 0; // the box behind it
  int other = 0;
  // Rows with y > height / 2 that hold at least one non-zero pixel; for a height of 480 these are
  // rows 241 to 479.
  int opaqueRowsBelowHalf = 0;
};

// Each pixel lands in exactly one of the four colour counts, so they add up to width * height.
// Only the value 0 is transparent: a half-transparent or coloured pixel goes to other.
Counts_t Count(AVFrame const* frame) {
  Counts_t counts;
  for (int y = 0; y < frame->height; ++y) {
    bool opaqueRow = false;
    for (int x = 0; x < frame->width; ++x) {
      uint32_t const pixel = SubtitleTest::CanvasPixel(frame, x, y);
      if (pixel == 0) {
        ++counts.transparent;
        continue;
      }
      opaqueRow = true;
      if (pixel == 0xFFFFFFFFu) {
        ++counts.white;
      } else if (pixel == 0xFF000000u) {
        ++counts.black;
      } else {
        ++counts.other;
      }
    }
    counts.opaqueRowsBelowHalf += opaqueRow && y > frame->height / 2 ? 1 : 0;
  }
  return counts;
}

class CaptionModeTest : public testing::TestWithParam<CaptionMode_e> {};

TEST_P(CaptionModeTest, RendersTextOnBoxTransparentElsewhere) {
  FfmpegCaptionDecoder decoder;
  Rendered_t const rendered = Feed(decoder, OruFixtures::MakeCea608Caption(GetParam(), "HELLO CAPTIONS"), 90000);
  ASSERT_TRUE(rendered.any);
  AVFrame const* frame = rendered.canvas.GetFrame();
  ASSERT_GT(frame->width, 0);
  Counts_t const counts = Count(frame);
  EXPECT_GT(counts.white, 0);
  EXPECT_GT(counts.black, 0);
  // Text and box must be pure white and opaque black, so a smoothed glyph edge or a translucent
  // box would already fail here.
  EXPECT_EQ(counts.other, 0);
  // 14 characters of one row: most of the page stays transparent; the row is at the bottom.
  EXPECT_GT(counts.transparent, frame->width * frame->height * 3 / 4);
  EXPECT_GT(counts.opaqueRowsBelowHalf, 0);
  EXPECT_EQ(SubtitleTest::CanvasPixel(frame, 0, 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, CaptionModeTest,
                         testing::Values(CaptionMode_e::POP_ON, CaptionMode_e::ROLL_UP, CaptionMode_e::PAINT_ON));

TEST(FfmpegCaptionDecoderTest, PopOnShowsNothingBeforeEndOfCaptionAndEraseClears) {
  FfmpegCaptionDecoder decoder;
  std::vector<OruFixtures::Bytes> units = OruFixtures::MakeCea608Caption(CaptionMode_e::POP_ON, "HELLO");
  // The split relies on the generator putting the end of caption into the last three units; if it
  // emits more or fewer, both halves of this test change their meaning.
  std::vector<OruFixtures::Bytes> const loading(units.begin(), units.end() - 3); // without end of caption
  Rendered_t const before = Feed(decoder, loading, 0);
  // A blank page and no page at all are both accepted. The test of any comes first so that Count
  // never reads the canvas of a page that was not rendered.
  EXPECT_TRUE(!before.any || Count(before.canvas.GetFrame()).white == 0);
  // The remaining units go to the same decoder, one second later, and must show the text loaded by
  // the first call.
  Rendered_t const shown = Feed(decoder, std::vector<OruFixtures::Bytes>(units.end() - 3, units.end()), 90000);
  ASSERT_TRUE(shown.any);
  EXPECT_GT(Count(shown.canvas.GetFrame()).white, 0);
  Rendered_t const erased = Feed(decoder, OruFixtures::MakeCea608Erase(), 180000);
  // The erase has to arrive as a page of its own; without one, a viewer of the canvases would keep
  // the old text.
  ASSERT_TRUE(erased.any);
  EXPECT_EQ(Count(erased.canvas.GetFrame()).white, 0);
}

TEST(FfmpegCaptionDecoderTest, WithoutTheRendererEveryUnitFailsAfterOneLine) {
  Oru::Plugin::Instance().Initialize(FfmpegCaptionDecoder::PLUGIN_NAME);
  auto& factory = Oru::PluginFactory<Oru::CaptionDecoder>::Instance();
  // The registrar is fetched while the plug-in is still registered, because the same pointer is
  // needed to register it again below.
  Oru::IPluginRegistrar<Oru::CaptionDecoder>* registrar = factory.Find(FfmpegCaptionDecoder::PLUGIN_NAME);
  ASSERT_NE(registrar, nullptr);
  factory.Unregister(FfmpegCaptionDecoder::PLUGIN_NAME);
  // The message is expected on standard output and not in the log, so both are captured, and
  // before the decoder exists, to include what its constructor prints.
  testing::internal::CaptureStdout();
  Tz::CLogCapture log;
  {
    FfmpegCaptionDecoder decoder;
    for (auto const& unit : OruFixtures::MakeCea608Caption(CaptionMode_e::POP_ON, "HELLO")) {
      SubVideo out;
      // EXPECT, not ASSERT: an early return here would leave the factory without the plug-in for
      // the tests that follow.
      EXPECT_FALSE(decoder.Decode(SubtitleTest::MakeUnit(unit, Oru::Pcr(0, 0)), out));
    }
  }
  std::string const printed = testing::internal::GetCapturedStdout();
  // Restored before the results are checked, so that a failed expectation cannot affect other
  // tests in this process.
  factory.Register(FfmpegCaptionDecoder::PLUGIN_NAME, registrar);
  // The exact comparison also proves that the later units do not print the line again.
  EXPECT_EQ(printed, "No plugin found for ccdecoder\n");
  EXPECT_TRUE(log.Lines().empty());
}

// A page of w x h pixels whose every pixel tells its position.
Oru::GenerateBitmap::BitmapInfo_t MakePage(int w, int h, uint64_t extraBytes = 0) {
  Oru::GenerateBitmap::BitmapInfo_t page;
  page.width = w;
  page.height = h;
  page.bitmap =
      Tz::CSlice<unsigned char>::Allocate(static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 4 + extraBytes);
  auto* pixels = reinterpret_cast<uint32_t*>(page.bitmap.GetData());
  for (int i = 0; i < w * h; ++i) {
    // The index counts row by row: in a page 5 wide, pixel (2, 1) is 0xFF000007. Bytes asked for
    // with extraBytes lie behind the last pixel and are not written here.
    pixels[i] = 0xFF000000u | static_cast<uint32_t>(i);
  }
  page.startTime = 9000;
  page.endTime = 90000;
  return page;
}

TEST(FfmpegCaptionDecoderTest, PageRowsLandOnPaddedCanvasRows) {
  // 5 pixels are 20 bytes; the canvas rows are padded to 32.
  Oru::GenerateBitmap::BitmapInfo_t const page = MakePage(5, 3);
  SubVideo out;
  ASSERT_TRUE(FfmpegCaptionDecoder::ConvertBitmapToVideo(SubtitleTest::MakeUnit({1}, Oru::Pcr(900000, 0)), page, out));
  // Without padding, one block copy of the whole page would pass the pixel checks as well; this
  // makes sure that rows must be copied one by one.
  ASSERT_GT(out.GetFrame()->linesize[0], 20);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x) {
      EXPECT_EQ(SubtitleTest::CanvasPixel(out.GetFrame(), x, y), 0xFF000000u | static_cast<uint32_t>(y * 5 + x));
    }
  }
  // The times of the page are offsets from the time of the unit: 900000 + 9000 and 900000 + 90000.
  EXPECT_EQ(out.GetLastPts(), Oru::Pcr(909000, 0));
  EXPECT_EQ(out.GetEndPts(), Oru::Pcr(990000, 0));
}

TEST(FfmpegCaptionDecoderTest, PageSizeLimits) {
  SubVideo probe;
  ASSERT_TRUE(SubVideo::Sub2VideoGetBlankFrame(Sub2VideoParams_t{16, 4}, probe));
  // The limit is measured on a blank canvas of the same size, since it depends on the row padding.
  // With a linesize of 64 it is 256 bytes, so the page below gets no extra bytes and the one after
  // it gets one.
  auto const frameBytes = static_cast<uint64_t>(4 * probe.GetFrame()->linesize[0]);
  Oru::AccessUnit const unit = SubtitleTest::MakeUnit({1}, Oru::Pcr());
  {
    SubVideo out;
    Oru::GenerateBitmap::BitmapInfo_t const exact = MakePage(16, 4, frameBytes - 16 * 4 * 4);
    ASSERT_TRUE(FfmpegCaptionDecoder::ConvertBitmapToVideo(unit, exact, out));
    // The unit has no valid time, so the offsets of the page have nothing to be added to and both
    // times stay invalid.
    EXPECT_FALSE(out.GetLastPts().IsValid());
    EXPECT_FALSE(out.GetEndPts().IsValid());
  }
  {
    SubVideo out;
    Tz::CLogCapture log;
    Oru::GenerateBitmap::BitmapInfo_t const oneMore = MakePage(16, 4, frameBytes - 16 * 4 * 4 + 1);
    EXPECT_FALSE(FfmpegCaptionDecoder::ConvertBitmapToVideo(unit, oneMore, out));
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{"FfmpegCaptionDecoder: The bitmap(" + std::to_string(frameBytes + 1) +
                                       ") size is larger than the frame(" + std::to_string(frameBytes) + ")."});
  }
  {
    SubVideo out;
    Oru::GenerateBitmap::BitmapInfo_t shortPage = MakePage(16, 4);
    // One byte less than 16 * 4 pixels need, 255 instead of 256: the page must be refused, not
    // read past its end.
    shortPage.bitmap = shortPage.bitmap.Sub(0, 16 * 4 * 4 - 1);
    Tz::CLogCapture log;
    EXPECT_FALSE(FfmpegCaptionDecoder::ConvertBitmapToVideo(unit, shortPage, out));
    EXPECT_EQ(log.Lines().size(), 1u);
  }
}

} // namespace
