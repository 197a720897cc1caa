/*
 * Feeds generated pictures to the scaler and checks what its subscriber receives: pixels against
 * libswscale called directly, letterbox boxes against worked-out geometry, and order, draining and
 * teardown under threads. A typical test configures the output, subscribes, puts pictures, drains
 * and only then reads the results, because scaling runs on a pool and delivery on a sender thread.
 * Pass-through is the exception and delivers inside PutPicture. The threading tests replace the
 * job submission with one that can hold, skip and count jobs, and identify pictures by their
 * timestamps.
 */
#include "picture/FfmpegPictureScaler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "Oru/Picture.h"
#include "Tz/MyPrintf.h"
#include "common/FfmpegConvert.h"
#include "picture/PictureTestSupport.h"
#include "support/Fixture.h"
#include "video/VideoTestSupport.h"

namespace {

using Oru::PictureInfo_t;
using Oru::PictureScaler;
using PictureTest::Bytes;
using PictureTest::RawFormat_t;

PictureInfo_t::PixelFormat_t Format(PictureInfo_t::PixelFormat_e format) {
  PictureInfo_t::PixelFormat_t pixelFormat;
  pixelFormat.format = format;
  return pixelFormat;
}

// A picture of testsrc2 content (frame `index` of a 25 fps run) in the layout.
Oru::Picture SourcePicture(RawFormat_t const& format, int index = 0,
                           PictureInfo_t::ScanType_e scan = PictureInfo_t::SCAN_TYPE_PROGRESSIVE) {
  // Size and pixel format are part of the fixture's name, so two layouts never share a file. The
  // five raw frames in it are split by the same layout they were written with.
  std::string const size = std::to_string(format.width) + "x" + std::to_string(format.height);
  std::string const pixFmt = PictureTest::PixelFormatName(format.format);
  std::string const path =
      OruTest::Fixture("testsrc2_" + size + "_" + pixFmt + ".yuv",
                       {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25", "-vf",
                        "scale=" + std::to_string(format.width) + ":" + std::to_string(format.height), "-frames:v", "5",
                        "-pix_fmt", pixFmt, "-f", "rawvideo"});
  std::vector<Bytes> const frames = PictureTest::SplitRawFrames(OruTest::ReadFile(path), format);
  EXPECT_EQ(frames.size(), 5u);
  // The content repeats every five frames while the time keeps growing: index 6 shows frame 1 but
  // gets the time 6 * 3600 = 21600.
  return PictureTest::MakePicture(format, frames.at(static_cast<size_t>(index % 5)), index * 3600, scan);
}

// libswscale itself, with the scaler's flags, into a picture laid out like the result.
Oru::Picture SwsOracle(Oru::Picture const& source, int width, int height, PictureInfo_t::PixelFormat_e format) {
  // The description is copied before it is changed, since the source picture still uses its own.
  // Everything but size and format carries over.
  auto info = std::make_shared<PictureInfo_t>(*source.GetInfo());
  info->width = width;
  info->height = height;
  info->pixelFormat.format = format;
  Oru::Picture result(info, source.GetPts(), true);
  SwsContext* context = sws_getContext(static_cast<int>(source.GetWidth()), static_cast<int>(source.GetHeight()),
                                       ConvertToAvFramePixelFormat(source.GetInfo()->pixelFormat.format), width, height,
                                       ConvertToAvFramePixelFormat(format), SWS_BILINEAR, nullptr, nullptr, nullptr);
  EXPECT_NE(context, nullptr);
  uint8_t const* src[4] = {};
  int srcStride[4] = {};
  uint8_t* dst[4] = {};
  int dstStride[4] = {};
  // libswscale takes arrays of four planes. Only three are filled here, and the fourth stays null
  // with a stride of 0.
  for (uint64_t i = 0; i < 3; ++i) {
    src[i] = source.GetChannel(i).GetData();
    srcStride[i] = static_cast<int>(source.GetChannelLineSize(i));
    dst[i] = result.GetChannel(i).GetData();
    dstStride[i] = static_cast<int>(result.GetChannelLineSize(i));
  }
  sws_scale(context, src, srcStride, 0, static_cast<int>(source.GetHeight()), dst, dstStride);
  sws_freeContext(context);
  return result;
}

struct StretchCase_t {
  char const* name;
  RawFormat_t input;
  int width;
  int height;
  PictureInfo_t::PixelFormat_e output;
};

class ScalerStretch : public testing::TestWithParam<StretchCase_t> {};

// Both sides scale the same source, and the comparison is exact, byte for byte, without tolerance.
// The scaler's flags and the oracle's have to agree: changing the filter in one of them makes
// every case here fail.
TEST_P(ScalerStretch, VisiblePixelsEqualSwsScale) {
  StretchCase_t const& c = GetParam();
  VideoTest::PictureCollector collector;
  FfmpegPictureScaler scaler;
  scaler.ConfigureOutput(static_cast<unsigned long>(c.width), static_cast<unsigned long>(c.height), Format(c.output),
                         PictureScaler::SCALING_MODE_STRETCH);
  scaler.Subscribe(collector.Functor());
  Oru::Picture const source = SourcePicture(c.input);
  scaler.PutPicture(source);
  ASSERT_TRUE(scaler.Drain());
  ASSERT_EQ(collector.Count(), 1u);
  Oru::Picture const result = collector.Pictures()[0];
  EXPECT_EQ(result.GetWidth(), c.width);
  EXPECT_EQ(result.GetHeight(), c.height);
  EXPECT_EQ(result.GetInfo()->pixelFormat.format, c.output);
  EXPECT_EQ(result.GetPts().GetBase(), source.GetPts().GetBase());
  Oru::Picture const expected = SwsOracle(source, c.width, c.height, c.output);
  for (int plane = 0; plane < 3; ++plane) {
    EXPECT_EQ(VideoTest::PlaneBytes(result, plane), VideoTest::PlaneBytes(expected, plane)) << "plane " << plane;
  }
}

// The cases cover shrinking, enlarging with a change of chroma layout, and interleaved chroma
// output. OddSizes needs chroma sizes rounded up, as 719 luma columns have 360 chroma columns and
// 353 have 177. SameSizeNewFormat must not be mistaken for pass-through, because the format still
// has to change.
INSTANTIATE_TEST_SUITE_P(Geometries, ScalerStretch,
                         testing::Values(StretchCase_t{"Hd1080To720",
                                                       {1920, 1080, PictureInfo_t::PIXEL_FORMAT_YUV420P},
                                                       1280,
                                                       720,
                                                       PictureInfo_t::PIXEL_FORMAT_YUV420P},
                                         StretchCase_t{"Sd422p10ToHd420p10",
                                                       {720, 576, PictureInfo_t::PIXEL_FORMAT_YUV422P10},
                                                       1920,
                                                       1080,
                                                       PictureInfo_t::PIXEL_FORMAT_YUV420P10},
                                         StretchCase_t{"Hd720ToSdNv12",
                                                       {1280, 720, PictureInfo_t::PIXEL_FORMAT_YUV420P},
                                                       720,
                                                       576,
                                                       PictureInfo_t::PIXEL_FORMAT_NV12},
                                         StretchCase_t{"OddSizes",
                                                       {719, 575, PictureInfo_t::PIXEL_FORMAT_YUV420P},
                                                       353,
                                                       289,
                                                       PictureInfo_t::PIXEL_FORMAT_YUV420P},
                                         StretchCase_t{"SameSizeNewFormat",
                                                       {720, 576, PictureInfo_t::PIXEL_FORMAT_YUV420P},
                                                       720,
                                                       576,
                                                       PictureInfo_t::PIXEL_FORMAT_YUV422P}),
                         [](testing::TestParamInfo<StretchCase_t> const& param) {
                           return std::string(param.param.name);
                         });

// `sarNum` and `sarDen` give the shape of one input pixel, not of the picture. A numerator of 0
// means that no ratio is known and counts as square.
struct BoxCase_t {
  char const* name;
  int inWidth;
  int inHeight;
  int sarNum;
  int sarDen;
  int outWidth;
  int outHeight;
  PictureScaler::LetterboxConfig box;
};

class ScalerLetterboxGeometry : public testing::TestWithParam<BoxCase_t> {};

TEST_P(ScalerLetterboxGeometry, BoxFollowsTheDisplayAspectRatio) {
  BoxCase_t const& c = GetParam();
  FfmpegPictureScaler scaler;
  VideoTest::PictureCollector collector;
  scaler.Subscribe(collector.Functor());
  scaler.ConfigureOutput(static_cast<unsigned long>(c.outWidth), static_cast<unsigned long>(c.outHeight),
                         Format(PictureInfo_t::PIXEL_FORMAT_YUV420P), PictureScaler::SCALING_MODE_LETTERBOX);
  Oru::Picture picture =
      PictureTest::MakePicture({c.inWidth, c.inHeight, PictureInfo_t::PIXEL_FORMAT_YUV420P}, Bytes(), 0);
  // A flat picture stays flat under scaling, so 200 marks the picture and 16 the bars wherever
  // they are sampled, right up to the edge of the box.
  std::memset(picture.GetChannel(Oru::Picture::CHANNEL_Y).GetData(), 200,
              picture.GetChannel(Oru::Picture::CHANNEL_Y).GetSize());
  std::memset(picture.GetChannel(Oru::Picture::CHANNEL_U).GetData(), 128,
              picture.GetChannel(Oru::Picture::CHANNEL_U).GetSize());
  std::memset(picture.GetChannel(Oru::Picture::CHANNEL_V).GetData(), 128,
              picture.GetChannel(Oru::Picture::CHANNEL_V).GetSize());
  picture.GetInfo()->aspectRatioNum = c.sarNum;
  picture.GetInfo()->aspectRatioDen = c.sarDen;
  scaler.PutPicture(picture);
  ASSERT_TRUE(scaler.Drain());
  // Read after the drain, when a picture has passed through: the box depends on the input's size
  // and pixel shape, which the output configuration alone doesn't contain.
  PictureScaler::LetterboxConfig const box = scaler.GetLetterboxConfig();
  EXPECT_EQ(box.boxWidth, c.box.boxWidth);
  EXPECT_EQ(box.boxHeight, c.box.boxHeight);
  EXPECT_EQ(box.offsetX, c.box.offsetX);
  EXPECT_EQ(box.offsetY, c.box.offsetY);

  // The luma shows the box: picture inside, black around it; the output has square pixels.
  ASSERT_EQ(collector.Count(), 1u);
  Oru::Picture const result = collector.Pictures()[0];
  EXPECT_EQ(result.GetInfo()->aspectRatioNum, 1);
  EXPECT_EQ(result.GetInfo()->aspectRatioDen, 1);
  // The row halfway down the box. Its first and last columns inside the box must show the picture
  // and the columns just outside must be black, so a box that is off by one pixel fails.
  Bytes const middle = PictureTest::LineBytes(result, 0, c.box.offsetY + c.box.boxHeight / 2);
  EXPECT_EQ(middle[static_cast<size_t>(c.box.offsetX)], 200);
  EXPECT_EQ(middle[static_cast<size_t>(c.box.offsetX + c.box.boxWidth - 1)], 200);
  if (c.box.offsetX > 0) {
    EXPECT_EQ(middle[static_cast<size_t>(c.box.offsetX - 1)], 16);
    EXPECT_EQ(middle[static_cast<size_t>(c.box.offsetX + c.box.boxWidth)], 16);
  }
  if (c.box.offsetY > 0) {
    // Column 100 has to lie inside the box. That holds because the cases with bars above and below
    // use the full output width; a case with bars on all four sides would need another column.
    EXPECT_EQ(PictureTest::LineBytes(result, 0, c.box.offsetY - 1)[100], 16);
    EXPECT_EQ(PictureTest::LineBytes(result, 0, c.box.offsetY)[100], 200);
    EXPECT_EQ(PictureTest::LineBytes(result, 0, c.box.offsetY + c.box.boxHeight)[100], 16);
  }
}

// Pal4By3IntoHd: 720 columns at 16:15 look 768 wide, 768 / 576 is 4:3, so a height of 1080 gives a
// width of 1440 and bars of (1920 - 1440) / 2 = 240. HdIntoSquareSd leaves 576 - 405 = 171 lines,
// and the offset is rounded down to 85, which makes the lower bar one line taller.
INSTANTIATE_TEST_SUITE_P(
    Boxes, ScalerLetterboxGeometry,
    testing::Values(BoxCase_t{"SameAspect", 1920, 1080, 1, 1, 1280, 720, {1280, 720, 0, 0}},
                    BoxCase_t{"SquareSdIntoHd", 720, 576, 1, 1, 1920, 1080, {1350, 1080, 285, 0}},
                    BoxCase_t{"HdIntoSquareSd", 1920, 1080, 1, 1, 720, 576, {720, 405, 0, 85}},
                    BoxCase_t{"SquareNtscIntoHd", 720, 480, 1, 1, 1920, 1080, {1620, 1080, 150, 0}},
                    BoxCase_t{"NoAspectRatioIsSquare", 720, 576, 0, 1, 1920, 1080, {1350, 1080, 285, 0}},
                    BoxCase_t{"Pal4By3IntoHd", 720, 576, 16, 15, 1920, 1080, {1440, 1080, 240, 0}},
                    BoxCase_t{"Pal16By9IntoHd", 720, 576, 64, 45, 1920, 1080, {1920, 1080, 0, 0}},
                    BoxCase_t{"Ntsc4By3IntoHd", 720, 480, 8, 9, 1920, 1080, {1440, 1080, 240, 0}},
                    BoxCase_t{"Ntsc16By9IntoHd", 720, 480, 32, 27, 1920, 1080, {1920, 1080, 0, 0}},
                    BoxCase_t{"Pal16By9IntoVga", 720, 576, 64, 45, 640, 480, {640, 360, 0, 60}}),
    [](testing::TestParamInfo<BoxCase_t> const& param) { return std::string(param.param.name); });

// The black of each layout: the first bytes of every plane in the bars.
struct BarCase_t {
  char const* name;
  PictureInfo_t::PixelFormat_e format;
  std::vector<Bytes> black; // per plane, one unit of samples
};

class ScalerLetterboxBars : public testing::TestWithParam<BarCase_t> {};

TEST_P(ScalerLetterboxBars, BarsAreBlackAndTheBoxIsTheScaledPicture) {
  BarCase_t const& c = GetParam();
  RawFormat_t const input{720, 576, PictureInfo_t::PIXEL_FORMAT_YUV420P};
  FfmpegPictureScaler scaler;
  VideoTest::PictureCollector collector;
  scaler.Subscribe(collector.Functor());
  scaler.ConfigureOutput(1920, 1080, Format(c.format), PictureScaler::SCALING_MODE_LETTERBOX);
  Oru::Picture const source = SourcePicture(input);
  scaler.PutPicture(source);
  ASSERT_TRUE(scaler.Drain());
  ASSERT_EQ(collector.Count(), 1u);
  Oru::Picture const result = collector.Pictures()[0];
  ASSERT_EQ(result.GetInfo()->pixelFormat.format, c.format);

  // The box is 1350x1080 in a 1920x1080 output, so every line has a bar at both ends. Comparing
  // the first and last unit of the top, middle and bottom line covers the corners of both bars in
  // each plane.
  for (size_t plane = 0; plane < c.black.size(); ++plane) {
    Bytes const& unit = c.black[plane];
    int const lines = static_cast<int>(result.GetChannelHeight(plane));
    for (int line : {0, lines / 2, lines - 1}) {
      Bytes const row = PictureTest::LineBytes(result, static_cast<int>(plane), line);
      Bytes const left(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(unit.size()));
      Bytes const right(row.end() - static_cast<std::ptrdiff_t>(unit.size()), row.end());
      EXPECT_EQ(left, unit) << "plane " << plane << " line " << line;
      EXPECT_EQ(right, unit) << "plane " << plane << " line " << line;
    }
  }

  // Inside the box: exactly what libswscale makes of the picture at the box size.
  Oru::Picture const box = SwsOracle(source, 1350, 1080, c.format);
  AVPixelFormat const av = ConvertToAvFramePixelFormat(c.format);
  for (int plane = 0; plane < av_pix_fmt_count_planes(av); ++plane) {
    int const boxBytes = av_image_get_linesize(av, 1350, plane);
    // The box starts at luma column 285; chroma (and packed pairs) at the sample pair it falls in.
    bool const pairs = plane > 0 || (av_pix_fmt_count_planes(av) == 1 && av_pix_fmt_desc_get(av)->log2_chroma_w > 0);
    int const column = pairs ? 284 : 285;
    int const offsetBytes = av_image_get_linesize(av, column, plane);
    int const lines = static_cast<int>(box.GetChannelHeight(static_cast<uint64_t>(plane)));
    // Every 37th line is enough to notice a shift, and as the step is odd, even and odd lines are
    // both visited.
    for (int line = 0; line < lines; line += 37) {
      Bytes const got = PictureTest::LineBytes(result, plane, line);
      Bytes const want = PictureTest::LineBytes(box, plane, line);
      ASSERT_EQ(Bytes(got.begin() + offsetBytes, got.begin() + offsetBytes + boxBytes),
                Bytes(want.begin(), want.begin() + boxBytes))
          << "plane " << plane << " line " << line;
    }
  }
}

// Black depends on range and bit depth. Limited-range 10-bit luma is 64, stored low byte first as
// 0x40, 0x00, with chroma 512 as 0x00, 0x02. P010 and Y210 keep the ten bits at the top of each
// word, so 64 << 6 = 0x1000 and 512 << 6 = 0x8000. Full range and RGB use 0 for black.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ScalerLetterboxBars,
    testing::Values(
        BarCase_t{"Yuv420pLimited", PictureInfo_t::PIXEL_FORMAT_YUV420P, {{16}, {128}, {128}}},
        BarCase_t{"Yuv422pLimited", PictureInfo_t::PIXEL_FORMAT_YUV422P, {{16}, {128}, {128}}},
        BarCase_t{"Yuvj420pFull", PictureInfo_t::PIXEL_FORMAT_YUVJ420P, {{0}, {128}, {128}}},
        BarCase_t{
            "Yuv420p10Limited", PictureInfo_t::PIXEL_FORMAT_YUV420P10, {{0x40, 0x00}, {0x00, 0x02}, {0x00, 0x02}}},
        BarCase_t{
            "Yuv422p10Limited", PictureInfo_t::PIXEL_FORMAT_YUV422P10, {{0x40, 0x00}, {0x00, 0x02}, {0x00, 0x02}}},
        BarCase_t{"Nv12", PictureInfo_t::PIXEL_FORMAT_NV12, {{16}, {128, 128}}},
        BarCase_t{"Nv16", PictureInfo_t::PIXEL_FORMAT_NV16, {{16}, {128, 128}}},
        BarCase_t{"P010", PictureInfo_t::PIXEL_FORMAT_P010, {{0x00, 0x10}, {0x00, 0x80, 0x00, 0x80}}},
        BarCase_t{"Yuyv422", PictureInfo_t::PIXEL_FORMAT_YUYV422, {{16, 128, 16, 128}}},
        BarCase_t{"Y210", PictureInfo_t::PIXEL_FORMAT_Y210, {{0x00, 0x10, 0x00, 0x80, 0x00, 0x10, 0x00, 0x80}}},
        BarCase_t{"Rgb24", PictureInfo_t::PIXEL_FORMAT_RGB24, {{0, 0, 0}}}),
    [](testing::TestParamInfo<BarCase_t> const& param) { return std::string(param.param.name); });

