// The JPEG encoder: one image per picture, decoded with FFmpeg's MJPEG
// decoder and compared with the source converted to full range by ffmpeg
// itself; reopening on a change of the picture description; the worker
// surviving drains and failed opens; the picture memory shared while queued;
// and the lifecycle of the component.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Oru/JpegEncoder.h"
#include "Oru/Plugin.h"
#include "Tz/MyPrintf.h"
#include "plugin/InitializePlugin.h"
#include "video/FfmpegJpegEncoder.h"
#include "video/VideoEncoderTestSupport.h"
#include "video/VideoTestSupport.h"

namespace {

using EncoderTest::DecodedFrame_t;
using EncoderTest::Source_t;
using EncoderTest::UnitCollector;
using Info = Oru::PictureInfo_t;

// Only size and layout are set here; the rate keeps the default of Source_t, which the tests below
// read back as 25 from the description of the encoded image.
Source_t Picture(int width, int height, AVPixelFormat format) {
  Source_t source;
  source.width = width;
  source.height = height;
  source.format = format;
  return source;
}

struct FormatCase {
  char const* name;
  Source_t source;
  AVPixelFormat jpegFormat; // the layout of the image
  // The measured value must be strictly above this in all three planes. The RGB case has the lower
  // floor, 28 against 38 for the others, and is the one whose picture goes from RGB to a YUV
  // layout.
  double psnrFloor;         // dB, every plane
};

class FfmpegJpegEncoderFormatTest : public ::testing::TestWithParam<FormatCase> {};

// The same test source is built twice, once in the layout handed to the encoder and once directly
// in the full-range layout of the JPEG. The second set is what the decoded images are measured
// against, so the encoder's own conversion is not used to judge itself.
TEST_P(FfmpegJpegEncoderFormatTest, TheImageDecodesToThePictureInFullRange) {
  FormatCase const& c = GetParam();
  std::vector<Oru::Picture> const pictures = EncoderTest::MakePictures(c.source, 2);
  Source_t reference = c.source;
  reference.format = c.jpegFormat;
  std::vector<Oru::Picture> const references = EncoderTest::MakePictures(reference, 2);

  Tz::CLogCapture capture;
  UnitCollector units;
  FfmpegJpegEncoder encoder;
  encoder.Subscribe(units.Functor());
  for (auto const& picture : pictures) {
    encoder.PutPicture(picture);
  }
  // The units are collected on the encoder's worker. Reading the log, the open count or the images
  // before the drain returns would race with pictures still being encoded.
  ASSERT_TRUE(encoder.Drain());
  EXPECT_EQ(EncoderTest::OwnLines(capture), std::vector<std::string>{});
  // Two pictures with the same description must share one open; a count of 2 would mean the
  // encoder reopens per picture.
  EXPECT_EQ(encoder.GetOpenCount(), 1u);
  std::vector<Oru::VideoAccessUnit> const images = units.Units();
  ASSERT_EQ(images.size(), pictures.size());
  for (size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE("image " + std::to_string(i));
    // Every image carries the all-bits-set time and its picture's description.
    EXPECT_EQ(static_cast<uint64_t>(images[i].GetPts().GetValue()), ~uint64_t{0});
    EXPECT_FALSE(images[i].GetDts().IsValid());
    Info const& described = images[i].GetCodecInfo().picture;
    EXPECT_EQ(described.width, c.source.width);
    EXPECT_EQ(described.height, c.source.height);
    // The description keeps the pixel format of the picture that was put in, not the layout of the
    // JPEG: the NV12 case expects NV12 here although the image decodes as YUVJ420P.
    EXPECT_EQ(described.pixelFormat.format, pictures[i].GetInfo()->pixelFormat.format);
    EXPECT_EQ(described.frameRateNum, 25);

    // One image at a time goes to the decoder, so an image that needed data from its predecessor
    // would fail here.
    std::vector<DecodedFrame_t> const decoded = EncoderTest::DecodeUnits(AV_CODEC_ID_MJPEG, {images[i]});
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].width, c.source.width);
    EXPECT_EQ(decoded[0].height, c.source.height);
    EXPECT_EQ(decoded[0].format, c.jpegFormat);
    for (int plane = 0; plane < 3; ++plane) {
      double const psnr = EncoderTest::PlanePsnr(decoded[0].frame.get(), references[i], plane);
      EXPECT_GT(psnr, c.psnrFloor) << "plane " << plane;
    }
    // A limited-range picture labelled full range would come out washed out.
    Ffmpeg::FramePtr const expected = EncoderTest::PictureToFrame(references[i]);
    // Going from limited to full range moves luma 60 to about 51, as (60 - 16) * 255 / 219 = 51.2.
    // A skipped conversion can therefore shift the mean by much more than the 1.5 allowed for
    // coding loss.
    EXPECT_NEAR(EncoderTest::MeanLuma(decoded[0].frame.get()), EncoderTest::MeanLuma(expected.get()), 1.5);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, FfmpegJpegEncoderFormatTest,
    ::testing::Values(FormatCase{"LimitedRange420", Picture(352, 288, AV_PIX_FMT_YUV420P), AV_PIX_FMT_YUVJ420P, 38},
                      FormatCase{"FullRange420", Picture(352, 288, AV_PIX_FMT_YUVJ420P), AV_PIX_FMT_YUVJ420P, 38},
                      FormatCase{"LimitedRange422", Picture(352, 288, AV_PIX_FMT_YUV422P), AV_PIX_FMT_YUVJ422P, 38},
                      FormatCase{"Nv12", Picture(352, 288, AV_PIX_FMT_NV12), AV_PIX_FMT_YUVJ420P, 38},
                      FormatCase{"TenBit420", Picture(352, 288, AV_PIX_FMT_YUV420P10LE), AV_PIX_FMT_YUVJ420P, 38},
                      FormatCase{"Rgb", Picture(352, 288, AV_PIX_FMT_RGB24), AV_PIX_FMT_YUVJ444P, 28},
                      FormatCase{"OddSize", Picture(321, 241, AV_PIX_FMT_YUV420P), AV_PIX_FMT_YUVJ420P, 38}),
    [](auto const& param) { return std::string(param.param.name); });

