/*
 * Feeds a deinterlacer two runs of flat pictures back to back, where the second run may differ in
 * size or scan type, and checks what a subscriber has collected after draining. Each case row
 * holds the two runs and the expected number of output pictures. One parameterised test body
 * serves all the rows, so a new kind of change needs just a new row.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "Oru/Picture.h"
#include "picture/FfmpegPictureDeinterlacer.h"
#include "picture/PictureTestSupport.h"
#include "video/VideoTestSupport.h"

namespace {

using Oru::PictureInfo_t;
using PictureTest::Bytes;
using PictureTest::RawFormat_t;

struct Segment_t {
  RawFormat_t format;
  PictureInfo_t::ScanType_e scan;
  int count;
};

struct StreamChangeCase_t {
  char const* name;
  Segment_t first;
  Segment_t second;
  size_t outputs;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct; without it a failure would print the raw bytes of the case.
void PrintTo(StreamChangeCase_t const& change, std::ostream* os) { *os << change.name; }

class DeinterlacerStreamChanges : public testing::TestWithParam<StreamChangeCase_t> {};

// A change of size or of scan type in the middle of a stream: every field of
// the pictures before it comes out, and all in time order. A short run of
// progressive pictures amid interlaced ones is deinterlaced with them; a
// longer one passes as it is.
TEST_P(DeinterlacerStreamChanges, LoseNoFieldAndKeepTheOrder) {
  StreamChangeCase_t const& change = GetParam();
  FfmpegPictureDeinterlacer deinterlacer;
  VideoTest::PictureCollector collector;
  deinterlacer.Subscribe(collector.Functor());
  // The time runs on across both segments, which lets one strictly rising check cover the join as
  // well.
  int64_t pts = 0;
  for (Segment_t const& segment : {change.first, change.second}) {
    // Packed 4:2:0 takes one and a half bytes per pixel: 64 x 48 gives 4608 bytes.
    Bytes const raw(static_cast<size_t>(segment.format.width * segment.format.height * 3 / 2), 100);
    for (int i = 0; i < segment.count; ++i, pts += 3600) {
      deinterlacer.PutPicture(PictureTest::MakePicture(segment.format, raw, pts, segment.scan));
    }
  }
  ASSERT_TRUE(deinterlacer.Drain());
  std::vector<Oru::Picture> const pictures = collector.Pictures();
  // This has to be an ASSERT: the last check calls back(), which needs a non-empty vector.
  ASSERT_EQ(pictures.size(), change.outputs);
  for (size_t i = 1; i < pictures.size(); ++i) {
    EXPECT_LT(pictures[i - 1].GetPts().GetBase(), pictures[i].GetPts().GetBase()) << "picture " << i;
  }
  EXPECT_EQ(pictures.back().GetWidth(), change.second.format.width);
}

constexpr auto INTERLACED = PictureInfo_t::SCAN_TYPE_INTERLACED;
constexpr auto PROGRESSIVE = PictureInfo_t::SCAN_TYPE_PROGRESSIVE;
RawFormat_t const SMALL{64, 48, PictureInfo_t::PIXEL_FORMAT_YUV420P};
RawFormat_t const LARGE{96, 64, PictureInfo_t::PIXEL_FORMAT_YUV420P};

// An interlaced picture counts for two outputs, a progressive one that passes through for one.
// SizeChange gives (4 + 3) * 2 = 14 and ProgressiveToInterlaced 3 + 4 * 2 = 11.
// InterlacedToProgressive expects 19 = 8 + 4 * 2 + 3, so four of its seven progressive pictures
// still come out doubled.
INSTANTIATE_TEST_SUITE_P(
    Changes, DeinterlacerStreamChanges,
    testing::Values(StreamChangeCase_t{"SizeChange", {SMALL, INTERLACED, 4}, {LARGE, INTERLACED, 3}, 14},
                    StreamChangeCase_t{"ShortProgressiveRun", {SMALL, INTERLACED, 4}, {SMALL, PROGRESSIVE, 3}, 14},
                    StreamChangeCase_t{"InterlacedToProgressive", {SMALL, INTERLACED, 4}, {SMALL, PROGRESSIVE, 7}, 19},
                    StreamChangeCase_t{
                        "ToProgressiveOfAnotherSize", {SMALL, INTERLACED, 4}, {LARGE, PROGRESSIVE, 3}, 11},
                    StreamChangeCase_t{"ProgressiveToInterlaced", {SMALL, PROGRESSIVE, 3}, {SMALL, INTERLACED, 4}, 11}),
    [](testing::TestParamInfo<StreamChangeCase_t> const& param) { return std::string(param.param.name); });

} // namespace