// Input and output agree in size and format, so there is nothing to scale even in letterbox mode.
// The count is checked before any drain and the thread is the caller's own, which together show
// that neither the pool nor the sender was involved.
TEST(FfmpegPictureScaler, PassThroughIsSynchronousAndCopiesNothing) {
  RawFormat_t const format{64, 48, PictureInfo_t::PIXEL_FORMAT_YUV420P};
  FfmpegPictureScaler scaler;
  scaler.ConfigureOutput(64, 48, Format(PictureInfo_t::PIXEL_FORMAT_YUV420P), PictureScaler::SCALING_MODE_LETTERBOX);
  std::vector<Oru::Picture> delivered;
  std::vector<std::thread::id> threads;
  scaler.Subscribe(Tz::CFunctor<void(Oru::Picture const&)>::FromCallable([&](Oru::Picture const& picture) {
    delivered.push_back(picture);
    threads.push_back(std::this_thread::get_id());
  }));
  Oru::Picture const picture = PictureTest::MakePicture(format, Bytes(64 * 48 * 3 / 2, 33), 4500);
  scaler.PutPicture(picture);
  ASSERT_EQ(delivered.size(), 1u); // before PutPicture returned
  EXPECT_EQ(threads[0], std::this_thread::get_id());
  // Equal addresses, not just equal bytes: the subscriber gets the very buffers that were put in,
  // and the same description object.
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(delivered[0].GetChannel(i).GetData(), picture.GetChannel(i).GetData());
  }
  EXPECT_EQ(delivered[0].GetInfo(), picture.GetInfo());
  EXPECT_TRUE(scaler.Drain());
}