// Decodes every image by itself. An image that does not give exactly one frame is entered as -1,
// so a broken one shows up at its own position instead of shifting the widths after it.
std::vector<int> Widths(std::vector<Oru::VideoAccessUnit> const& images) {
  std::vector<int> widths;
  for (auto const& image : images) {
    std::vector<DecodedFrame_t> const decoded = EncoderTest::DecodeUnits(AV_CODEC_ID_MJPEG, {image});
    widths.push_back(decoded.size() == 1 ? decoded[0].width : -1);
  }
  return widths;
}

TEST(FfmpegJpegEncoder, AChangeOfThePictureDescriptionReopensTheEncoder) {
  UnitCollector units;
  FfmpegJpegEncoder encoder;
  encoder.Subscribe(units.Functor());
  auto const small = EncoderTest::MakePictures(Picture(320, 240, AV_PIX_FMT_YUV420P), 2);
  auto const large = EncoderTest::MakePictures(Picture(352, 288, AV_PIX_FMT_YUV420P), 2);
  auto const wide = EncoderTest::MakePictures(Picture(352, 288, AV_PIX_FMT_YUV422P), 1);
  // The groups follow each other without a drain, so the encoder has to notice the change itself
  // and still deliver the older pictures first. The step from large to wide changes only the pixel
  // format, which must be enough for a reopen: 3 groups, 3 opens.
  for (auto const* pictures : {&small, &large, &wide}) {
    for (auto const& picture : *pictures) {
      encoder.PutPicture(picture);
    }
  }
  ASSERT_TRUE(encoder.Drain());
  EXPECT_EQ(encoder.GetOpenCount(), 3u);
  std::vector<Oru::VideoAccessUnit> const images = units.Units();
  EXPECT_EQ(Widths(images), (std::vector<int>{320, 320, 352, 352, 352}));
  ASSERT_EQ(images.size(), 5u);
  // Images 0 and 1 come from the small group, 2 and 3 from the large one and 4 from the wide one.
  // The description must change together with the image, not with the put.
  EXPECT_EQ(images[1].GetCodecInfo().picture.height, 240);
  EXPECT_EQ(images[3].GetCodecInfo().picture.height, 288);
  EXPECT_EQ(images[4].GetCodecInfo().picture.pixelFormat.format, Info::PIXEL_FORMAT_YUV422P);
}

