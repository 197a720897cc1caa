// The still-picture decoder: each image type, the conversion of RGB and
// 4:4:4 images to full-range 4:2:2, and an image type without a decoder.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Tz/MyPrintf.h"
#include "support/Fixture.h"
#include "video/FfmpegPicDecoder.h"
#include "video/VideoTestSupport.h"

namespace {

// One row of the decoding test. A negative expectedFormat skips the comparison of the bytes; a
// null oracleFormat compares them with FFmpeg's decoded frame as it is, without a conversion.
struct Image_t {
  char const* name;
  int32_t imageType;
  char const* pixelFormat;  // of the encoded image
  int expectedFormat;       // framework pixel format of the picture
  char const* oracleFormat; // what FFmpeg's own conversion must give the same bytes in
};

// Encodes a single 64x48 test frame. "-update 1" makes FFmpeg write one plain file instead of
// expecting a numbered sequence. The tests take an empty path as a failure to make the image.
std::string MakeImage(Image_t const& image) {
  return OruTest::Fixture(image.name, {"-f", "lavfi", "-i", "testsrc2=size=64x48", "-frames:v", "1", "-pix_fmt",
                                       image.pixelFormat, "-update", "1"});
}

TEST(FfmpegPicDecoder, DecodesEachImageTypeAndConvertsRgbAnd444ToFullRange422) {
  std::vector<Image_t> const images{
      {"still_rgba.png", Oru::PicDecoder::IMAGE_PNG, "rgba", 4, "yuvj422p"},
      {"still_rgb24.png", Oru::PicDecoder::IMAGE_PNG, "rgb24", 4, "yuvj422p"},
      {"still_baseline.jpg", Oru::PicDecoder::IMAGE_JPEG, "yuvj420p", 1, nullptr},
      {"still_444.jpg", Oru::PicDecoder::IMAGE_JPEG, "yuvj444p", 4, "yuvj422p"},
      {"still_422.jpg", Oru::PicDecoder::IMAGE_JPEG, "yuvj422p", 4, nullptr},
      // Formats the framework does not know pass unconverted: pixel format -1.
      {"still_bgr24.bmp", Oru::PicDecoder::IMAGE_BMP, "bgr24", -1, nullptr},
      {"still_pal8.gif", Oru::PicDecoder::IMAGE_GIF, "pal8", 4, "yuvj422p"}, // FFmpeg decodes GIF to BGRA
  };
  VideoTest::PictureCollector collector;
  FfmpegPicDecoder decoder; // one decoder for all: Configure renews its context
  decoder.Subscribe(collector.Functor());
  for (Image_t const& image : images) {
    std::string const path = MakeImage(image);
    ASSERT_FALSE(path.empty()) << image.name;
    decoder.Configure(Oru::PicDecoder::Config_t{image.imageType});
    // The collector is shared by all rows, so the wait looks for one picture more than before; the
    // newest one then belongs to this image.
    size_t const before = collector.Count();
    // The unit carries a time of 12345, yet the picture is expected at 0 further down: a still
    // picture does not take over the time of its unit.
    decoder.PutAu(VideoTest::MakeUnit(OruTest::ReadFile(path), Oru::Pcr(12345, 0), Oru::VideoCodecInfo_t{}));
    // Pictures arrive on another thread, so PutAu may return before the collector has this one.
    ASSERT_TRUE(VideoTest::WaitFor([&] { return collector.Count() == before + 1; })) << image.name;
    Oru::Picture const picture = collector.Pictures().back();
    auto const& info = *picture.GetInfo();
    EXPECT_EQ(picture.GetWidth(), 64) << image.name;
    EXPECT_EQ(picture.GetHeight(), 48) << image.name;
    EXPECT_EQ(info.pixelFormat.format, image.expectedFormat) << image.name;
    EXPECT_EQ(info.scanType, Oru::PictureInfo_t::SCAN_TYPE_PROGRESSIVE) << image.name;
    EXPECT_EQ(picture.GetPts(), Oru::Pcr(0, 0)) << image.name;
    EXPECT_EQ(info.frameRateNum, 0) << image.name;
    if (image.expectedFormat >= 0) {
      std::vector<std::string> filters;
      if (image.oracleFormat != nullptr) {
        // The scaler must be the same on both sides: hashes only match when FFmpeg resamples the
        // chroma with the same bilinear filter, so another filter in the decoder breaks this
        // comparison.
        filters = {"-vf", std::string("scale=flags=bilinear,format=") + image.oracleFormat};
      }
      std::vector<std::string> const expected = VideoTest::FfmpegFrameHashes(path, {}, filters);
      ASSERT_EQ(expected.size(), 1u) << image.name;
      EXPECT_EQ(VideoTest::VisibleMd5(picture), expected[0]) << image.name;
    }
  }
}

// "<function> <line>: <text>" with a source line number.
bool IsLine(std::string const& line, std::string const& function, std::string const& text) {
  std::string const head = function + " ";
  std::string const tail = ": " + text;
  // The line must be longer than head and tail together, which leaves at least one character for
  // the number and keeps the two from overlapping. "PutAu 57: text" leaves "57", while "PutAu :
  // text" has nothing in between and is refused.
  if (line.size() <= head.size() + tail.size() || line.compare(0, head.size(), head) != 0 ||
      line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  std::string const number = line.substr(head.size(), line.size() - head.size() - tail.size());
  return number.find_first_not_of("0123456789") == std::string::npos;
}

TEST(FfmpegPicDecoder, AnImageTypeWithoutDecoderLogsBothLinesForEveryUnit) {
  Tz::CLogCapture capture;
  VideoTest::PictureCollector collector;
  FfmpegPicDecoder decoder;
  decoder.Subscribe(collector.Functor());
  // Type 7 stands for an image type no decoder is found for. Configure itself logs nothing; the
  // lines come with the units.
  decoder.Configure(Oru::PicDecoder::Config_t{7});
  VideoTest::Bytes const bytes(100, 0x42);
  decoder.PutAu(VideoTest::MakeUnit(bytes, Oru::Pcr(0, 0), Oru::VideoCodecInfo_t{}));
  decoder.PutAu(VideoTest::MakeUnit(bytes, Oru::Pcr(0, 0), Oru::VideoCodecInfo_t{}));
  std::vector<std::string> const lines = capture.Lines();
  // Two lines for each of the two units: the failed allocation is tried again with the next unit,
  // not remembered. The lines are read without a wait, so they must be written before PutAu
  // returns.
  ASSERT_EQ(lines.size(), 4u);
  for (size_t i = 0; i < lines.size(); i += 2) {
    EXPECT_TRUE(IsLine(lines[i], "AllocateDecoderContext", "Codec not found.")) << lines[i];
    EXPECT_TRUE(IsLine(lines[i + 1], "PutAu", "Failed to allocate decoder context.")) << lines[i + 1];
  }
  EXPECT_EQ(collector.Count(), 0u);
}

TEST(FfmpegPicDecoder, BrokenImageIsLoggedAndTheDecoderStaysUsable) {
  Image_t const image{"still_baseline.jpg", Oru::PicDecoder::IMAGE_JPEG, "yuvj420p", 1, nullptr};
  std::string const path = MakeImage(image);
  VideoTest::PictureCollector collector;
  FfmpegPicDecoder decoder;
  decoder.Subscribe(collector.Functor());
  decoder.Configure(Oru::PicDecoder::Config_t{Oru::PicDecoder::IMAGE_JPEG});
  {
    Tz::CLogCapture capture;
    // 64 zero bytes hold no JPEG start marker (FF D8), so no picture can come of them. The capture
    // ends with this block and does not cover the good image.
    decoder.PutAu(VideoTest::MakeUnit(VideoTest::Bytes(64, 0x00), Oru::Pcr(0, 0), Oru::VideoCodecInfo_t{}));
    EXPECT_FALSE(capture.Lines().empty());
  }
  // There is no new Configure in between: the decoder must recover from the broken unit with the
  // settings it already has.
  decoder.PutAu(VideoTest::MakeUnit(OruTest::ReadFile(path), Oru::Pcr(0, 0), Oru::VideoCodecInfo_t{}));
  EXPECT_TRUE(VideoTest::WaitFor([&] { return collector.Count() == 1; }));
}

} // namespace

namespace {

TEST(FfmpegPicDecoder, DestroyingTheDecoderFromItsPictureCallbackIsSafe) {
  std::string const path = MakeImage({"still_rgba.png", Oru::PicDecoder::IMAGE_PNG, "rgba", 4, "yuvj422p"});
  ASSERT_FALSE(path.empty());
  // The pointer is atomic because the callback and the end of the test both take it with
  // exchange(nullptr), so only one of them gets to delete the decoder.
  std::atomic<FfmpegPicDecoder*> decoder{new FfmpegPicDecoder};
  std::atomic<bool> armed{false};
  std::atomic<bool> done{false};
  decoder.load()->Subscribe(Tz::CFunctor<void(Oru::Picture const&)>::FromCallable([&](Oru::Picture const&) {
    // The callback waits until the host has finished both PutAu calls; deleting earlier would pull
    // the decoder from under the host's thread.
    while (!armed.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    delete decoder.exchange(nullptr); // on the proxy's thread
    done = true;
  }));
  decoder.load()->PutAu(VideoTest::MakeUnit(OruTest::ReadFile(path), Oru::Pcr(0, 0), Oru::VideoCodecInfo_t{}));
  decoder.load()->PutAu(VideoTest::MakeUnit(OruTest::ReadFile(path), Oru::Pcr(0, 0), Oru::VideoCodecInfo_t{}));
  armed = true;
  ASSERT_TRUE(VideoTest::WaitFor([&] { return done.load(); }));
  // Lets the thread that ran the callback finish its way out, so that a use of the deleted decoder
  // would happen while the test still runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The callback has already swapped in null by now, so this deletes nothing.
  delete decoder.exchange(nullptr);
}

} // namespace
