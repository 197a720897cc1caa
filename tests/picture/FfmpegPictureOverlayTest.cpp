// The picture overlays: integer blending of the progressive overlay (8 and
// 10 bits, chroma rows), copy on write, pictures it cannot blend, image
// identity; the interlaced overlay against ffmpeg's overlay filter; neither
// marks memory shared with a decoder (H.264 with P-frames).

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "SubtitleTestSupport.h"
#include "Tz/MyPrintf.h"
#include "VideoTestSupport.h"
#include "common/FfmpegConvert.h"
#include "common/FfmpegPtr.h"
#include "picture/FfmpegPictureOverlayInterlaced.h"
#include "picture/FfmpegPictureOverlayProgressive.h"
#include "support/Fixture.h"
#include "video/FfmpegFrameToPictureProxy.h"

namespace {

using Format = Oru::PictureInfo_t::PixelFormat_e;
using SubtitleTest::MakePicture;
using SubtitleTest::Sample;

// A proxy whose pictures are collected.
struct Sink_t {
  // The overlays in these tests are constructed over `proxy`, so a test declares its sink first
  // and the overlay after it. Locals are destroyed in reverse order, which ends the overlay while
  // the proxy it was given still exists.
  FfmpegFrameToPictureProxy proxy;
  VideoTest::PictureCollector collector;
  Sink_t() { proxy.Subscribe(collector.Functor()); }
  // The proxy is drained before the collector is read, so a picture still on its way is counted.
  // The interlaced tests don't use this helper: they drain the overlay, which can hold pictures of
  // its own, and then read the collector directly.
  std::vector<Oru::Picture> Drained() {
    proxy.Drain();
    return collector.Pictures();
  }
};

// Shared by the progressive and the interlaced blend suites. `alpha` runs from 0 to 255 and
// becomes the top byte of each canvas pixel, while `luma` and `expected` are on the scale of the
// format: 16 and 235 for 8 bits, 64 and 940 for 10 bits.
struct BlendCase_t {
  char const* name;
  Format format;
  int alpha;
  int luma;     // picture luma under the white overlay
  int expected; // luma after blending
};

class ProgressiveBlendTest : public testing::TestWithParam<BlendCase_t> {};

TEST_P(ProgressiveBlendTest, WhiteOverlayOnBlackLuma) {
  BlendCase_t const& c = GetParam();
  Sink_t sink;
  FfmpegPictureOverlayProgressive overlay(sink.proxy);
  // The cast comes before the shift because 255 << 24 doesn't fit a signed int. The shift binds
  // tighter than the OR, so alpha 128 gives 0x80FFFFFF: white at half opacity.
  Ffmpeg::FramePtr canvas(SubtitleTest::MakeCanvas(16, 16, static_cast<uint32_t>(c.alpha) << 24 | 0xFFFFFFu));
  overlay.SetOverlayImage(canvas.get());
  // Neutral chroma is derived from the luma alone: 16 means an 8-bit case and gives 128, and every
  // other value is taken as 10 bits and gives 512. A new 8-bit case therefore has to keep luma 16.
  int const chroma = c.luma == 16 ? 128 : 512;
  Oru::Picture const picture = MakePicture(16, 16, c.format, 1, {c.luma, chroma, chroma});
  overlay.PutPicture(picture);
  std::vector<Oru::Picture> const out = sink.Drained();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Sample(out[0], 0, 5, 5), c.expected);
  EXPECT_EQ(Sample(picture, 0, 5, 5), c.luma); // the caller's picture is left alone
}

// The 8-bit cases pin rounding down. For Half8 the exact mix is 16 + 219 * 128 / 255 = 125.9 and
// 125 is expected; for AlmostClear8 it is 16 + 219 / 255 = 16.9 and the luma stays at 16. The
// opaque cases must reach full white exactly, 235 or 940, with nothing of the picture left.
INSTANTIATE_TEST_SUITE_P(
    Blending, ProgressiveBlendTest,
    testing::Values(BlendCase_t{"Opaque8", Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P, 255, 16, 235},
                    BlendCase_t{"Half8", Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P, 128, 16, 125},
                    BlendCase_t{"AlmostClear8", Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P, 1, 16, 16},
                    BlendCase_t{"Opaque8In422", Oru::PictureInfo_t::PIXEL_FORMAT_YUV422P, 255, 16, 235},
                    BlendCase_t{"Opaque8In444", Oru::PictureInfo_t::PIXEL_FORMAT_YUV444P, 255, 16, 235},
                    BlendCase_t{"Opaque10", Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P10, 255, 64, 940},
                    BlendCase_t{"Opaque10In422", Oru::PictureInfo_t::PIXEL_FORMAT_YUV422P10, 255, 64, 940}),
    [](testing::TestParamInfo<BlendCase_t> const& param) { return param.param.name; });