// Interlaced pictures keep their fields apart: a top field of white and a
// bottom field of black stay white and black lines after scaling.
TEST(FfmpegPictureScaler, InterlacedPicturesAreScaledFieldByField) {
  RawFormat_t const format{1920, 1080, PictureInfo_t::PIXEL_FORMAT_YUV420P};
  for (auto mode : {PictureScaler::SCALING_MODE_STRETCH, PictureScaler::SCALING_MODE_LETTERBOX}) {
    FfmpegPictureScaler scaler;
    VideoTest::PictureCollector collector;
    scaler.Subscribe(collector.Functor());
    scaler.ConfigureOutput(720, 576, Format(PictureInfo_t::PIXEL_FORMAT_YUV420P), mode);
    Oru::Picture picture = PictureTest::MakePicture(format, Bytes(), 0, PictureInfo_t::SCAN_TYPE_INTERLACED);
    for (uint64_t plane = 0; plane < 3; ++plane) {
      // Even lines are white and odd lines black. A scaler that treated the picture as one frame
      // would mix neighbouring lines and produce greys, so each output line shows which field it
      // came from.
      for (unsigned long line = 0; line < picture.GetChannelHeight(plane); ++line) {
        uint8_t const value = plane != 0 ? 128 : (line % 2 == 0 ? 235 : 16);
        std::memset(picture.GetChannel(plane).GetData() + line * picture.GetChannelLineSize(plane), value,
                    picture.GetChannelLineSize(plane));
      }
    }
    scaler.PutPicture(picture);
    ASSERT_TRUE(scaler.Drain());
    ASSERT_EQ(collector.Count(), 1u);
    Oru::Picture const result = collector.Pictures()[0];
    EXPECT_EQ(result.GetInfo()->scanType, PictureInfo_t::SCAN_TYPE_INTERLACED);
    // The progressive box for these sizes is 405 lines high at offset 85. Here both numbers are
    // multiples of four, 404 and 84, so that each field gets whole lines in 4:2:0: 202 lines of
    // luma and 101 of chroma, starting at 42 and 21. An odd offset would also swap the two fields.
    PictureScaler::LetterboxConfig const box = scaler.GetLetterboxConfig(true);
    if (mode == PictureScaler::SCALING_MODE_LETTERBOX) {
      EXPECT_EQ(box.boxHeight, 404);
      EXPECT_EQ(box.offsetY, 84);
    }
    int const first = box.offsetY;
    // Only letterbox mode uses the box height; a stretched picture is checked down to the last
    // line, 576.
    int const last = mode == PictureScaler::SCALING_MODE_LETTERBOX ? box.offsetY + box.boxHeight : 576;
    for (int line = first; line < last; ++line) {
      uint8_t const expected = (line - first) % 2 == 0 ? 235 : 16;
      ASSERT_EQ(PictureTest::LineBytes(result, 0, line)[360], expected) << "mode " << mode << " line " << line;
    }
  }
}