TEST(FfmpegJpegEncoder, PicturesAfterADrainAreStillEncoded) {
  UnitCollector units;
  FfmpegJpegEncoder encoder;
  encoder.Subscribe(units.Functor());
  auto const pictures = EncoderTest::MakePictures(Picture(320, 240, AV_PIX_FMT_YUV420P), 3);
  // With nothing queued and no codec opened yet, the drain must still report success instead of
  // waiting for a picture.
  ASSERT_TRUE(encoder.Drain()); // before any picture
  encoder.PutPicture(pictures[0]);
  ASSERT_TRUE(encoder.Drain());
  EXPECT_EQ(units.Count(), 1u);
  encoder.PutPicture(pictures[1]);
  encoder.PutPicture(pictures[2]);
  // A worker that stopped at the first marker would never answer this one.
  auto drained = std::async(std::launch::async, [&] { return encoder.Drain(); });
  // The drain runs on a thread of its own so that a worker that no longer answers is reported as a
  // timeout after 10 seconds rather than blocking the test inside Drain().
  ASSERT_EQ(drained.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(drained.get());
  EXPECT_EQ(units.Count(), 3u);
}

TEST(FfmpegJpegEncoder, APictureWithoutRateIsRefusedWithALineAndTheNextOneIsEncoded) {
  Tz::CLogCapture capture;
  UnitCollector units;
  FfmpegJpegEncoder encoder;
  encoder.Subscribe(units.Functor());
  Source_t withoutRate = Picture(320, 240, AV_PIX_FMT_YUV420P);
  // Only the numerator is cleared; the denominator stays 1, hence the "0/1" in the expected line.
  withoutRate.rateNum = 0;
  encoder.PutPicture(EncoderTest::MakePictures(withoutRate, 1)[0]);
  encoder.PutPicture(EncoderTest::MakePictures(Picture(320, 240, AV_PIX_FMT_YUV420P), 1)[0]);
  ASSERT_TRUE(encoder.Drain());
  EXPECT_EQ(EncoderTest::OwnLines(capture),
            std::vector<std::string>{"FfmpegJpegEncoder:: Picture without a frame rate (0/1) not encoded"});
  std::vector<Oru::VideoAccessUnit> const images = units.Units();
  // The refused picture leaves no unit behind, and the rate of 25 below shows that the one image
  // belongs to the second picture.
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].GetCodecInfo().picture.frameRateNum, 25);
}

// Channel memory of a picture that counts its release.
std::atomic<int> g_channelsReleased{0};

// Release function handed to CPtrRef::Create, so the memory must come from new unsigned char[].
// The last reference may go away on the encoder's worker, which is why the counter is atomic.
void ReleaseChannel(void* memory) {
  delete[] static_cast<unsigned char*>(memory);
  ++g_channelsReleased;
}