// In 4:2:0 one chroma row serves two luma rows, so chroma row 1 belongs to luma rows 2 and 3. Only
// row 2 has overlay here, which catches a blend that looks at just one row of the pair to decide
// whether the chroma needs work.
TEST(FfmpegPictureOverlayProgressiveTest, ChromaRowBlendedWhenEitherLumaRowIsVisible) {
  Sink_t sink;
  FfmpegPictureOverlayProgressive overlay(sink.proxy);
  // Opaque blue on luma row 2 only (chroma row 1), nothing elsewhere.
  Ffmpeg::FramePtr canvas(SubtitleTest::MakeCanvas(16, 16, 0));
  // Alpha is the top byte and blue the lowest. On a little-endian machine the copy below stores
  // the bytes as B, G, R, A, the same order as the bgra file that another test copies into a
  // canvas.
  uint32_t const blue = 0xFF0000FFu;
  for (int x = 0; x < 16; ++x) {
    // Row 2 is found through `linesize`, since FFmpeg may pad rows beyond the 64 bytes that 16
    // pixels need.
    std::memcpy(canvas->data[0] + 2 * canvas->linesize[0] + 4 * x, &blue, 4);
  }
  overlay.SetOverlayImage(canvas.get());
  overlay.PutPicture(MakePicture(16, 16, Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P, 1, {16, 128, 128}));
  std::vector<Oru::Picture> const out = sink.Drained();
  ASSERT_EQ(out.size(), 1u);
  // The arguments after the picture are plane, x and y. Blue pushes Cb above the neutral 128. The
  // last check reads luma row 3, which shares this tinted chroma row but has a transparent
  // overlay, so its luma must remain 16.
  EXPECT_GT(Sample(out[0], 1, 4, 1), 128); // Cb of the blue row
  EXPECT_EQ(Sample(out[0], 1, 4, 0), 128); // rows without overlay stay
  EXPECT_EQ(Sample(out[0], 1, 4, 2), 128);
  EXPECT_EQ(Sample(out[0], 0, 4, 3), 16);
}

// `rows` and `expected` run in parallel. Each entry of `rows` is used as both x and y, so the
// samples lie on the diagonal and one value checks the horizontal and the vertical placement
// together.
struct PlacementCase_t {
  char const* name;
  int configured;        // configured square size, 0: the picture's own
  std::vector<int> rows; // luma rows (and columns) sampled
  std::vector<int> expected;
};

class ProgressivePlacementTest : public testing::TestWithParam<PlacementCase_t> {};

TEST_P(ProgressivePlacementTest, ConfiguredSizeIsCentredAndClipped) {
  PlacementCase_t const& c = GetParam();
  Sink_t sink;
  FfmpegPictureOverlayProgressive overlay(sink.proxy);
  overlay.SetScalerConfig(c.configured, c.configured);
  Ffmpeg::FramePtr canvas(SubtitleTest::MakeCanvas(16, 16, 0xFFFFFFFFu));
  overlay.SetOverlayImage(canvas.get());
  overlay.PutPicture(MakePicture(16, 16, Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P, 1, {16, 128, 128}));
  std::vector<Oru::Picture> const out = sink.Drained();
  ASSERT_EQ(out.size(), 1u);
  std::vector<int> got;
  for (int at : c.rows) {
    got.push_back(Sample(out[0], 0, at, at));
  }
  EXPECT_EQ(got, c.expected);
}

// A size of 8 in a 16-pixel picture starts at (16 - 8) / 2 = 4 and covers 4 to 11, so 3 and 12 are
// the first untouched samples on either side. A size of 40 would start at -12 and reach past both
// edges; the corners must still be white and nothing may be written outside the picture.
INSTANTIATE_TEST_SUITE_P(Placement, ProgressivePlacementTest,
                         testing::Values(PlacementCase_t{"PictureSize", 0, {0, 15}, {235, 235}},
                                         PlacementCase_t{"SmallerCentred", 8, {3, 4, 11, 12}, {16, 235, 235, 16}},
                                         PlacementCase_t{"LargerClipped", 40, {0, 15}, {235, 235}}),
                         [](testing::TestParamInfo<PlacementCase_t> const& param) { return param.param.name; });