// A scaler whose first jobs wait for the test's go.
class HoldingScaler : public FfmpegPictureScaler {
public:
  // `lock` guards all the other members. `changed` is signalled when the gate opens and when a job
  // finishes. `started` is raised before a job waits, so a held job counts as started but not as
  // finished.
  struct Gate_t {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    int started = 0;
    int finished = 0;
  };

  // The first `held` jobs wait at the gate. `failing` is the zero-based index of one job whose
  // work is skipped; -1 matches no job. With the defaults only the first job waits.
  explicit HoldingScaler(int held = 1, int failing = -1) : m_held(held), m_failing(failing) {}

  void Open() { OpenGate(*m_gate); }
  // Static, so that a thread can open the gate with nothing but the gate in hand, even while the
  // scaler is being destroyed.
  static void OpenGate(Gate_t& gate) {
    {
      std::lock_guard<std::mutex> guard(gate.lock);
      gate.open = true;
    }
    gate.changed.notify_all();
  }
  // The gate outlives the scaler: jobs on the pool hold it.
  std::shared_ptr<Gate_t> GetGate() const { return m_gate; }
  int Finished() {
    std::lock_guard<std::mutex> guard(m_gate->lock);
    return m_gate->finished;
  }

protected:
  std::future<void> SubmitJob(std::function<void()>& job) override {
    int const index = m_submitted++;
    // The wrapper captures copies of the gate pointer, the job and two flags, but not `this`. It
    // can therefore still run while the derived part of the scaler is already gone. Whether a job
    // is held or skipped is decided at submission, by its position.
    std::function<void()> wrapped = [gate = m_gate, job, hold = index < m_held, skip = index == m_failing] {
      std::unique_lock<std::mutex> guard(gate->lock);
      ++gate->started;
      if (hold) {
        // Waiting releases the lock, so other jobs can pass and finish in the meantime. That is
        // how the second job overtakes the first.
        gate->changed.wait(guard, [&] { return gate->open; });
      }
      // The real work runs without the lock; otherwise the gate would force the jobs to run one
      // after another. A skipped job still counts as finished, although its result was never
      // written.
      guard.unlock();
      if (!skip) {
        job();
      }
      guard.lock();
      ++gate->finished;
      gate->changed.notify_all();
    };
    return FfmpegPictureScaler::SubmitJob(wrapped);
  }

private:
  std::shared_ptr<Gate_t> m_gate = std::make_shared<Gate_t>();
  int m_held;
  int m_failing;
  int m_submitted = 0;
};