TEST(FfmpegJpegEncoder, AQueuedPictureKeepsTheHostsMemoryUntilItIsEncoded) {
  Oru::Picture const source = EncoderTest::MakePictures(Picture(320, 240, AV_PIX_FMT_YUV420P), 1)[0];
  // The counter is global and would carry over its value when the test is repeated in one process.
  g_channelsReleased = 0;
  UnitCollector units;
  VideoTest::Gate gate;
  FfmpegJpegEncoder encoder;
  encoder.Subscribe(gate.Functor<Oru::VideoAccessUnit const&>());
  encoder.Subscribe(units.Functor());
  encoder.PutPicture(source); // holds the worker in its first delivery
  // The worker has to be parked before the next picture is put. Otherwise it could encode that
  // picture at once and release the memory before the count of 0 is checked.
  ASSERT_TRUE(gate.WaitEntered());
  {
    // A host picture over memory of its own, dropped as soon as it is put.
    Tz::CSlice<unsigned char> slices[3];
    unsigned long lineSizes[3];
    for (int i = 0; i < 3; ++i) {
      Tz::CSlice<unsigned char> const& channel = source.GetChannel(static_cast<uint64_t>(i));
      auto* memory = new unsigned char[channel.GetSize()];
      std::copy_n(channel.GetData(), channel.GetSize(), memory);
      // The slice shares ownership through the reference it is built with: the channel is deleted
      // when the last slice over it is gone, not at the end of this loop.
      slices[i] = Tz::CSlice<unsigned char>(Tz::CPtrRef::Create(memory, &ReleaseChannel), memory, channel.GetSize());
      lineSizes[i] = source.GetChannelLineSize(static_cast<uint64_t>(i));
    }
    // The temporary picture ends with this statement and the slices with the block, so afterwards
    // only what the encoder holds can keep the three channels alive.
    encoder.PutPicture(Oru::Picture(source.GetInfo(), source.GetPts(), slices, lineSizes));
  }
  EXPECT_EQ(g_channelsReleased.load(), 0); // the queued frame holds it
  gate.Open();
  ASSERT_TRUE(encoder.Drain());
  EXPECT_EQ(g_channelsReleased.load(), 3); // released once encoded, once per channel
  std::vector<Oru::VideoAccessUnit> const images = units.Units();
  ASSERT_EQ(images.size(), 2u);
  // Image 0 is the picture that held the worker; image 1 was encoded from the counted memory, so
  // its content shows that the bytes were still intact when the worker reached them.
  std::vector<DecodedFrame_t> const decoded = EncoderTest::DecodeUnits(AV_CODEC_ID_MJPEG, {images[1]});
  ASSERT_EQ(decoded.size(), 1u);
  Source_t reference = Picture(320, 240, AV_PIX_FMT_YUVJ420P);
  EXPECT_GT(EncoderTest::PlanePsnr(decoded[0].frame.get(), EncoderTest::MakePictures(reference, 1)[0], 0), 38.0);
}

TEST(FfmpegJpegEncoder, WithoutBlockingThe151stQueuedPictureIsDroppedWithALine) {
  Tz::CLogCapture capture;
  UnitCollector units;
  VideoTest::Gate gate;
  FfmpegJpegEncoder encoder;
  encoder.Subscribe(gate.Functor<Oru::VideoAccessUnit const&>());
  encoder.Subscribe(units.Functor());
  // The gate is opened by this same thread further down. A put that waited for room in the full
  // queue would be waiting for something that cannot happen until it returns.
  encoder.AllowInputBlocking(false);
  Oru::Picture const picture = EncoderTest::MakePictures(Picture(64, 64, AV_PIX_FMT_YUV420P), 1)[0];
  encoder.PutPicture(picture);
  // Once the first picture is in delivery it no longer takes a queue slot, so exactly 150 more
  // fit. Without this wait the count would depend on how fast the worker starts.
  ASSERT_TRUE(gate.WaitEntered());
  for (int i = 0; i < 150; ++i) {
    encoder.PutPicture(picture);
  }
  EXPECT_EQ(EncoderTest::OwnLines(capture), std::vector<std::string>{});
  encoder.PutPicture(picture);
  std::vector<std::string> const lines = EncoderTest::OwnLines(capture);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(EncoderTest::IsDropLine(lines[0], "FfmpegJpegEncoder")) << lines[0];
  gate.Open();
  ASSERT_TRUE(encoder.Drain());
  // One picture held in delivery plus 150 queued; the dropped one gives no image.
  EXPECT_EQ(units.Count(), 151u);
}