// The canvas is far larger than the picture, so a scaling step would be needed if the image were
// not fully transparent. The three planes have different values, which makes a swapped plane
// change the hash as well as a blended one.
TEST(FfmpegPictureOverlayProgressiveTest, TransparentImageDeliversPictureUnchanged) {
  Sink_t sink;
  FfmpegPictureOverlayProgressive overlay(sink.proxy);
  Ffmpeg::FramePtr canvas(SubtitleTest::MakeCanvas(720, 576, 0));
  overlay.SetOverlayImage(canvas.get());
  Oru::Picture const picture = MakePicture(64, 48, Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P, 1, {80, 90, 100});
  overlay.PutPicture(picture);
  std::vector<Oru::Picture> const out = sink.Drained();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(VideoTest::VisibleMd5(out[0]), VideoTest::VisibleMd5(picture));
}

TEST(FfmpegPictureOverlayProgressiveTest, NewImageInAReusedFrameObjectIsScaledAgain) {
  Sink_t sink;
  FfmpegPictureOverlayProgressive overlay(sink.proxy);
  // Held as a raw pointer because the test empties and refills this one object. The address passed
  // to SetOverlayImage is the same both times, so an overlay that recognised images by address
  // alone would keep the old white one.
  AVFrame* frame = SubtitleTest::MakeCanvas(16, 16, 0xFFFFFFFFu);
  overlay.SetOverlayImage(frame);
  overlay.PutPicture(MakePicture(16, 16, Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P, 1, {16, 128, 128}));
  // The same frame object, now holding a transparent canvas.
  av_frame_unref(frame);
  Ffmpeg::FramePtr clear(SubtitleTest::MakeCanvas(16, 16, 0));
  // av_frame_ref expects an empty destination, which is why the frame is unreferenced first.
  // Afterwards `frame` and `clear` each hold a reference to the transparent buffer and are
  // released separately.
  av_frame_ref(frame, clear.get());
  overlay.SetOverlayImage(frame);
  overlay.PutPicture(MakePicture(16, 16, Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P, 1, {16, 128, 128}));
  std::vector<Oru::Picture> const out = sink.Drained();
  av_frame_free(&frame);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(Sample(out[0], 0, 3, 3), 235);
  EXPECT_EQ(Sample(out[1], 0, 3, 3), 16);
}

// `line` is the complete log line, compared word for word. It names the pixel format when the
// format is the obstacle and the size when the size is.
struct PassCase_t {
  char const* name;
  Format format;
  int width, height;
  std::string line;
};

class ProgressivePassTest : public testing::TestWithParam<PassCase_t> {};

// The same picture is put twice: both must arrive, but the message may appear only once. The
// capture starts after the image has been set, so the expected line has to come from putting the
// pictures.
TEST_P(ProgressivePassTest, PicturesItCannotBlendPassUnblendedWithOneLine) {
  PassCase_t const& c = GetParam();
  Sink_t sink;
  FfmpegPictureOverlayProgressive overlay(sink.proxy);
  Ffmpeg::FramePtr canvas(SubtitleTest::MakeCanvas(32, 32, 0xFFFFFFFFu));
  overlay.SetOverlayImage(canvas.get());
  Tz::CLogCapture log;
  Oru::Picture const picture = MakePicture(c.width, c.height, c.format, 1, {16, 128, 128});
  overlay.PutPicture(picture);
  overlay.PutPicture(picture);
  std::vector<Oru::Picture> const out = sink.Drained();
  ASSERT_EQ(out.size(), 2u);
  // The image is opaque white, so any blending would have turned this corner into 235.
  EXPECT_EQ(Sample(out[1], 0, 0, 0), 16);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
}