class PtsRecorder {
public:
  Tz::CFunctor<void(Oru::Picture const&)> Functor() {
    // The functor holds a bare pointer to the recorder. The recorder must not go away while
    // deliveries can still come, so a test drains or destroys the scaler first. The lock is there
    // because deliveries arrive on another thread than the one reading.
    return Tz::CFunctor<void(Oru::Picture const&)>::FromCallable([this](Oru::Picture const& picture) {
      std::lock_guard<std::mutex> guard(m_lock);
      m_pts.push_back(picture.GetPts().GetBase());
      m_widths.push_back(picture.GetWidth());
    });
  }
  std::vector<int64_t> Pts() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_pts;
  }
  std::vector<int64_t> Widths() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_widths;
  }

private:
  mutable std::mutex m_lock;
  std::vector<int64_t> m_pts;
  std::vector<int64_t> m_widths;
};

// The time identifies a picture in these tests. The fill value is its low byte, so it repeats from
// 256 on: time 299 is filled with 43.
Oru::Picture SmallPicture(int64_t pts, int width = 64) {
  return PictureTest::MakePicture({width, 48, PictureInfo_t::PIXEL_FORMAT_YUV420P},
                                  Bytes(static_cast<size_t>(width * 48 * 3 / 2), static_cast<uint8_t>(pts)), pts);
}