TEST(FfmpegJpegEncoder, TeardownWithPicturesQueuedNeitherHangsNorLeaks) {
  VideoTest::Gate gate;
  auto encoder = std::make_unique<FfmpegJpegEncoder>();
  encoder->Subscribe(gate.Functor<Oru::VideoAccessUnit const&>());
  Oru::Picture const picture = EncoderTest::MakePictures(Picture(64, 64, AV_PIX_FMT_YUV420P), 1)[0];
  encoder->PutPicture(picture);
  // The encoder is destroyed with its worker inside a callback and 150 pictures waiting. This test
  // makes no call to gate.Open(), so the teardown has to get past the parked delivery by itself.
  ASSERT_TRUE(gate.WaitEntered());
  for (int i = 0; i < 150; ++i) {
    encoder->PutPicture(picture);
  }
  auto const start = std::chrono::steady_clock::now();
  encoder.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(FfmpegJpegEncoder, ASubscriberMayDestroyTheEncoderFromItsCallback) {
  auto encoder = std::make_unique<FfmpegJpegEncoder>();
  VideoTest::Gate gate;
  std::atomic<int> calls{0};
  std::atomic<bool> destroyed{false};
  encoder->Subscribe(gate.Functor<Oru::VideoAccessUnit const&>());
  encoder->Subscribe(
      Tz::CFunctor<void(Oru::VideoAccessUnit const&)>::FromCallable([&](Oru::VideoAccessUnit const& unit) {
        if (++calls == 1) {
          // The copy is taken before the reset because the referenced unit may go away with the
          // encoder; reading its size afterwards shows that a kept unit outlives it.
          Oru::VideoAccessUnit const kept = unit;
          encoder.reset(); // on the worker, in the middle of its delivery, pictures still queued
          EXPECT_GT(kept.GetSize(), 0u);
          destroyed = true;
        }
      }));
  Oru::Picture const picture = EncoderTest::MakePictures(Picture(64, 64, AV_PIX_FMT_YUV420P), 1)[0];
  for (int i = 0; i < 20; ++i) {
    encoder->PutPicture(picture);
  }
  // The gate holds the first delivery until all 20 pictures are put. Only then may the callback
  // reset the pointer, since the loop above still uses it.
  ASSERT_TRUE(gate.WaitEntered());
  gate.Open(); // the host does not touch the encoder from here on
  ASSERT_TRUE(VideoTest::WaitFor([&] { return destroyed.load(); }));
  // Leaves time for a wrong second delivery to arrive; the 19 other pictures must be discarded,
  // not delivered.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls.load(), 1);
}

TEST(FfmpegJpegEncoder, TwoHostsDrainingAtOnceEachWaitForTheirOwnPictures) {
  UnitCollector units;
  VideoTest::Gate gate;
  FfmpegJpegEncoder encoder;
  encoder.Subscribe(gate.Functor<Oru::VideoAccessUnit const&>());
  encoder.Subscribe(units.Functor());
  Oru::Picture const picture = EncoderTest::MakePictures(Picture(64, 64, AV_PIX_FMT_YUV420P), 1)[0];
  for (int i = 0; i < 4; ++i) {
    encoder.PutPicture(picture);
  }
  ASSERT_TRUE(gate.WaitEntered());
  std::atomic<size_t> seenByFirst{0};
  std::atomic<size_t> seenBySecond{0};
  std::thread first([&] {
    EXPECT_TRUE(encoder.Drain());
    // The added 1 keeps 0 free to mean that the drain has not returned: with 4 pictures delivered
    // the value is 5.
    seenByFirst = units.Count() + 1;
  });
  std::thread second([&] {
    EXPECT_TRUE(encoder.Drain());
    seenBySecond = units.Count() + 1;
  });
  // Gives both threads time to enter Drain() while the first picture is held. A drain that
  // answered early would have stored a nonzero value by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(seenByFirst.load(), 0u);
  EXPECT_EQ(seenBySecond.load(), 0u);
  gate.Open();
  first.join();
  second.join();
  EXPECT_EQ(seenByFirst.load(), 5u);
  EXPECT_EQ(seenBySecond.load(), 5u);
}

TEST(FfmpegJpegEncoder, TheFactoryGivesItUnderFfmpeg) {
  InitializePlugin();
  std::unique_ptr<Oru::JpegEncoder> encoder = Oru::PluginFactory<Oru::JpegEncoder>::Instance().Create("ffmpeg");
  // The cast gives null for another class and also for an empty result of the factory, so one
  // check covers both.
  EXPECT_NE(dynamic_cast<FfmpegJpegEncoder*>(encoder.get()), nullptr);
}

} // namespace