// Each size case exceeds UHD (3840x2160) in one dimension only: 4096x64 is too wide but low,
// 64x2176 too tall but narrow. A check that tested just the width, or just the area, would let one
// of them through.
INSTANTIATE_TEST_SUITE_P(
    Unblendable, ProgressivePassTest,
    testing::Values(
        PassCase_t{"Nv12", Oru::PictureInfo_t::PIXEL_FORMAT_NV12, 32, 32,
                   "FfmpegPictureOverlayProgressive: Cannot blend into nv12 pictures, passing them on unblended"},
        PassCase_t{"FullRange420", Oru::PictureInfo_t::PIXEL_FORMAT_YUVJ420P, 32, 32,
                   "FfmpegPictureOverlayProgressive: Cannot blend into yuvj420p pictures, passing them on unblended"},
        PassCase_t{"WiderThanUhd", Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P, 4096, 64,
                   "FfmpegPictureOverlayProgressive: Cannot blend into 4096x64 pictures, passing them on unblended"},
        PassCase_t{"TallerThanUhd", Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P, 64, 2176,
                   "FfmpegPictureOverlayProgressive: Cannot blend into 64x2176 pictures, passing them on unblended"}),
    [](testing::TestParamInfo<PassCase_t> const& param) { return param.param.name; });

// Decodes an H.264 stream with P-frames, burns an opaque image into the
// first picture only (through `overlay`, with a transparent image for the
// rest) and checks that every later decoded picture is still what ffmpeg
// decodes: nothing was blended into the decoder's reference frames.
void ExpectDecodedPicturesUnmarked(bool interlaced) {
  // One GOP covers all 12 frames and there are no B-frames, so later pictures are predicted from
  // earlier ones. White drawn into the first picture's buffer would spread into the pictures
  // decoded after it and change their hashes.
  std::string const path =
      OruTest::Fixture("avc_96x64_pframes.mp4",
                       {"-f", "lavfi", "-i", "testsrc2=size=96x64:rate=25", "-frames:v", "12", "-c:v", "libx264", "-g",
                        "12", "-bf", "0", "-pix_fmt", "yuv420p", "-x264-params", "log-level=error"});
  ASSERT_FALSE(path.empty());
  std::vector<std::string> const expected = VideoTest::FfmpegFrameHashes(path);
  ASSERT_EQ(expected.size(), 12u);

  AVFormatContext* input = nullptr;
  ASSERT_EQ(avformat_open_input(&input, path.c_str(), nullptr, nullptr), 0);
  avformat_find_stream_info(input, nullptr);
  AVCodecContext* decoder = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
  // An MP4 file keeps the H.264 parameter sets in its stream header rather than in the packets.
  // Copying the codec parameters hands them to the decoder, and that has to happen before it is
  // opened.
  avcodec_parameters_to_context(decoder, input->streams[0]->codecpar);
  ASSERT_EQ(avcodec_open2(decoder, avcodec_find_decoder(AV_CODEC_ID_H264), nullptr), 0);

  Sink_t sink;
  std::unique_ptr<FfmpegPictureOverlayBase> overlay;
  if (interlaced) {
    overlay = std::make_unique<FfmpegPictureOverlayInterlaced>(sink.proxy);
  } else {
    overlay = std::make_unique<FfmpegPictureOverlayProgressive>(sink.proxy);
  }
  Ffmpeg::FramePtr opaque(SubtitleTest::MakeCanvas(96, 64, 0xFFFFFFFFu));
  Ffmpeg::FramePtr clear(SubtitleTest::MakeCanvas(96, 64, 0));
  std::vector<std::string> decoded;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int index = 0;
  // Takes every frame the decoder has ready and stops at the first non-zero result, which is how
  // FFmpeg reports both that it needs more input and that the stream has ended. At 25 frames per
  // second a step of 3600 corresponds to a 90 kHz clock.
  auto drainDecoder = [&]() {
    while (avcodec_receive_frame(decoder, frame) == 0) {
      frame->pts = index * 3600;
      Oru::Picture picture = ConvertAvFrameToPicture(frame);
      picture.GetInfo()->scanType =
          interlaced ? Oru::PictureInfo_t::SCAN_TYPE_INTERLACED : Oru::PictureInfo_t::SCAN_TYPE_PROGRESSIVE;
      picture.GetInfo()->frameRateNum = 25;
      // The image takes the picture's own time before it is set. The interlaced overlay holds a
      // picture until it has an image at or after that time, so equal times let the two pair up.
      // The one transparent frame serves all later pictures, with its time moved on each round.
      AVFrame* image = index == 0 ? opaque.get() : clear.get();
      image->pts = frame->pts;
      overlay->SetOverlayImage(image);
      overlay->PutPicture(picture);
      // Hashed after PutPicture, so white written into the shared buffer would show, and before
      // the unref, while the frame still holds its reference.
      decoded.push_back(VideoTest::VisibleMd5(picture)); // the decoder's own picture
      av_frame_unref(frame);
      ++index;
    }
  };
  while (av_read_frame(input, packet) >= 0) {
    avcodec_send_packet(decoder, packet);
    av_packet_unref(packet);
    drainDecoder();
  }
  // A null packet puts the decoder into flush mode, and one more round collects the frames it kept
  // back. The overlay is drained after that, when it has seen the whole stream.
  avcodec_send_packet(decoder, nullptr);
  drainDecoder();
  overlay->Drain();
  std::vector<Oru::Picture> const out = sink.collector.Pictures();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&decoder);
  avformat_close_input(&input);

  // This covers all 12 pictures as the decoder sees them. The checks below look at the output
  // instead, so the test can't pass merely because the overlay drew nothing.
  EXPECT_EQ(decoded, expected);
  ASSERT_GE(out.size(), 2u);
  EXPECT_NE(VideoTest::VisibleMd5(out[0]), expected[0]); // the first one did get the image
  EXPECT_EQ(Sample(out[0], 0, 10, 10), 235);
  EXPECT_EQ(VideoTest::VisibleMd5(out[1]), expected[1]);
}