TEST(FfmpegPictureScaler, DeliversInInputOrderWhenTheFirstJobFinishesLast) {
  HoldingScaler scaler;
  PtsRecorder recorder;
  scaler.ConfigureOutput(32, 24, Format(PictureInfo_t::PIXEL_FORMAT_YUV420P), PictureScaler::SCALING_MODE_STRETCH);
  scaler.Subscribe(recorder.Functor());
  std::atomic<int> put{0};
  // The puts need a thread of their own. The third one blocks while the first job is held, and
  // only the test thread can open the gate.
  std::thread producer([&] {
    for (int i = 1; i <= 5; ++i) {
      scaler.PutPicture(SmallPicture(i));
      ++put;
    }
  });
  // The second job finishes while the first is held; the third put waits
  // for a context, since two jobs are in flight.
  ASSERT_TRUE(VideoTest::WaitFor([&] { return scaler.Finished() == 1 && put.load() == 2; }));
  // A pause in which a third put that doesn't block would get through and be seen. The second
  // result is finished by now but may not be delivered, because the first is still missing.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(put.load(), 2);
  EXPECT_TRUE(recorder.Pts().empty());
  // The gate opens before the join; in the other order the producer would wait for ever in its
  // third put.
  scaler.Open();
  producer.join();
  ASSERT_TRUE(scaler.Drain());
  EXPECT_EQ(recorder.Pts(), (std::vector<int64_t>{1, 2, 3, 4, 5}));
}

// A waiting third picture gets the context of the oldest result only once
// that result's delivery has returned: never three jobs at once.
TEST(FfmpegPictureScaler, AWaitingPictureStartsOnlyAfterTheOldestDeliveryReturned) {
  // No job is held: the gate only counts here. What blocks in this test is the subscriber, which
  // keeps the first delivery from returning.
  HoldingScaler scaler(0);
  std::mutex lock;
  std::condition_variable changed;
  bool release = false;
  std::vector<int64_t> delivered;
  scaler.ConfigureOutput(32, 24, Format(PictureInfo_t::PIXEL_FORMAT_YUV420P), PictureScaler::SCALING_MODE_STRETCH);
  scaler.Subscribe(Tz::CFunctor<void(Oru::Picture const&)>::FromCallable([&](Oru::Picture const& picture) {
    // Waiting on the condition releases the mutex, so the test thread can look at `delivered`
    // while this callback is still inside its first call. Once `release` is set, later calls pass
    // straight through.
    std::unique_lock<std::mutex> guard(lock);
    delivered.push_back(picture.GetPts().GetBase());
    changed.notify_all();
    changed.wait(guard, [&] { return release; });
  }));
  std::atomic<int> put{0};
  std::thread producer([&] {
    for (int i = 1; i <= 4; ++i) {
      scaler.PutPicture(SmallPicture(i));
      ++put;
    }
  });
  auto started = [&] {
    std::lock_guard<std::mutex> guard(scaler.GetGate()->lock);
    return scaler.GetGate()->started;
  };
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return !delivered.empty(); }));
  }
  // Picture 1 is being delivered and both contexts are lent.
  ASSERT_TRUE(VideoTest::WaitFor([&] { return scaler.Finished() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Both jobs are long finished, yet no third one has started: finishing a job doesn't free its
  // context, the return of the delivery does.
  EXPECT_EQ(started(), 2);
  EXPECT_EQ(put.load(), 2);
  {
    std::lock_guard<std::mutex> guard(lock);
    release = true;
  }
  changed.notify_all();
  producer.join();
  ASSERT_TRUE(scaler.Drain());
  EXPECT_EQ(started(), 4);
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(delivered, (std::vector<int64_t>{1, 2, 3, 4}));
}

TEST(FfmpegPictureScaler, AJobThatWritesNothingDeliversNothingAndKeepsTheOrder) {
  // Nothing is held, and the job with index 1 is skipped. That is the picture with time 2, which
  // must leave a gap without blocking or reordering 3 and 4.
  HoldingScaler scaler(0, 1);
  PtsRecorder recorder;
  scaler.ConfigureOutput(32, 24, Format(PictureInfo_t::PIXEL_FORMAT_YUV420P), PictureScaler::SCALING_MODE_STRETCH);
  scaler.Subscribe(recorder.Functor());
  for (int i = 1; i <= 4; ++i) {
    scaler.PutPicture(SmallPicture(i));
  }
  ASSERT_TRUE(scaler.Drain());
  EXPECT_EQ(recorder.Pts(), (std::vector<int64_t>{1, 3, 4}));
}

TEST(FfmpegPictureScaler, AnOutputChangeMidStreamDrainsFirst) {
  HoldingScaler scaler;
  PtsRecorder recorder;
  scaler.ConfigureOutput(32, 24, Format(PictureInfo_t::PIXEL_FORMAT_YUV420P), PictureScaler::SCALING_MODE_STRETCH);
  scaler.Subscribe(recorder.Functor());
  // Two pictures are as many as can be in flight, so these puts return even though the first job
  // is held. A third put on this thread would never come back.
  scaler.PutPicture(SmallPicture(1));
  scaler.PutPicture(SmallPicture(2));
  std::atomic<bool> configured{false};
  std::thread host([&] {
    scaler.ConfigureOutput(16, 12, Format(PictureInfo_t::PIXEL_FORMAT_YUV420P), PictureScaler::SCALING_MODE_STRETCH);
    configured = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(configured.load()); // waits for the held job
  scaler.Open();
  host.join();
  // Nobody has called Drain yet. Both pictures are here because the configuration change delivered
  // them before it returned.
  EXPECT_EQ(recorder.Pts().size(), 2u);
  scaler.PutPicture(SmallPicture(3));
  ASSERT_TRUE(scaler.Drain());
  EXPECT_EQ(recorder.Pts(), (std::vector<int64_t>{1, 2, 3}));
  // The two pictures put before the change keep the old width of 32, although the new size was
  // already requested while they were in flight.
  EXPECT_EQ(recorder.Widths(), (std::vector<int64_t>{32, 32, 16}));
}

TEST(FfmpegPictureScaler, AnInputChangeMidStreamDrainsFirst) {
  PtsRecorder recorder;
  FfmpegPictureScaler scaler;
  scaler.ConfigureOutput(32, 24, Format(PictureInfo_t::PIXEL_FORMAT_YUV420P), PictureScaler::SCALING_MODE_STRETCH);
  scaler.Subscribe(recorder.Functor());
  for (int i = 1; i <= 9; ++i) {
    // Every third picture is wider, so the input size changes five times in nine pictures: at 3,
    // 4, 6, 7 and 9. Each change needs new contexts, and no earlier picture may be lost or
    // overtaken by it.
    scaler.PutPicture(SmallPicture(i, i % 3 == 0 ? 96 : 64));
  }
  ASSERT_TRUE(scaler.Drain());
  EXPECT_EQ(recorder.Pts(), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(FfmpegPictureScaler, UnchangedConfigurationDoesNothing) {
  HoldingScaler scaler;
  PtsRecorder recorder;
  scaler.ConfigureOutput(32, 24, Format(PictureInfo_t::PIXEL_FORMAT_YUV420P), PictureScaler::SCALING_MODE_STRETCH);
  scaler.Subscribe(recorder.Functor());
  // The gate is opened by this same thread further down. If the repeated configuration drained,
  // the test would hang there rather than fail.
  scaler.PutPicture(SmallPicture(1)); // held
  // Would wait for the held job if it drained.
  scaler.ConfigureOutput(32, 24, Format(PictureInfo_t::PIXEL_FORMAT_YUV420P), PictureScaler::SCALING_MODE_STRETCH);
  EXPECT_TRUE(recorder.Pts().empty());
  scaler.Open();
  ASSERT_TRUE(scaler.Drain());
  EXPECT_EQ(recorder.Pts(), (std::vector<int64_t>{1}));
}

TEST(FfmpegPictureScaler, PicturesWithoutAContextAreDroppedWithOneLinePerConfiguration) {
  FfmpegPictureScaler scaler;
  PtsRecorder recorder;
  scaler.Subscribe(recorder.Functor());
  Tz::CLogCapture log;
  for (int i = 1; i <= 3; ++i) {
    scaler.PutPicture(SmallPicture(i)); // not configured yet
  }
  ASSERT_TRUE(scaler.Drain());
  // One line for three dropped pictures. The size in it is that of the input, 64x48. Drain also
  // succeeds when nothing was ever accepted.
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"FfmpegPictureScaler: No scaling context for 64x48, dropping pictures"});
  EXPECT_TRUE(recorder.Pts().empty());

  log.Clear();
  scaler.ConfigureOutput(32, 24, Format(PictureInfo_t::PIXEL_FORMAT_NONE), PictureScaler::SCALING_MODE_STRETCH);
  for (int i = 4; i <= 6; ++i) {
    scaler.PutPicture(SmallPicture(i));
  }
  ASSERT_TRUE(scaler.Drain());
  // There is one failure line for each of the two contexts, and after them a single line about the
  // drops. A new configuration allows that line again, which is why it appears although the first
  // phase already had one.
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"Unable to create sws context", "Unable to create sws context",
                                      "FfmpegPictureScaler: No scaling context for 64x48, dropping pictures"}));
  EXPECT_TRUE(recorder.Pts().empty());

  log.Clear();
  scaler.ConfigureOutput(32, 24, Format(PictureInfo_t::PIXEL_FORMAT_YUV420P), PictureScaler::SCALING_MODE_STRETCH);
  // A usable configuration brings the scaler back: earlier failures leave nothing behind, and
  // nothing more is logged.
  scaler.PutPicture(SmallPicture(7));
  ASSERT_TRUE(scaler.Drain());
  EXPECT_EQ(recorder.Pts(), (std::vector<int64_t>{7}));
  EXPECT_TRUE(log.Lines().empty());

  // An empty output size leaves nothing to scale to.
  scaler.ConfigureOutput(0, 0, Format(PictureInfo_t::PIXEL_FORMAT_YUV420P), PictureScaler::SCALING_MODE_STRETCH);
  scaler.PutPicture(SmallPicture(8));
  scaler.PutPicture(SmallPicture(9));
  ASSERT_TRUE(scaler.Drain());
  EXPECT_EQ(recorder.Pts(), (std::vector<int64_t>{7}));
  // The log was empty before this phase. With a size of 0 only the drop line is expected, without
  // the two lines about contexts that the unusable format produced.
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"FfmpegPictureScaler: No scaling context for 64x48, dropping pictures"});
}

// libswscale cannot write every layout of the framework (NV20): such an
// output gets no context, and pictures are dropped with one line.
TEST(FfmpegPictureScaler, AnOutputLibswscaleCannotWriteDropsPictures) {
  FfmpegPictureScaler scaler;
  PtsRecorder recorder;
  scaler.Subscribe(recorder.Functor());
  Tz::CLogCapture log;
  scaler.ConfigureOutput(32, 24, Format(PictureInfo_t::PIXEL_FORMAT_NV20), PictureScaler::SCALING_MODE_LETTERBOX);
  for (int i = 1; i <= 3; ++i) {
    scaler.PutPicture(SmallPicture(i));
  }
  ASSERT_TRUE(scaler.Drain());
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"Unable to create sws context", "Unable to create sws context",
                                      "FfmpegPictureScaler: No scaling context for 64x48, dropping pictures"}));
  EXPECT_TRUE(recorder.Pts().empty());
}

TEST(FfmpegPictureScaler, EmptyPicturesAreIgnored) {
  FfmpegPictureScaler scaler;
  PtsRecorder recorder;
  scaler.ConfigureOutput(32, 24, Format(PictureInfo_t::PIXEL_FORMAT_YUV420P), PictureScaler::SCALING_MODE_STRETCH);
  scaler.Subscribe(recorder.Functor());
  Tz::CLogCapture log;
  // A default-constructed picture is skipped without a log line, unlike one that is dropped for
  // want of a context.
  scaler.PutPicture(Oru::Picture());
  ASSERT_TRUE(scaler.Drain());
  EXPECT_TRUE(recorder.Pts().empty());
  EXPECT_TRUE(log.Lines().empty());
}