TEST(FfmpegPictureOverlayProgressiveTest, BlendingNeverMarksTheDecodersPictures) {
  ExpectDecodedPicturesUnmarked(false);
}

TEST(FfmpegPictureOverlayInterlacedTest, BlendingNeverMarksTheDecodersPictures) { ExpectDecodedPicturesUnmarked(true); }

TEST(FfmpegPictureOverlayInterlacedTest, OutputEqualsFfmpegOverlayFilter) {
  std::string const picturePath =
      OruTest::Fixture("overlay_main_64x48.yuv", {"-f", "lavfi", "-i", "testsrc2=size=64x48", "-frames:v", "1",
                                                  "-pix_fmt", "yuv420p", "-f", "rawvideo"});
  // The alpha expression makes columns 0 to 8 transparent and the rest 200 out of 255. The
  // comparison therefore covers untouched pixels, partly blended ones and the edge between them,
  // which the scaler smooths.
  std::string const canvasPath = OruTest::Fixture(
      "overlay_canvas_32x24.bgra",
      {"-f", "lavfi", "-i", "testsrc=size=32x24", "-frames:v", "1", "-vf",
       "format=bgra,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='if(gt(X,8),200,0)'", "-pix_fmt", "bgra", "-f", "rawvideo"});
  ASSERT_FALSE(picturePath.empty());
  ASSERT_FALSE(canvasPath.empty());
  // The reference comes from the ffmpeg command line: the canvas is doubled to the picture's size,
  // overlaid at the origin and written as raw yuv420p. That is 64 * 48 luma bytes plus two chroma
  // planes of 32 * 24, or 4608 bytes.
  std::vector<uint8_t> const expected =
      OruTest::FfmpegOutput({"-f",
                             "rawvideo",
                             "-pix_fmt",
                             "yuv420p",
                             "-s",
                             "64x48",
                             "-i",
                             picturePath,
                             "-f",
                             "rawvideo",
                             "-pix_fmt",
                             "bgra",
                             "-s",
                             "32x24",
                             "-i",
                             canvasPath,
                             "-filter_complex",
                             "[1:v]scale=w=64:h=48[s];[0:v][s]overlay=x=0:y=0:format=yuv420",
                             "-frames:v",
                             "1",
                             "-f",
                             "rawvideo",
                             "-pix_fmt",
                             "yuv420p",
                             "pipe:1"});
  ASSERT_EQ(expected.size(), 64u * 48u * 3u / 2u);

  std::vector<uint8_t> const pictureBytes = OruTest::ReadFile(picturePath);
  std::vector<uint8_t> const canvasBytes = OruTest::ReadFile(canvasPath);
  Oru::Picture picture = MakePicture(64, 48, Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P, 3, {0, 0, 0}, Oru::Pcr(0, 0));
  // `at` walks through the raw file, where rows follow each other without gaps, so it grows by the
  // visible width. The target address uses the channel's line size instead, because picture rows
  // may be padded.
  size_t at = 0;
  for (int plane = 0; plane < 3; ++plane) {
    int const w = plane == 0 ? 64 : 32;
    int const h = plane == 0 ? 48 : 24;
    for (int y = 0; y < h; ++y, at += static_cast<size_t>(w)) {
      std::memcpy(picture.GetChannel(static_cast<uint64_t>(plane)).GetData() +
                      picture.GetChannelLineSize(static_cast<uint64_t>(plane)) * static_cast<unsigned long>(y),
                  &pictureBytes[at], static_cast<size_t>(w));
    }
  }
  Ffmpeg::FramePtr canvas(SubtitleTest::MakeCanvas(32, 24, 0));
  for (int y = 0; y < 24; ++y) {
    std::memcpy(canvas->data[0] + y * canvas->linesize[0], &canvasBytes[static_cast<size_t>(y) * 128], 128);
  }
  canvas->pts = 0;
  Sink_t sink;
  FfmpegPictureOverlayInterlaced overlay(sink.proxy);
  std::string const before = VideoTest::VisibleMd5(picture);
  overlay.SetOverlayImage(canvas.get());
  overlay.PutPicture(picture);
  overlay.Drain();
  std::vector<Oru::Picture> const out = sink.collector.Pictures();
  ASSERT_EQ(out.size(), 1u);
  // Appending the planes in the order Y, U, V rebuilds the layout of ffmpeg's raw output, so the
  // two vectors can be compared whole.
  std::vector<uint8_t> got;
  for (int plane = 0; plane < 3; ++plane) {
    std::vector<uint8_t> const bytes = VideoTest::PlaneBytes(out[0], plane);
    got.insert(got.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(VideoTest::VisibleMd5(picture), before); // blended into a copy
}

class InterlacedBlendTest : public testing::TestWithParam<BlendCase_t> {};

TEST_P(InterlacedBlendTest, WhiteOverlayOnBlackLuma) {
  BlendCase_t const& c = GetParam();
  Sink_t sink;
  FfmpegPictureOverlayInterlaced overlay(sink.proxy);
  Ffmpeg::FramePtr canvas(SubtitleTest::MakeCanvas(16, 16, static_cast<uint32_t>(c.alpha) << 24 | 0xFFFFFFu));
  canvas->pts = 0;
  int const chroma = c.luma == 16 ? 128 : 512;
  Oru::Picture const picture = MakePicture(32, 32, c.format, 3, {c.luma, chroma, chroma}, Oru::Pcr(0, 0));
  // This picture goes in before any image is set and comes out unblended as out[0]. The image at
  // time 0 then applies to the second picture at 3600, which waits for a later image until Drain
  // lets it go.
  overlay.PutPicture(picture);
  overlay.SetOverlayImage(canvas.get());
  overlay.PutPicture(MakePicture(32, 32, c.format, 3, {c.luma, chroma, chroma}, Oru::Pcr(3600, 0)));
  overlay.Drain();
  std::vector<Oru::Picture> const out = sink.collector.Pictures();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].GetInfo()->pixelFormat.format, c.format);
  // The canvas is 16x16 and the picture 32x32, so position 20 lies outside the canvas at its own
  // size. White here shows that the image was stretched over the whole picture.
  EXPECT_EQ(Sample(out[1], 0, 20, 20), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Blending, InterlacedBlendTest,
    testing::Values(BlendCase_t{"Opaque420", Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P, 255, 16, 235},
                    BlendCase_t{"Opaque422Ten", Oru::PictureInfo_t::PIXEL_FORMAT_YUV422P10, 255, 64, 940},
                    BlendCase_t{"Opaque420Ten", Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P10, 255, 64, 940},
                    BlendCase_t{"Opaque444", Oru::PictureInfo_t::PIXEL_FORMAT_YUV444P, 255, 16, 235},
                    BlendCase_t{"Clear420", Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P, 0, 16, 16}),
    [](testing::TestParamInfo<BlendCase_t> const& param) { return param.param.name; });

TEST(FfmpegPictureOverlayInterlacedTest, NeverBlendsIntoTheCallersPictures) {
  // With the next image already queued, FFmpeg's frame sync hands the
  // overlay filter the main frame itself rather than a copy.
  Sink_t sink;
  FfmpegPictureOverlayInterlaced overlay(sink.proxy);
  Ffmpeg::FramePtr first(SubtitleTest::MakeCanvas(32, 32, 0xFFFFFFFFu));
  Ffmpeg::FramePtr later(SubtitleTest::MakeCanvas(32, 32, 0xFFFFFFFFu));
  first->pts = 0;
  // Far beyond the last picture, which is at 3 * 3600 = 10800. `later` is queued as the next image
  // but never becomes due, so `first` stays the one to blend.
  later->pts = 90000;
  std::vector<Oru::Picture> pictures;
  std::vector<std::string> before;
  for (int i = 0; i < 4; ++i) {
    pictures.push_back(
        MakePicture(32, 32, Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P, 3, {16, 128, 128}, Oru::Pcr(i * 3600, 0)));
    before.push_back(VideoTest::VisibleMd5(pictures.back()));
  }
  overlay.PutPicture(pictures[0]); // no image yet: passed on as it is
  overlay.SetOverlayImage(first.get());
  overlay.PutPicture(pictures[1]);
  overlay.PutPicture(pictures[2]); // both wait for the image after `first`
  overlay.SetOverlayImage(later.get());
  overlay.PutPicture(pictures[3]);
  overlay.Drain();
  std::vector<Oru::Picture> const out = sink.collector.Pictures();
  std::string times;
  for (Oru::Picture const& picture : out) {
    times += std::to_string(picture.GetPts().GetBase()) + " ";
  }
  ASSERT_EQ(out.size(), 4u) << times;
  EXPECT_EQ(Sample(out[1], 0, 4, 4), 235);
  EXPECT_EQ(Sample(out[2], 0, 4, 4), 235);
  // Runs over all four pictures, including the one passed through before there was an image.
  for (size_t i = 0; i < pictures.size(); ++i) {
    EXPECT_EQ(VideoTest::VisibleMd5(pictures[i]), before[i]) << i;
  }
}

TEST(FfmpegPictureOverlayInterlacedTest, RebuildDeliversThePicturesInsideTheOldGraph) {
  Sink_t sink;
  FfmpegPictureOverlayInterlaced overlay(sink.proxy);
  Ffmpeg::FramePtr small(SubtitleTest::MakeCanvas(16, 16, 0xFFFFFFFFu));
  small->pts = 0;
  overlay.PutPicture(MakePicture(32, 32, Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P, 3, {16, 128, 128}, Oru::Pcr(0, 0)));
  overlay.SetOverlayImage(small.get());
  // Waits in the graph for an image at or after its time.
  overlay.PutPicture(
      MakePicture(32, 32, Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P, 3, {16, 128, 128}, Oru::Pcr(3600, 0)));
  Ffmpeg::FramePtr large(SubtitleTest::MakeCanvas(64, 64, 0));
  large->pts = 7200;
  overlay.SetOverlayImage(large.get()); // another size: a new graph
  overlay.PutPicture(
      MakePicture(32, 32, Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P, 3, {16, 128, 128}, Oru::Pcr(7200, 0)));
  overlay.Drain();
  std::vector<Oru::Picture> const out = sink.collector.Pictures();
  std::vector<int64_t> times;
  for (Oru::Picture const& picture : out) {
    times.push_back(picture.GetPts().GetBase());
  }
  // A picture lost with the old graph would leave {0, 7200}, and one flushed too late would come
  // after 7200.
  EXPECT_EQ(times, (std::vector<int64_t>{0, 3600, 7200}));
}

TEST(FfmpegPictureOverlayInterlacedTest, FormatNamesOfTheOverlayFilter) {
  struct Case_t {
    Format format;
    char const* name;
  };
  // The names are the values of the overlay filter's `format` option, not pixel format names:
  // 8-bit layouts have no trailing p, 10-bit ones end in p10. Full-range formats share the name of
  // their limited-range twin, and NV12 maps to the planar 4:2:0 name.
  for (Case_t const c : {Case_t{Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P, "yuv420"},
                         Case_t{Oru::PictureInfo_t::PIXEL_FORMAT_YUVJ420P, "yuv420"},
                         Case_t{Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P10, "yuv420p10"},
                         Case_t{Oru::PictureInfo_t::PIXEL_FORMAT_YUV422P, "yuv422"},
                         Case_t{Oru::PictureInfo_t::PIXEL_FORMAT_YUV422P10, "yuv422p10"},
                         Case_t{Oru::PictureInfo_t::PIXEL_FORMAT_YUVJ444P, "yuv444"},
                         Case_t{Oru::PictureInfo_t::PIXEL_FORMAT_NV12, "yuv420"}}) {
    EXPECT_STREQ(FfmpegPictureOverlayInterlaced::Translate(c.format), c.name) << c.format;
  }
}

} // namespace