TEST(FfmpegPictureScaler, DrainsFromTwoThreadsEachWaitForTheirPictures) {
  FfmpegPictureScaler scaler;
  PtsRecorder recorder;
  scaler.ConfigureOutput(32, 24, Format(PictureInfo_t::PIXEL_FORMAT_YUV420P), PictureScaler::SCALING_MODE_STRETCH);
  scaler.Subscribe(recorder.Functor());
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 3; ++i) {
      scaler.PutPicture(SmallPicture(round * 3 + i));
    }
    // The recorder is never cleared, so the target adds up over the rounds: 3 after the first and
    // 60 after the last.
    size_t const expected = static_cast<size_t>(3 * (round + 1));
    std::atomic<int> early{0};
    // Each thread looks at the recorder as soon as its own Drain returns. If one caller came back
    // early because the other was already draining, it would see fewer pictures than expected and
    // be counted. Twenty rounds give that overlap many chances to occur.
    auto drain = [&] {
      EXPECT_TRUE(scaler.Drain());
      if (recorder.Pts().size() < expected) {
        ++early;
      }
    };
    std::thread a(drain);
    std::thread b(drain);
    a.join();
    b.join();
    EXPECT_EQ(early.load(), 0);
  }
}

TEST(FfmpegPictureScaler, OneProducerAgainstThePoolAndTheSenderKeepsOrder) {
  PtsRecorder recorder;
  {
    FfmpegPictureScaler scaler;
    scaler.ConfigureOutput(48, 32, Format(PictureInfo_t::PIXEL_FORMAT_YUV420P), PictureScaler::SCALING_MODE_LETTERBOX);
    scaler.Subscribe(recorder.Functor());
    std::thread producer([&] {
      for (int i = 0; i < 300; ++i) {
        scaler.PutPicture(SmallPicture(i));
      }
    });
    producer.join();
    ASSERT_TRUE(scaler.Drain());
  }
  std::vector<int64_t> const pts = recorder.Pts();
  ASSERT_EQ(pts.size(), 300u);
  for (size_t i = 0; i < pts.size(); ++i) {
    ASSERT_EQ(pts[i], static_cast<int64_t>(i));
  }
}

TEST(FfmpegPictureScaler, TeardownWhileJobsRunNeitherHangsNorLeaks) {
  PtsRecorder recorder;
  // Both jobs are held, so the destructor starts with two unfinished pictures and has to wait for
  // the opener. It must then deliver both in order instead of dropping them.
  auto scaler = std::make_unique<HoldingScaler>(2);
  scaler->ConfigureOutput(32, 24, Format(PictureInfo_t::PIXEL_FORMAT_YUV420P), PictureScaler::SCALING_MODE_STRETCH);
  scaler->Subscribe(recorder.Functor());
  scaler->PutPicture(SmallPicture(1));
  scaler->PutPicture(SmallPicture(2));
  // The thread gets its own copy of the gate pointer, because the scaler and its member are being
  // destroyed while it sleeps.
  std::thread opener([gate = scaler->GetGate()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    HoldingScaler::OpenGate(*gate);
  });
  scaler.reset();
  opener.join();
  EXPECT_EQ(recorder.Pts(), (std::vector<int64_t>{1, 2}));

  // And with nothing held, at once after the puts.
  for (int round = 0; round < 10; ++round) {
    // No subscriber is set here, so the results have nowhere to go; the loop only checks that
    // destruction right after the puts comes to an end.
    FfmpegPictureScaler quick;
    quick.ConfigureOutput(32, 24, Format(PictureInfo_t::PIXEL_FORMAT_YUV420P), PictureScaler::SCALING_MODE_STRETCH);
    quick.PutPicture(SmallPicture(1));
    quick.PutPicture(SmallPicture(2));
  }
}

TEST(FfmpegPictureScaler, DestroyingFromItsOwnCallbackIsSafe) {
  auto* scaler = new FfmpegPictureScaler();
  // Says whether the scaler still exists and is how the callback tells the test thread that it has
  // taken it. `callbackThread` is a plain variable: it is written before the exchange and read
  // only after null has been seen, which orders the two accesses.
  std::atomic<FfmpegPictureScaler*> owned{scaler};
  std::atomic<bool> putsDone{false};
  std::atomic<int> calls{0};
  std::thread::id callbackThread;
  scaler->ConfigureOutput(32, 24, Format(PictureInfo_t::PIXEL_FORMAT_YUV420P), PictureScaler::SCALING_MODE_STRETCH);
  scaler->Subscribe(Tz::CFunctor<void(Oru::Picture const&)>::FromCallable([&](Oru::Picture const&) {
    ++calls;
    callbackThread = std::this_thread::get_id();
    // The deletion waits until both puts have returned; otherwise the scaler could vanish while
    // the test thread is still inside PutPicture.
    VideoTest::WaitFor([&] { return putsDone.load(); });
    delete owned.exchange(nullptr); // on the sender thread, with a job still in flight
  }));
  scaler->PutPicture(SmallPicture(1));
  scaler->PutPicture(SmallPicture(2));
  putsDone = true;
  ASSERT_TRUE(VideoTest::WaitFor([&] { return owned.load() == nullptr; }));
  // The pointer becomes null just before the delete runs, so the pause leaves time for the
  // destructor. The count must still be 1 afterwards: the second picture was in flight, but it is
  // not delivered once the subscriber has destroyed the scaler.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_NE(callbackThread, std::this_thread::get_id());
}

} // namespace
