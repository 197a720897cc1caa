// Pictures and video frames: zero-copy sharing in both directions, the
// description fields, frame metadata, HDR side data, field weaving and the
// pixel-format and transfer tables.

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/pixdesc.h>
}

#include "Fixture.h"
#include "Tz/MyPrintf.h"
#include "common/FfmpegConvert.h"
#include "common/FfmpegPtr.h"

namespace {

using PictureInfo = Oru::PictureInfo_t;

// MakeVideoFrame hooks CountingFree into the buffer of each frame it builds, so this number moves
// in nearly every test here. A test that wants to read it must set it to 0 first.
std::atomic<int> g_frees{0};

// The signature is the one av_buffer_create expects. FFmpeg calls it when the last reference to
// the buffer goes, and av_free has to match the av_malloc in MakeVideoFrame.
void CountingFree(void* /*opaque*/, uint8_t* data) {
  ++g_frees;
  av_free(data);
}

// Byte of a test pattern: differs per plane, line and column.
uint8_t Pattern(int plane, int line, int column) { return static_cast<uint8_t>(plane * 85 + line * 7 + column); }

// A video frame whose planes all live in one buffer of exactly the bytes they
// need (no padding, so any read past a plane is caught by ASan), freed through
// CountingFree. Line sizes are the plane widths rounded up to `align`.
Ffmpeg::FramePtr MakeVideoFrame(AVPixelFormat format, int width, int height, int align = 32, bool fill = true) {
  Ffmpeg::FramePtr frame = Ffmpeg::MakeFrame();
  frame->format = format;
  frame->width = width;
  frame->height = height;
  AVPixFmtDescriptor const* descriptor = av_pix_fmt_desc_get(format);
  int const planes = av_pix_fmt_count_planes(format);
  int lineSizes[4] = {};
  // This gives the bytes per line without padding, so sample size and chroma subsampling are
  // already in it. A yuv420p10le frame 33 wide gets 66 for luma and 34 for chroma, since 17 chroma
  // samples take two bytes each.
  av_image_fill_linesizes(lineSizes, format, width);
  size_t offsets[4] = {};
  size_t total = 0;
  int lines[4] = {};
  for (int p = 0; p < planes; ++p) {
    // FFALIGN needs a power of two. With 32 the line sizes 66 and 34 become 96 and 64, while 1920
    // and 960 stay as they are. An align of 1 turns rounding off, which some tests need to have
    // lines that end exactly at the width.
    lineSizes[p] = FFALIGN(lineSizes[p], align);
    // Planes 0 and 3 have the full height, the others follow the chroma shift. The shift rounds
    // up, so 7 lines of 4:2:0 have 4 chroma lines. Rounding down would lose the chroma that
    // belongs to the last luma line.
    lines[p] = p == 0 || p == 3 ? height : AV_CEIL_RSHIFT(height, descriptor->log2_chroma_h);
    // The running total is the start of the next plane. For 1920x1080 yuv420p the offsets are 0,
    // 2073600 and 2592000, and the total ends at 3110400.
    offsets[p] = total;
    total += static_cast<size_t>(lineSizes[p]) * lines[p];
  }
  auto* memory = static_cast<uint8_t*>(av_malloc(total));
  // From here the frame owns the memory. Just buf[0] is set although several data pointers lead
  // into it, so a conversion can't assume that plane n lives in buf[n] and has to find the buffer
  // from the plane's address. It also means one free per frame, however many planes there are.
  frame->buf[0] = av_buffer_create(memory, total, &CountingFree, nullptr, 0);
  for (int p = 0; p < planes; ++p) {
    frame->data[p] = memory + offsets[p];
    frame->linesize[p] = lineSizes[p];
    // The fill runs over the whole line size, so padding carries the pattern too. With `fill` off
    // the bytes stay uninitialised and the caller has to write them before they are read.
    for (int y = 0; fill && y < lines[p]; ++y) {
      for (int x = 0; x < lineSizes[p]; ++x) {
        frame->data[p][static_cast<size_t>(y) * lineSizes[p] + x] = Pattern(p, y, x);
      }
    }
  }
  return frame;
}

// A picture channel line as bytes.
std::vector<uint8_t> PictureLine(Oru::Picture const& picture, unsigned channel, uint64_t line, uint64_t bytes) {
  // Nothing is checked here: the caller keeps `line` below the channel height and `bytes` within
  // the line size. The result is a copy, so it can be compared with a line from other memory and
  // gtest can print both on a mismatch.
  uint8_t const* start = picture.GetChannel(channel).GetData() + line * picture.GetChannelLineSize(channel);
  return {start, start + bytes};
}

std::vector<uint8_t> FrameLine(AVFrame const* frame, int plane, int line, int bytes) {
  // The counterpart of PictureLine for a frame, with the same duty on the caller. The offset is
  // computed as a signed, pointer-wide value because FFmpeg line sizes are signed ints.
  uint8_t const* start = frame->data[plane] + static_cast<ptrdiff_t>(line) * frame->linesize[plane];
  return {start, start + bytes};
}

// ---- Tables ----

TEST(PixelFormat, EveryFrameworkFormatByFfmpegNameAndBack) {
  // The position in this list is the numeric value of the framework's enum, so nv12 at index 8
  // says that value 8 is NV12. Reordering the enum or inserting a value in the middle fails here
  // and needs the same change in the list.
  char const* const names[] = {"yuv420p",     "yuvj420p", "yuv420p10le", "yuv422p", "yuvj422p",
                               "yuv422p10le", "yuv444p",  "yuvj444p",    "nv12",    "p010le",
                               "nv16",        "nv20le",   "yuyv422",     "y210le",  "rgb24"};
  for (int value = 0; value < static_cast<int>(std::size(names)); ++value) {
    auto const format = static_cast<PictureInfo::PixelFormat_e>(value);
    AVPixelFormat const av = ConvertToAvFramePixelFormat(format);
    ASSERT_NE(av_get_pix_fmt_name(av), nullptr) << value;
    EXPECT_STREQ(av_get_pix_fmt_name(av), names[value]) << value;
    // The way back starts from the name and not from `av`, so that two tables with the same
    // mistake can't cancel each other out.
    PictureInfo::PixelFormat_t const back = ConvertToPicturePixelFormat(av_get_pix_fmt(names[value]), false);
    EXPECT_EQ(back.format, format) << names[value];
    EXPECT_FALSE(back.flag);
  }
  // The flag is passed through; other values map to "none".
  EXPECT_TRUE(ConvertToPicturePixelFormat(AV_PIX_FMT_NV12, true).flag);
  // These are near misses: luma alone, the other byte order, the other component order, and an
  // extra alpha plane. Mapping one of them to its nearest relative would show wrong pixels, so
  // they must give "none".
  for (char const* other : {"gray", "yuv420p10be", "bgr24", "yuva420p"}) {
    EXPECT_EQ(ConvertToPicturePixelFormat(av_get_pix_fmt(other), false).format, PictureInfo::PIXEL_FORMAT_NONE)
        << other;
  }
  EXPECT_EQ(ConvertToPicturePixelFormat(AV_PIX_FMT_NONE, false).format, PictureInfo::PIXEL_FORMAT_NONE);
  // The list above fills 0 to 14, so -1 and 15 are the first values outside it on either side.
  for (int other : {-1, 15, 1000}) {
    EXPECT_EQ(ConvertToAvFramePixelFormat(static_cast<PictureInfo::PixelFormat_e>(other)), AV_PIX_FMT_NONE) << other;
  }
}

TEST(TransferCharacteristics, EveryFrameworkValueByFfmpegNameAndBack) {
  // Again the index is the framework's value. Its numbering has no gaps, whereas FFmpeg leaves 2
  // and 3 for "unspecified" and "reserved". From bt470m on the two differ by 2: framework 2 is
  // FFmpeg 4, and framework 16 is FFmpeg 18. A plain cast between the enums would therefore be
  // wrong.
  char const* const names[] = {"reserved",  "bt709",     "bt470m",    "bt470bg",      "smpte170m",   "smpte240m",
                               "linear",    "log100",    "log316",    "iec61966-2-4", "bt1361e",     "iec61966-2-1",
                               "bt2020-10", "bt2020-12", "smpte2084", "smpte428",     "arib-std-b67"};
  for (int value = 0; value < static_cast<int>(std::size(names)); ++value) {
    auto const trc = ConvertTransCharsToAvTransChars(static_cast<PictureInfo::TransChars_e>(value));
    ASSERT_NE(av_color_transfer_name(trc), nullptr) << value;
    EXPECT_STREQ(av_color_transfer_name(trc), names[value]) << value;
    // Value 0 goes out as AVCOL_TRC_RESERVED0 but does not come back as itself: the check after
    // the loop expects TRANS_CHARS_UNSPECIFIED for it.
    if (value > 0) {
      EXPECT_EQ(ConvertAvTransCharsToTransChars(
                    static_cast<AVColorTransferCharacteristic>(av_color_transfer_from_name(names[value]))),
                value)
          << names[value];
    }
  }
  // 17 is one past the last entry. Values beyond the table become "unspecified", which is a
  // different result from the reserved one that 0 gives.
  EXPECT_EQ(ConvertTransCharsToAvTransChars(static_cast<PictureInfo::TransChars_e>(17)), AVCOL_TRC_UNSPECIFIED);
  for (AVColorTransferCharacteristic other : {AVCOL_TRC_RESERVED0, AVCOL_TRC_UNSPECIFIED, AVCOL_TRC_RESERVED,
                                              AVCOL_TRC_NB, static_cast<AVColorTransferCharacteristic>(25)}) {
    EXPECT_EQ(ConvertAvTransCharsToTransChars(other), PictureInfo::TRANS_CHARS_UNSPECIFIED) << other;
  }
}

// ---- Frame metadata ----

TEST(FrameMetadata, RateAndFieldEntriesRoundTripAndMissingEntriesAreHandled) {
  Ffmpeg::FramePtr frame = Ffmpeg::MakeFrame();
  {
    // A new frame has no metadata at all. The missing rate is reported as 0/0 without a log line,
    // the missing field entry as false with one, and the comparison of the whole capture below
    // proves both. The block ends this capture before the next one starts.
    Tz::CLogCapture capture;
    AVRational const rate = GetAvFrameRate(frame.get());
    EXPECT_EQ(rate.num, 0);
    EXPECT_EQ(rate.den, 0);
    EXPECT_FALSE(IsAvFrameField(frame.get()));
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{"Field info not set on frame"});
  }
  SetAvFrameMetadata(frame.get(), AVRational{60000, 1001}, true);
  // The metadata dictionary holds text, so the numbers are stored as decimal strings and the flag
  // as "1".
  EXPECT_STREQ(av_dict_get(frame->metadata, "fpsNum", nullptr, 0)->value, "60000");
  EXPECT_STREQ(av_dict_get(frame->metadata, "fpsDen", nullptr, 0)->value, "1001");
  EXPECT_STREQ(av_dict_get(frame->metadata, "field", nullptr, 0)->value, "1");
  Tz::CLogCapture capture;
  EXPECT_EQ(GetAvFrameRate(frame.get()).num, 60000);
  EXPECT_EQ(GetAvFrameRate(frame.get()).den, 1001);
  EXPECT_TRUE(IsAvFrameField(frame.get()));
  SetAvFrameMetadata(frame.get(), AVRational{25, 1}, false); // entries are replaced, not added
  EXPECT_FALSE(IsAvFrameField(frame.get()));
  EXPECT_EQ(GetAvFrameRate(frame.get()).num, 25);
  // The three keys are fpsNum, fpsDen and field. The count is still 3 after the second call, where
  // appending would have left 6 entries and lookups that could find the old values.
  EXPECT_EQ(av_dict_count(frame->metadata), 3);
  EXPECT_TRUE(capture.Lines().empty());
}

// ---- Frame to picture ----

TEST(ConvertAvFrameToPicture, A1080pFrameIsSharedAndOutlivesTheFrame) {
  g_frees = 0;
  Ffmpeg::FramePtr frame = MakeVideoFrame(AV_PIX_FMT_YUV420P, 1920, 1080);
  // The addresses are noted while the frame exists. Finding the same addresses in the picture is
  // the proof that no pixels were copied.
  uint8_t* planes[3] = {frame->data[0], frame->data[1], frame->data[2]};
  Tz::CLogCapture capture;
  Oru::Picture picture = ConvertAvFrameToPicture(frame.get());
  EXPECT_TRUE(capture.Lines().empty());

  struct Expected {
    uint64_t size;
    unsigned long lineSize;
    unsigned long height;
  };
  // 1920 and 960 are multiples of 32, so MakeVideoFrame adds no padding and a channel's size is
  // simply width times height: 2073600 bytes for luma and 518400 for each chroma channel.
  Expected const expected[3] = {{1920u * 1080u, 1920, 1080}, {960u * 540u, 960, 540}, {960u * 540u, 960, 540}};
  for (unsigned c = 0; c < 3; ++c) {
    EXPECT_EQ(picture.GetChannel(c).GetData(), planes[c]) << c;
    EXPECT_EQ(picture.GetChannel(c).GetSize(), expected[c].size) << c;
    EXPECT_EQ(picture.GetChannelLineSize(c), expected[c].lineSize) << c;
    EXPECT_EQ(picture.GetChannelHeight(c), expected[c].height) << c;
  }
  EXPECT_EQ(picture.GetWidth(), 1920);
  EXPECT_EQ(picture.GetHeight(), 1080);

  frame.reset(); // the picture keeps the planes alive
  EXPECT_EQ(g_frees, 0);
  for (unsigned c = 0; c < 3; ++c) {
    uint64_t const last = picture.GetChannelHeight(c) - 1;
    // This reads the last line after the frame is gone, so a picture that held bare pointers would
    // touch freed memory. For channel 1 the line is 539 and the expected byte is 85 + 539 * 7 + 5
    // = 3863, which wraps to 23.
    EXPECT_EQ(picture.GetChannel(c)[last * picture.GetChannelLineSize(c) + 5],
              Pattern(static_cast<int>(c), static_cast<int>(last), 5));
  }
  // Copying a picture shares the planes as well. Dropping the original must free nothing, and the
  // buffer goes with the copy.
  Oru::Picture copy = picture;
  picture = Oru::Picture();
  EXPECT_EQ(g_frees, 0);
  copy = Oru::Picture();
  EXPECT_EQ(g_frees, 1); // one buffer, freed once, when the last slice went
}

TEST(ConvertAvFrameToPicture, PlanesWithoutBuffersByLayout) {
  struct Case {
    AVPixelFormat format;
    unsigned channels;       // channels holding memory
    char const* missingLine; // the log line expected, if any
  };
  for (Case const& c : {
           Case{AV_PIX_FMT_NV12, 2, nullptr}, // no third plane, nothing logged
           Case{AV_PIX_FMT_P010LE, 2, nullptr},
           Case{AV_PIX_FMT_YUV422P10LE, 3, nullptr},
           Case{AV_PIX_FMT_YUYV422, 1, "Missing buffer for plane 1\n"}, // packed: plane 1 is always asked for
           Case{AV_PIX_FMT_RGB24, 1, "Missing buffer for plane 1\n"},
       }) {
    Ffmpeg::FramePtr frame = MakeVideoFrame(c.format, 64, 32);
    Tz::CLogCapture capture;
    Oru::Picture picture = ConvertAvFrameToPicture(frame.get());
    std::vector<std::string> const expectedLog =
        c.missingLine != nullptr ? std::vector<std::string>{c.missingLine} : std::vector<std::string>{};
    // The whole log is compared, so a case with a null `missingLine` also fails if an unexpected
    // line turns up.
    EXPECT_EQ(capture.Lines(), expectedLog) << av_get_pix_fmt_name(c.format);
    for (unsigned ch = 0; ch < 3; ++ch) {
      bool const present = ch < c.channels;
      // The frame is still alive here, which is why its data pointers can serve as the expected
      // values. A channel without a plane has to be null with size 0, so that callers can tell it
      // from a real one.
      EXPECT_EQ(picture.GetChannel(ch).GetData(), present ? frame->data[ch] : nullptr)
          << av_get_pix_fmt_name(c.format) << " " << ch;
      EXPECT_EQ(picture.GetChannel(ch).GetSize() > 0, present);
    }
    EXPECT_EQ(picture.GetInfo()->pixelFormat, ConvertToPicturePixelFormat(c.format, false));
  }
}

TEST(ConvertAvFrameToPicture, DescriptionComesFromTheFrame) {
  struct Case {
    bool interlaced;
    int64_t pts;
    AVColorTransferCharacteristic trc;
  };
  // The cases mix the inputs on purpose. The second has neither a time nor a known transfer, and
  // the third has a pts of 0, which is a real time and must stay valid.
  for (Case const& c : {Case{false, 1234, AVCOL_TRC_BT709}, Case{true, AV_NOPTS_VALUE, AVCOL_TRC_UNSPECIFIED},
                        Case{true, 0, AVCOL_TRC_SMPTE2084}}) {
    Ffmpeg::FramePtr frame = MakeVideoFrame(AV_PIX_FMT_YUV422P, 720, 576);
    frame->sample_aspect_ratio = AVRational{16, 11};
    frame->pts = c.pts;
    frame->color_trc = c.trc;
    // The top-field-first bit is not set in any of the cases, yet the picture is expected to say
    // top field first below. The conversion does not take the order from this flag.
    frame->flags = c.interlaced ? AV_FRAME_FLAG_INTERLACED : 0;
    // The rate travels in the frame's metadata, so this call is where the 50/1 expected below
    // comes from.
    SetAvFrameMetadata(frame.get(), AVRational{50, 1}, false);
    Oru::Picture const picture = ConvertAvFrameToPicture(frame.get());
    PictureInfo const& info = *picture.GetInfo();
    EXPECT_EQ(info.width, 720);
    EXPECT_EQ(info.height, 576);
    EXPECT_EQ(info.frameRateNum, 50);
    EXPECT_EQ(info.frameRateDen, 1);
    EXPECT_EQ(info.aspectRatioNum, 16);
    EXPECT_EQ(info.aspectRatioDen, 11);
    EXPECT_EQ(info.pixelFormat.format, PictureInfo::PIXEL_FORMAT_YUV422P);
    EXPECT_EQ(info.scanType, c.interlaced ? PictureInfo::SCAN_TYPE_INTERLACED : PictureInfo::SCAN_TYPE_PROGRESSIVE);
    EXPECT_EQ(info.transChars, ConvertAvTransCharsToTransChars(c.trc));
    EXPECT_TRUE(info.topFieldFirst); // the field order is set later, not here
    EXPECT_FALSE(info.hasMasteringDisplay);
    EXPECT_FALSE(info.hasContentLightLevel);
    EXPECT_EQ(picture.GetPts(), ConvertAvPtsToPts(c.pts));
    EXPECT_EQ(picture.GetPts().IsValid(), c.pts != AV_NOPTS_VALUE);
  }
}

// A frame as a 10-bit HEVC decoder gives it, with the mastering display and
// light level of its SEI messages.
TEST(ConvertAvFrameToPicture, ADecodedHdrFrameKeepsItsPixelsAndItsHdrData) {
  // ffmpeg -f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 1 -pix_fmt yuv420p10le -c:v libx265
  //   -x265-params log-level=error:master-display=...:max-cll=1000,400 hdr.mkv
  std::string const path = OruTest::Fixture(
      "convert/hdr-64x48.mkv",
      {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-frames:v", "1", "-pix_fmt", "yuv420p10le", "-c:v",
       "libx265", "-x265-params",
       "log-level=error:master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):"
       "max-cll=1000,400"});
  ASSERT_FALSE(path.empty());
  // The ffmpeg tool decodes the same file to raw video and so gives an independent reference. The
  // size is 64 * 48 samples of 2 bytes, times 3/2 for the 4:2:0 chroma, which makes 9216 bytes.
  std::vector<uint8_t> const raw = OruTest::FfmpegOutput({"-i", path, "-f", "rawvideo", "pipe:1"});
  ASSERT_EQ(raw.size(), 64u * 48u * 2u * 3u / 2u);

  AVFormatContext* input = nullptr;
  ASSERT_EQ(avformat_open_input(&input, path.c_str(), nullptr, nullptr), 0);
  // The owner is created after the open has succeeded. When avformat_open_input fails it frees the
  // context itself, so there is nothing to hand over before this point.
  Ffmpeg::InputFormatContextPtr inputOwner(input);
  ASSERT_GE(avformat_find_stream_info(input, nullptr), 0);
  AVCodec const* codec = avcodec_find_decoder(input->streams[0]->codecpar->codec_id);
  Ffmpeg::CodecContextPtr decoder(avcodec_alloc_context3(codec));
  avcodec_parameters_to_context(decoder.get(), input->streams[0]->codecpar);
  ASSERT_EQ(avcodec_open2(decoder.get(), codec, nullptr), 0);
  Ffmpeg::PacketPtr packet = Ffmpeg::MakePacket();
  Ffmpeg::FramePtr frame = Ffmpeg::MakeFrame();
  bool decoded = false;
  // Packets are fed until the first frame comes out. The decoder takes its own reference to the
  // packet's data, and the packet must be emptied before av_read_frame fills it again.
  while (!decoded && av_read_frame(input, packet.get()) >= 0) {
    avcodec_send_packet(decoder.get(), packet.get());
    av_packet_unref(packet.get());
    decoded = avcodec_receive_frame(decoder.get(), frame.get()) == 0;
  }
  // A decoder may hold pictures back for reordering, and a stream of one picture can end before it
  // lets go. The null packet tells it that nothing more comes, which makes it deliver what it has.
  if (!decoded) {
    avcodec_send_packet(decoder.get(), nullptr);
    decoded = avcodec_receive_frame(decoder.get(), frame.get()) == 0;
  }
  ASSERT_TRUE(decoded);

  Oru::Picture const picture = ConvertAvFrameToPicture(frame.get());
  // Frame and decoder both go before a pixel is read, so the comparison at the end works on memory
  // that the picture alone keeps alive.
  frame.reset();
  decoder.reset(); // the decoder's buffer pool goes; the picture's planes stay

  PictureInfo const& info = *picture.GetInfo();
  EXPECT_EQ(info.pixelFormat.format, PictureInfo::PIXEL_FORMAT_YUV420P10);
  ASSERT_TRUE(info.hasMasteringDisplay);
  // The encoder parameters count chromaticity in steps of 1/50000, so G(13250,34500) is 0.265 and
  // 0.69. Luminance counts in steps of 1/10000, so L(10000000,1) is a maximum of 1000 and a
  // minimum of 0.0001.
  EXPECT_FLOAT_EQ(info.primaryGreenX, 13250 / 50000.0f);
  EXPECT_FLOAT_EQ(info.primaryGreenY, 34500 / 50000.0f);
  EXPECT_FLOAT_EQ(info.primaryBlueX, 7500 / 50000.0f);
  EXPECT_FLOAT_EQ(info.primaryBlueY, 3000 / 50000.0f);
  EXPECT_FLOAT_EQ(info.primaryRedX, 34000 / 50000.0f);
  EXPECT_FLOAT_EQ(info.primaryRedY, 16000 / 50000.0f);
  EXPECT_FLOAT_EQ(info.whitePointX, 15635 / 50000.0f);
  EXPECT_FLOAT_EQ(info.whitePointY, 16450 / 50000.0f);
  EXPECT_FLOAT_EQ(info.minLuminance, 0.0001f);
  EXPECT_FLOAT_EQ(info.maxLuminance, 1000.0f);
  ASSERT_TRUE(info.hasContentLightLevel);
  EXPECT_EQ(info.maxCll, 1000);
  EXPECT_EQ(info.maxFall, 400);

  // Pixels, plane by plane and line by line, as ffmpeg decodes them.
  size_t offset = 0;
  for (unsigned c = 0; c < 3; ++c) {
    uint64_t const rowBytes = c == 0 ? 128 : 64;
    uint64_t const lines = c == 0 ? 48 : 24;
    ASSERT_EQ(picture.GetChannelHeight(c), lines) << c;
    for (uint64_t y = 0; y < lines; ++y) {
      ASSERT_EQ(PictureLine(picture, c, y, rowBytes),
                std::vector<uint8_t>(raw.begin() + static_cast<ptrdiff_t>(offset),
                                     raw.begin() + static_cast<ptrdiff_t>(offset + rowBytes)))
          << "channel " << c << " line " << y;
      offset += rowBytes;
    }
  }
}

// ---- Picture to frame ----

std::atomic<int> g_channelDeletes{0};

// The delete[] matches the new[] in MakeCountedPicture. The counter is atomic because one test
// below releases channels from two threads.
void CountingDelete(void* memory) {
  ++g_channelDeletes;
  delete[] static_cast<unsigned char*>(memory);
}

// A picture over three channels of its own, each freed through CountingDelete.
Oru::Picture MakeCountedPicture(std::shared_ptr<PictureInfo> info, Oru::Pcr pts) {
  // This picture is a helper that only supplies line sizes and heights, so the test data follows
  // the framework's own layout rules and does not repeat them here.
  Oru::Picture const layout(info, pts, false);
  Tz::CSlice<unsigned char> slices[3];
  unsigned long lineSizes[3] = {};
  for (unsigned c = 0; c < 3; ++c) {
    lineSizes[c] = layout.GetChannelLineSize(c);
    uint64_t const size = uint64_t{lineSizes[c]} * layout.GetChannelHeight(c);
    // A channel the format does not have keeps an empty slice, and the deleter is not counted for
    // it.
    if (size == 0) {
      continue;
    }
    auto* memory = new unsigned char[size];
    for (uint64_t i = 0; i < size; ++i) {
      // The byte depends on the offset in the channel and not on line and column as in Pattern. It
      // wraps at 256, and the 50 per channel tells the channels apart.
      memory[i] = static_cast<unsigned char>(c * 50 + i);
    }
    // The reference object ties the memory to CountingDelete, and slices made from this one share
    // it. The three channels have separate owners, so a complete release counts 3.
    slices[c] = Tz::CSlice<unsigned char>(Tz::CPtrRef::Create(memory, &CountingDelete), memory, size);
  }
  return Oru::Picture(std::move(info), pts, slices, lineSizes);
}

TEST(ConvertPictureToAvFrame, TheFrameSharesTheChannelsAndOutlivesThePicture) {
  g_channelDeletes = 0;
  auto info = std::make_shared<PictureInfo>();
  info->width = 1920;
  info->height = 1080;
  info->pixelFormat.format = PictureInfo::PIXEL_FORMAT_YUV420P;
  info->frameRateNum = 30000;
  info->frameRateDen = 1001;
  info->aspectRatioNum = 1;
  info->aspectRatioDen = 1;
  info->transChars = PictureInfo::TRANS_CHARS_BT709;
  info->scanType = PictureInfo::SCAN_TYPE_PROGRESSIVE;
  // The picture sits in a unique_ptr so that the test can destroy it at a chosen moment, before
  // the frame. Of the time, the 900000 becomes the frame's pts and the 17 has no place in it.
  auto picture = std::make_unique<Oru::Picture>(MakeCountedPicture(info, Oru::Pcr(900000, 17)));
  unsigned char* channels[3];
  for (unsigned c = 0; c < 3; ++c) {
    channels[c] = picture->GetChannel(c).GetData();
  }

  Ffmpeg::FramePtr frame = Ffmpeg::MakeFrame();
  ConvertPictureToAvFrame(*picture, frame.get());
  EXPECT_EQ(frame->format, AV_PIX_FMT_YUV420P);
  EXPECT_EQ(frame->width, 1920);
  EXPECT_EQ(frame->height, 1080);
  EXPECT_EQ(frame->sample_aspect_ratio.num, 1);
  EXPECT_EQ(frame->sample_aspect_ratio.den, 1);
  EXPECT_EQ(frame->color_trc, AVCOL_TRC_BT709);
  EXPECT_EQ(frame->pts, 900000);
  // This conversion writes the rate under frameRateNum and frameRateDen. These are not the fpsNum
  // and fpsDen keys of SetAvFrameMetadata, so code that looks for the rate has to know which side
  // made the frame.
  EXPECT_STREQ(av_dict_get(frame->metadata, "frameRateNum", nullptr, 0)->value, "30000");
  EXPECT_STREQ(av_dict_get(frame->metadata, "frameRateDen", nullptr, 0)->value, "1001");
  EXPECT_EQ(av_dict_get(frame->metadata, "fpsNum", nullptr, 0), nullptr);
  for (unsigned c = 0; c < 3; ++c) {
    EXPECT_EQ(frame->data[c], channels[c]) << c;
    EXPECT_EQ(frame->linesize[c], static_cast<int>(picture->GetChannelLineSize(c))) << c;
    ASSERT_NE(frame->buf[c], nullptr);
    // Unlike the frames of MakeVideoFrame, this one has a buffer per channel, of exactly the
    // channel's size.
    EXPECT_EQ(frame->buf[c]->size, picture->GetChannel(c).GetSize());
    // FFmpeg finds a plane's buffer by looking for the one whose range contains the data pointer.
    // The check fails if a data pointer lies outside the memory its buffer claims to cover.
    EXPECT_EQ(av_frame_get_plane_buffer(frame.get(), static_cast<int>(c)), frame->buf[c]);
  }
  // For video FFmpeg expects extended_data to point at the data array itself.
  EXPECT_EQ(frame->extended_data, frame->data);

  // FFmpeg takes its own reference; neither the picture nor the first frame is needed after that.
  Ffmpeg::FramePtr reference(av_frame_clone(frame.get()));
  ASSERT_NE(reference, nullptr);
  picture.reset();
  frame.reset();
  EXPECT_EQ(g_channelDeletes, 0);
  // This is the last line of channel 2, read when the clone is the only holder left. The offset is
  // 960 * 539 + 3 = 517443, and with the 100 for channel 2 the byte wraps to 167.
  EXPECT_EQ(reference->data[2][960 * 539 + 3], static_cast<uint8_t>(100 + 960 * 539 + 3));
  reference.reset();
  EXPECT_EQ(g_channelDeletes, 3); // each channel freed exactly once
}

// Bottom-field-first pictures were flagged top field first, so every consumer
// reading the flag (bwdif's automatic parity, libx264's field order) got them
// backwards.
TEST(ConvertPictureToAvFrame, ScanTypeAndFieldOrderSetTheInterlaceFlags) {
  int const interlaced = AV_FRAME_FLAG_INTERLACED;
  int const both = AV_FRAME_FLAG_INTERLACED | AV_FRAME_FLAG_TOP_FIELD_FIRST;
  struct Case {
    PictureInfo::ScanType_e scanType;
    bool topFieldFirst;
    int flags;
  };
  // The field order matters only when the picture is not progressive. Segmented and unknown scan
  // types are treated like interlaced ones, so a new scan type needs a row here that says which
  // group it belongs to.
  for (Case const& c :
       {Case{PictureInfo::SCAN_TYPE_PROGRESSIVE, true, 0}, Case{PictureInfo::SCAN_TYPE_PROGRESSIVE, false, 0},
        Case{PictureInfo::SCAN_TYPE_INTERLACED, true, both}, Case{PictureInfo::SCAN_TYPE_INTERLACED, false, interlaced},
        Case{PictureInfo::SCAN_TYPE_PSF, true, both}, Case{PictureInfo::SCAN_TYPE_PSF, false, interlaced},
        Case{PictureInfo::SCAN_TYPE_UNKNOWN, true, both}, Case{PictureInfo::SCAN_TYPE_UNKNOWN, false, interlaced}}) {
    auto info = std::make_shared<PictureInfo>();
    info->width = 16;
    info->height = 16;
    info->pixelFormat.format = PictureInfo::PIXEL_FORMAT_NV12;
    info->scanType = c.scanType;
    info->topFieldFirst = c.topFieldFirst;
    Oru::Picture const picture(info, Oru::Pcr(), true);
    Ffmpeg::FramePtr frame = Ffmpeg::MakeFrame();
    // Progressive cases start with both bits set and must clear them, the others start at 0 and
    // must set them. A conversion that left the old flags alone would fail in either group.
    frame->flags = c.flags == 0 ? both : 0; // whatever the frame had is overwritten
    ASSERT_TRUE(ConvertPictureToAvFrame(picture, frame.get()));
    EXPECT_EQ(frame->flags & both, c.flags) << c.scanType << " top field first " << c.topFieldFirst;
    // A default Pcr carries no time, and that has to arrive as FFmpeg's "no timestamp" and not as
    // 0.
    EXPECT_EQ(frame->pts, AV_NOPTS_VALUE);
    EXPECT_EQ(frame->buf[2], nullptr); // NV12 has no third channel
    EXPECT_EQ(frame->data[2], nullptr);
    EXPECT_EQ(frame->color_trc, AVCOL_TRC_RESERVED0); // transChars 0
  }
}

TEST(ConvertPictureToAvFrame, HdrDataRoundTripsWithEachPrimaryInItsPlace) {
  auto info = std::make_shared<PictureInfo>();
  info->width = 32;
  info->height = 16;
  info->pixelFormat.format = PictureInfo::PIXEL_FORMAT_YUV420P10;
  // The ten values below are all different, so a swapped pair of coordinates shows up as a wrong
  // number and can't pass by coincidence.
  info->hasMasteringDisplay = true;
  info->primaryGreenX = 0.265f;
  info->primaryGreenY = 0.69f;
  info->primaryBlueX = 0.15f;
  info->primaryBlueY = 0.06f;
  info->primaryRedX = 0.68f;
  info->primaryRedY = 0.32f;
  info->whitePointX = 0.3127f;
  info->whitePointY = 0.329f;
  info->minLuminance = 0.0050f;
  info->maxLuminance = 4000.0f;
  info->hasContentLightLevel = true;
  info->maxCll = 1000;
  info->maxFall = 180;
  Oru::Picture const picture(info, Oru::Pcr(0, 0), true);

  Ffmpeg::FramePtr frame = Ffmpeg::MakeFrame();
  ConvertPictureToAvFrame(picture, frame.get());
  AVFrameSideData const* display = av_frame_get_side_data(frame.get(), AV_FRAME_DATA_MASTERING_DISPLAY_METADATA);
  ASSERT_NE(display, nullptr);
  auto const* mastering = reinterpret_cast<AVMasteringDisplayMetadata const*>(display->data);
  EXPECT_EQ(mastering->has_primaries, 1);
  EXPECT_EQ(mastering->has_luminance, 1);
  // FFmpeg's order is red, green, blue.
  EXPECT_NEAR(av_q2d(mastering->display_primaries[0][0]), 0.68, 1e-5);
  // The first index is the colour and the second is x or y, so [1][1] is green's y. The framework
  // lists green first, and copying in its order without mapping would put green where FFmpeg
  // expects red.
  EXPECT_NEAR(av_q2d(mastering->display_primaries[1][1]), 0.69, 1e-5);
  EXPECT_NEAR(av_q2d(mastering->display_primaries[2][0]), 0.15, 1e-5);
  AVFrameSideData const* light = av_frame_get_side_data(frame.get(), AV_FRAME_DATA_CONTENT_LIGHT_LEVEL);
  ASSERT_NE(light, nullptr);
  EXPECT_EQ(reinterpret_cast<AVContentLightMetadata const*>(light->data)->MaxCLL, 1000u);
  EXPECT_EQ(reinterpret_cast<AVContentLightMetadata const*>(light->data)->MaxFALL, 180u);

  // The second half sends the same frame back. The direct checks above are needed as well, because
  // a swap made in both directions would cancel out here.
  Oru::Picture const back = ConvertAvFrameToPicture(frame.get());
  PictureInfo const& result = *back.GetInfo();
  ASSERT_TRUE(result.hasMasteringDisplay);
  ASSERT_TRUE(result.hasContentLightLevel);
  // Pointers to members let one loop compare all ten values and name the one that fails.
  struct Member {
    char const* name;
    float PictureInfo::*field;
  };
  for (Member const& m :
       {Member{"greenX", &PictureInfo::primaryGreenX}, Member{"greenY", &PictureInfo::primaryGreenY},
        Member{"blueX", &PictureInfo::primaryBlueX}, Member{"blueY", &PictureInfo::primaryBlueY},
        Member{"redX", &PictureInfo::primaryRedX}, Member{"redY", &PictureInfo::primaryRedY},
        Member{"whiteX", &PictureInfo::whitePointX}, Member{"whiteY", &PictureInfo::whitePointY},
        Member{"minLuminance", &PictureInfo::minLuminance}, Member{"maxLuminance", &PictureInfo::maxLuminance}}) {
    // av_d2q with a bound of 100000 is exact to better than 1e-5 relative here.
    float const original = (*info).*m.field;
    // The tolerance is relative with a small fixed part, because the values span a wide range:
    // 4000 may be off by about 0.04, and 0.005 by about 0.000001.
    EXPECT_NEAR(result.*m.field, original, std::fabs(original) * 1e-5f + 1e-6f) << m.name;
  }
  EXPECT_EQ(result.maxCll, 1000);
  EXPECT_EQ(result.maxFall, 180);
}

TEST(ConvertPictureToAvFrame, ALightLevelWithoutMasteringDisplayCarriesNoSideData) {
  auto info = std::make_shared<PictureInfo>();
  info->width = 16;
  info->height = 16;
  info->pixelFormat.format = PictureInfo::PIXEL_FORMAT_YUV420P;
  info->hasContentLightLevel = true;
  info->maxCll = 500;
  Oru::Picture const picture(info, Oru::Pcr(), true);
  Ffmpeg::FramePtr frame = Ffmpeg::MakeFrame();
  ConvertPictureToAvFrame(picture, frame.get());
  // The light level is attached together with the mastering display data. Without the latter, the
  // maxCll of 500 set above is dropped and a picture made from this frame would not have it.
  EXPECT_EQ(frame->nb_side_data, 0);
}

// Decoder, proxy and encoder threads let go of the two sides independently.
// 4:2:0 chroma heights were rounded down: a W x 1 picture got empty chroma
// channels (data[1] null with a line size, which crashed the MJPEG encoder)
// and 256 x 7 kept 3 chroma lines of 4.
TEST(ConvertPicture, OddHeightsKeepTheirLastChromaLineBothWays) {
  struct Case {
    AVPixelFormat format;
    int width;
    int height;
    unsigned chromaLines;
  };
  // The last number is the height after vertical subsampling, rounded up: 1 gives 1, 7 gives 4, 17
  // gives 9, 5 gives 3. 4:2:2 does not subsample vertically, so YUV422P keeps all 3 lines.
  for (Case const& c : {Case{AV_PIX_FMT_YUVJ420P, 64, 1, 1}, Case{AV_PIX_FMT_YUV420P, 256, 7, 4},
                        Case{AV_PIX_FMT_YUV420P10LE, 33, 17, 9}, Case{AV_PIX_FMT_NV12, 30, 5, 3},
                        Case{AV_PIX_FMT_P010LE, 16, 3, 2}, Case{AV_PIX_FMT_YUV422P, 16, 3, 3}}) {
    std::string const what =
        std::string(av_get_pix_fmt_name(c.format)) + " " + std::to_string(c.width) + "x" + std::to_string(c.height);
    Ffmpeg::FramePtr frame = MakeVideoFrame(c.format, c.width, c.height);
    Oru::Picture const picture = ConvertAvFrameToPicture(frame.get());
    // The lines below read from this channel, so a null pointer has to end the test here and not
    // crash it.
    ASSERT_NE(picture.GetChannel(1).GetData(), nullptr) << what;
    EXPECT_EQ(picture.GetChannelHeight(1), c.chromaLines) << what;
    int const lastLine = static_cast<int>(c.chromaLines) - 1;
    // The last chroma line is the one that rounding down would lose. Four bytes fit even the
    // narrowest chroma line in the table, which is 8 bytes wide.
    EXPECT_EQ(PictureLine(picture, 1, static_cast<uint64_t>(lastLine), 4), FrameLine(frame.get(), 1, lastLine, 4))
        << what;

    // Back to FFmpeg: every plane is there, and a copy of the frame (which
    // reads all of each plane) stays inside the channels.
    Ffmpeg::FramePtr back = Ffmpeg::MakeFrame();
    ASSERT_TRUE(ConvertPictureToAvFrame(picture, back.get())) << what;
    for (int plane = 0; plane < av_pix_fmt_count_planes(c.format); ++plane) {
      EXPECT_NE(back->data[plane], nullptr) << what << " plane " << plane;
    }
    Ffmpeg::FramePtr copy = Ffmpeg::MakeFrame();
    copy->format = back->format;
    copy->width = back->width;
    copy->height = back->height;
    // av_frame_get_buffer derives the planes from format, width and height, so these must be set
    // first. The line sizes it picks may differ from those of `back`, which the copy and FrameLine
    // both allow for.
    ASSERT_EQ(av_frame_get_buffer(copy.get(), 0), 0);
    ASSERT_EQ(av_frame_copy(copy.get(), back.get()), 0) << what;
    EXPECT_EQ(FrameLine(copy.get(), 1, lastLine, 4), FrameLine(frame.get(), 1, lastLine, 4)) << what;
  }
}

TEST(ConvertPicture, AOneLineFullRangePictureEncodesToJpeg) {
  // With a height of 1 the chroma planes are 32 bytes wide and one line high, the smallest case in
  // which rounding down leaves nothing.
  Ffmpeg::FramePtr frame = MakeVideoFrame(AV_PIX_FMT_YUVJ420P, 64, 1);
  Oru::Picture const picture = ConvertAvFrameToPicture(frame.get());
  Ffmpeg::FramePtr back = Ffmpeg::MakeFrame();
  ASSERT_TRUE(ConvertPictureToAvFrame(picture, back.get()));
  AVCodec const* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  ASSERT_NE(codec, nullptr);
  Ffmpeg::CodecContextPtr encoder(avcodec_alloc_context3(codec));
  encoder->width = 64;
  encoder->height = 1;
  encoder->pix_fmt = AV_PIX_FMT_YUVJ420P;
  encoder->time_base = {1, 25};
  ASSERT_EQ(avcodec_open2(encoder.get(), codec, nullptr), 0);
  // The frame made at the top has no timestamp, and that absence survives both conversions, so the
  // encoder is given one here.
  back->pts = 0;
  ASSERT_EQ(avcodec_send_frame(encoder.get(), back.get()), 0);
  Ffmpeg::PacketPtr packet = Ffmpeg::MakePacket();
  // MJPEG codes each frame by itself, so a packet is expected right after the first frame without
  // draining the encoder.
  ASSERT_EQ(avcodec_receive_packet(encoder.get(), packet.get()), 0);
  EXPECT_GT(packet->size, 0);
}

// A picture whose channels do not cover its size would make FFmpeg read past
// them: it is refused with a line and the frame is left as it was.
TEST(ConvertPictureToAvFrame, APictureWhoseChannelsDoNotCoverItIsRefused) {
  struct Case {
    char const* what;
    PictureInfo::PixelFormat_e format;
    int64_t width;
    int64_t height;
    unsigned channel;  // the channel made too small
    uint64_t lineSize; // its line size
    uint64_t bytes;    // its bytes (0: no memory)
  };
  // Each row breaks a single rule. At 256x7 the chroma needs 4 lines of 128 bytes, 512 in all, and
  // gets 384. The NV12 luma needs 2048 bytes and has 2047. In two other rows the line size is 32
  // where the width needs 64, so a check of the total bytes or of the line size alone is not
  // enough.
  for (Case const& c : {
           Case{"5.1-like: a missing chroma channel", PictureInfo::PIXEL_FORMAT_YUV420P, 64, 32, 2, 32, 0},
           Case{"chroma of 3 lines for a height of 7", PictureInfo::PIXEL_FORMAT_YUV420P, 256, 7, 1, 128, 3 * 128},
           Case{"luma lines narrower than the width", PictureInfo::PIXEL_FORMAT_YUV420P, 64, 32, 0, 32, 32 * 32},
           Case{"luma one line short", PictureInfo::PIXEL_FORMAT_NV12, 64, 32, 0, 64, 31 * 64 + 63},
           Case{"interleaved chroma narrower than the width", PictureInfo::PIXEL_FORMAT_NV12, 64, 32, 1, 32, 16 * 32},
           Case{"packed picture without memory", PictureInfo::PIXEL_FORMAT_YUYV422, 64, 32, 0, 128, 0},
       }) {
    auto info = std::make_shared<PictureInfo>();
    info->width = c.width;
    info->height = c.height;
    info->pixelFormat.format = c.format;
    // The helper picture has valid channels with memory. All three are taken over, and then just
    // the one under test is replaced, so a refusal can have no other cause.
    Oru::Picture const layout(info, Oru::Pcr(), true);
    Tz::CSlice<unsigned char> slices[3];
    unsigned long lineSizes[3] = {};
    for (unsigned ch = 0; ch < 3; ++ch) {
      slices[ch] = layout.GetChannel(ch);
      lineSizes[ch] = layout.GetChannelLineSize(ch);
    }
    lineSizes[c.channel] = c.lineSize;
    slices[c.channel] = c.bytes > 0 ? Tz::CSlice<unsigned char>::Allocate(c.bytes) : Tz::CSlice<unsigned char>();
    Oru::Picture const picture(info, Oru::Pcr(), slices, lineSizes);
    Ffmpeg::FramePtr frame = Ffmpeg::MakeFrame();
    Tz::CLogCapture capture;
    EXPECT_FALSE(ConvertPictureToAvFrame(picture, frame.get())) << c.what;
    char line[160];
    // The message names the channel, the size and FFmpeg's name of the format. The casts are there
    // because the type behind int64_t differs between platforms while %lld does not.
    std::snprintf(line, sizeof(line), "ConvertPictureToAvFrame(): Channel %u does not cover a %lldx%lld %s picture",
                  c.channel, static_cast<long long>(c.width), static_cast<long long>(c.height),
                  av_get_pix_fmt_name(ConvertToAvFramePixelFormat(c.format)));
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{line}) << c.what;
    // Buffer and width are still as MakeFrame left them. The channels therefore have to be checked
    // before anything is written to the frame.
    EXPECT_EQ(frame->buf[0], nullptr) << c.what;
    EXPECT_EQ(frame->width, 0) << c.what;
  }
}

// A frame over a decoded picture was writable in FFmpeg's eyes: an in-place
// filter drew into the decoder's reference picture, and the P pictures that
// follow it showed the box too.
TEST(ConvertPictureToAvFrame, AnInPlaceFilterLeavesTheDecodersReferencePictureAlone) {
  // ffmpeg -f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 10 -c:v libx264 -bf 0 -g 100 ipp.h264
  std::string const path = OruTest::Fixture("convert/h264-ipp-176x144.h264",
                                            {"-f", "lavfi", "-i", "testsrc2=size=176x144:rate=25", "-frames:v", "10",
                                             "-c:v", "libx264", "-bf", "0", "-g", "100"});
  ASSERT_FALSE(path.empty());

  // Decodes the stream on one thread; `first` sees picture 0 before the
  // decoder goes on. Returns a hash of the luma of each picture.
  auto decode = [&path](std::function<void(Oru::Picture const&)> const& first) {
    std::vector<size_t> hashes;
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) != 0) {
      ADD_FAILURE() << "cannot open " << path;
      return hashes;
    }
    Ffmpeg::InputFormatContextPtr owner(input);
    AVCodec const* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    Ffmpeg::CodecContextPtr decoder(avcodec_alloc_context3(codec));
    // With several threads the decoder could already work on later pictures while `first` runs.
    // One thread fixes the order: picture 0 is handed out and drawn on before the next one is
    // decoded from it.
    decoder->thread_count = 1;
    EXPECT_EQ(avcodec_open2(decoder.get(), codec, nullptr), 0);
    Ffmpeg::PacketPtr packet = Ffmpeg::MakePacket();
    Ffmpeg::FramePtr frame = Ffmpeg::MakeFrame();
    auto receive = [&] {
      while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
        Oru::Picture const picture = ConvertAvFrameToPicture(frame.get());
        // After this the picture and the references inside the decoder are the holders of the
        // planes, which is the state in which a real consumer gets a picture.
        av_frame_unref(frame.get());
        // The callback runs before the picture is hashed, so drawing into the shared memory would
        // change the hash of picture 0 itself and not just those that follow.
        if (hashes.empty()) {
          first(picture);
        }
        Tz::CSlice<unsigned char> const& luma = picture.GetChannel(0);
        hashes.push_back(std::hash<std::string_view>()(
            std::string_view(reinterpret_cast<char const*>(luma.GetData()), luma.GetSize())));
      }
    };
    while (av_read_frame(input, packet.get()) >= 0) {
      avcodec_send_packet(decoder.get(), packet.get());
      av_packet_unref(packet.get());
      receive();
    }
    // The null packet starts the draining, and the second receive() collects the pictures the
    // decoder was still holding.
    avcodec_send_packet(decoder.get(), nullptr);
    receive();
    return hashes;
  };

  std::vector<size_t> const plain = decode([](Oru::Picture const&) {});
  ASSERT_EQ(plain.size(), 10u);

  // An ASSERT inside the lambda leaves just the lambda. This flag is set on its last line, so the
  // check after decoding proves that the filter really ran to the end.
  bool filtered = false;
  std::vector<size_t> const withBox = decode([&filtered](Oru::Picture const& picture) {
    Ffmpeg::FramePtr frame = Ffmpeg::MakeFrame();
    ASSERT_TRUE(ConvertPictureToAvFrame(picture, frame.get()));
    Ffmpeg::FilterGraphPtr graph(avfilter_graph_alloc());
    AVFilterContext* source = nullptr;
    AVFilterContext* sink = nullptr;
    char arguments[128];
    // The buffer source has to be told the size and format of the frames it will get, so they are
    // taken from the converted frame.
    std::snprintf(arguments, sizeof(arguments), "video_size=%dx%d:pix_fmt=%d:time_base=1/90000:pixel_aspect=1/1",
                  frame->width, frame->height, frame->format);
    ASSERT_GE(
        avfilter_graph_create_filter(&source, avfilter_get_by_name("buffer"), "in", arguments, nullptr, graph.get()),
        0);
    ASSERT_GE(
        avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph.get()),
        0);
    // The names are seen from outside the parsed string: `outputs` is the open end of the source
    // that feeds the chain, and `inputs` is the open end of the sink that takes its result. The
    // names are duplicated with av_strdup because avfilter_inout_free releases them.
    AVFilterInOut* outputs = avfilter_inout_alloc();
    AVFilterInOut* inputs = avfilter_inout_alloc();
    outputs->name = av_strdup("in");
    outputs->filter_ctx = source;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = sink;
    int const parsed = avfilter_graph_parse_ptr(graph.get(), "drawbox=x=10:y=10:w=60:h=60:color=red:t=fill", &inputs,
                                                &outputs, nullptr);
    // Both lists are freed before the result is checked, so a failed parse does not leak them.
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    ASSERT_GE(parsed, 0);
    ASSERT_GE(avfilter_graph_config(graph.get(), nullptr), 0);
    // The call moves the frame's reference into the graph, so by reference count alone the buffers
    // could look unshared and fit for drawing in place. The buffers themselves have to tell FFmpeg
    // that they may not be written, which makes drawbox work on a copy.
    ASSERT_GE(av_buffersrc_add_frame(source, frame.get()), 0);
    Ffmpeg::FramePtr out = Ffmpeg::MakeFrame();
    // Asking the sink for a frame makes the graph do its work, so the box has been drawn by the
    // time this returns.
    ASSERT_GE(av_buffersink_get_frame(sink, out.get()), 0);
    filtered = true;
  });
  ASSERT_TRUE(filtered);
  EXPECT_EQ(withBox, plain); // picture 0 too: the filter drew into a copy
}

TEST(ConvertPictureToAvFrame, SharedBuffersMayBeReleasedOnEitherThread) {
  g_channelDeletes = 0;
  // Which thread releases last depends on timing, so many rounds are run to meet different orders.
  constexpr int ROUNDS = 200;
  auto info = std::make_shared<PictureInfo>();
  info->width = 64;
  info->height = 32;
  info->pixelFormat.format = PictureInfo::PIXEL_FORMAT_YUV420P;
  for (int round = 0; round < ROUNDS; ++round) {
    auto picture = std::make_unique<Oru::Picture>(MakeCountedPicture(info, Oru::Pcr(round, 0)));
    Ffmpeg::FramePtr frame = Ffmpeg::MakeFrame();
    ConvertPictureToAvFrame(*picture, frame.get());
    Oru::Picture back = ConvertAvFrameToPicture(frame.get()); // a picture over the frame over the picture
    // The thread touches `frame` and `back` while this one touches `picture`, so no object is used
    // by both. What they share is the reference counts underneath. The join must come before the
    // end of the round, because the lambda refers to its locals.
    std::thread other([&frame, &back] {
      frame.reset();
      back = Oru::Picture();
    });
    picture.reset();
    other.join();
  }
  // Three channels in 200 rounds make 600. A lower number means that a release was lost between
  // the threads.
  EXPECT_EQ(g_channelDeletes, 3 * ROUNDS);
}

// ---- Field weaving ----

TEST(ConvertAvFramesToInterlacedPicture, Two544LineFieldsGiveA1080LinePicture) {
  Ffmpeg::FramePtr top = MakeVideoFrame(AV_PIX_FMT_YUV420P, 1920, 544);
  Ffmpeg::FramePtr bottom = MakeVideoFrame(AV_PIX_FMT_YUV420P, 1920, 544);
  // Tell the two fields apart: the bottom field's bytes are inverted.
  for (int p = 0; p < 3; ++p) {
    int const lines = p == 0 ? 544 : 272;
    for (int i = 0; i < bottom->linesize[p] * lines; ++i) {
      // An inverted byte differs from the original for any value, so a line taken from the wrong
      // field can't match.
      bottom->data[p][i] = static_cast<uint8_t>(~bottom->data[p][i]);
    }
  }
  for (AVFrame* field : {top.get(), bottom.get()}) {
    field->flags = AV_FRAME_FLAG_INTERLACED | AV_FRAME_FLAG_TOP_FIELD_FIRST;
    field->sample_aspect_ratio = AVRational{1, 1};
    field->color_trc = AVCOL_TRC_BT709;
  }
  // The fields are 1800 ticks apart, one fiftieth of a second at 90 kHz. The picture must take the
  // time of the first field.
  top->pts = 3600;
  bottom->pts = 5400;
  SetAvFrameMetadata(top.get(), AVRational{50, 1}, true);
  SetAvFrameMetadata(bottom.get(), AVRational{50, 1}, true);

  Oru::Picture const picture = ConvertAvFramesToInterlacedPicture(top.get(), bottom.get());
  PictureInfo const& info = *picture.GetInfo();
  EXPECT_EQ(info.width, 1920);
  EXPECT_EQ(info.height, 1080);
  // The metadata counts 50 fields per second, and two of them make one picture.
  EXPECT_EQ(info.frameRateNum, 25);
  EXPECT_EQ(info.frameRateDen, 1);
  EXPECT_EQ(info.scanType, PictureInfo::SCAN_TYPE_INTERLACED);
  EXPECT_EQ(info.pixelFormat.format, PictureInfo::PIXEL_FORMAT_YUV420P);
  EXPECT_EQ(info.transChars, PictureInfo::TRANS_CHARS_BT709);
  EXPECT_EQ(info.aspectRatioNum, 1);
  EXPECT_TRUE(info.topFieldFirst);
  EXPECT_FALSE(info.repeatFirstField);
  EXPECT_EQ(picture.GetPts(), Oru::Pcr(3600, 0));
  ASSERT_EQ(picture.GetChannelHeight(0), 1080u);
  ASSERT_EQ(picture.GetChannelHeight(1), 540u);

  struct Line {
    unsigned channel;
    uint64_t pictureLine;
    AVFrame const* field;
    int fieldLine;
  };
  for (Line const& l : {Line{0, 0, top.get(), 0}, Line{0, 1, bottom.get(), 0}, Line{0, 2, top.get(), 1},
                        Line{0, 1078, top.get(), 539}, Line{0, 1079, bottom.get(), 539}, Line{1, 0, top.get(), 0},
                        Line{1, 1, bottom.get(), 0}, Line{1, 539, bottom.get(), 269}, Line{2, 538, top.get(), 269}}) {
    int const bytes = l.channel == 0 ? 1920 : 960;
    EXPECT_EQ(PictureLine(picture, l.channel, l.pictureLine, static_cast<uint64_t>(bytes)),
              FrameLine(l.field, static_cast<int>(l.channel), l.fieldLine, bytes))
        << "channel " << l.channel << " line " << l.pictureLine;
  }
  // The picture owns its memory: nothing points into the fields.
  EXPECT_NE(picture.GetChannel(0).GetHolder(), nullptr);
  top.reset();
  bottom.reset();
  EXPECT_EQ(picture.GetChannel(0)[0], Pattern(0, 0, 0));
}

TEST(ConvertAvFramesToInterlacedPicture, FrameRatesAreHalvedToTheFrameRate) {
  struct Case {
    AVRational fieldRate;
    int64_t num;
    int64_t den;
  };
  // The numerator is halved and the denominator kept, so 60000/1001 becomes 30000/1001. The 0/0
  // row stands for a field without rate entries, and this must stay 0/0.
  for (Case const& c : {Case{{50, 1}, 25, 1}, Case{{60000, 1001}, 30000, 1001}, Case{{0, 0}, 0, 0}}) {
    Ffmpeg::FramePtr first = MakeVideoFrame(AV_PIX_FMT_YUV420P, 32, 8);
    Ffmpeg::FramePtr second = MakeVideoFrame(AV_PIX_FMT_YUV420P, 32, 8);
    first->flags = AV_FRAME_FLAG_INTERLACED;
    if (c.fieldRate.den != 0) {
      // Only the first field gets the entries, so the picture's rate has to come from it.
      SetAvFrameMetadata(first.get(), c.fieldRate, true);
    }
    Oru::Picture const picture = ConvertAvFramesToInterlacedPicture(first.get(), second.get());
    EXPECT_EQ(picture.GetInfo()->frameRateNum, c.num);
    EXPECT_EQ(picture.GetInfo()->frameRateDen, c.den);
  }
}

TEST(ConvertAvFramesToInterlacedPicture, AFieldWithoutATimeGivesAPictureWithoutATime) {
  Ffmpeg::FramePtr first = MakeVideoFrame(AV_PIX_FMT_YUV420P, 32, 8);
  Ffmpeg::FramePtr second = MakeVideoFrame(AV_PIX_FMT_YUV420P, 32, 8);
  first->flags = AV_FRAME_FLAG_INTERLACED;
  first->pts = AV_NOPTS_VALUE;
  second->pts = 1800;
  // The time of the second field is valid but must not stand in for the missing one: 1800 belongs
  // to a later moment than the start of the picture.
  Oru::Picture const picture = ConvertAvFramesToInterlacedPicture(first.get(), second.get());
  EXPECT_FALSE(picture.GetPts().IsValid());
  EXPECT_EQ(ConvertPtsToAvPts(picture.GetPts()), AV_NOPTS_VALUE);
}

TEST(ConvertAvFramesToInterlacedPicture, FullHeightFramesGiveTheirOwnFieldLines) {
  // Line sizes of exactly the width, narrower than the picture's: no line may
  // be read past the end of its frame.
  for (int height : {16, 15}) {
    Ffmpeg::FramePtr first = MakeVideoFrame(AV_PIX_FMT_YUV420P, 40, height, 1);
    Ffmpeg::FramePtr second = MakeVideoFrame(AV_PIX_FMT_YUV420P, 40, height, 1);
    // The line size is exactly 40, so 40 * height covers the whole luma plane and no more.
    for (int i = 0; i < 40 * height; ++i) {
      second->data[0][i] = static_cast<uint8_t>(~second->data[0][i]);
    }
    // Neither frame has the interlaced flag here. They are taken as full frames, and the picture
    // keeps their height where fields would double it.
    Oru::Picture const picture = ConvertAvFramesToInterlacedPicture(first.get(), second.get());
    EXPECT_EQ(picture.GetHeight(), height);
    ASSERT_EQ(picture.GetChannelHeight(0), static_cast<unsigned long>(height));
    for (int y = 0; y < height; ++y) {
      // Line y comes from line y of its frame and not from y / 2, since a full frame holds both
      // fields' lines at their final places.
      AVFrame const* source = y % 2 == 0 ? first.get() : second.get();
      EXPECT_EQ(PictureLine(picture, 0, static_cast<uint64_t>(y), 40), FrameLine(source, 0, y, 40))
          << "height " << height << " line " << y;
    }
    // For 15 lines this gives 8, so the last chroma line is included for odd heights too.
    int const chromaLines = (height + 1) / 2;
    for (int y = 0; y < chromaLines; ++y) {
      AVFrame const* source = y % 2 == 0 ? first.get() : second.get();
      EXPECT_EQ(PictureLine(picture, 2, static_cast<uint64_t>(y), 20), FrameLine(source, 2, y, 20))
          << "height " << height << " chroma line " << y;
    }
  }
}

TEST(ConvertAvFramesToInterlacedPicture, AShorterSecondFieldIsNotReadPastItsEnd) {
  Ffmpeg::FramePtr first = MakeVideoFrame(AV_PIX_FMT_YUV420P, 64, 16, 1);
  Ffmpeg::FramePtr second = MakeVideoFrame(AV_PIX_FMT_YUV420P, 48, 8, 1);
  // The flag on the first frame marks the input as fields, which turns its 16 lines into a picture
  // of 32.
  first->flags = AV_FRAME_FLAG_INTERLACED;
  Oru::Picture const picture = ConvertAvFramesToInterlacedPicture(first.get(), second.get());
  ASSERT_EQ(picture.GetChannelHeight(0), 32u);
  EXPECT_EQ(PictureLine(picture, 0, 1, 48), FrameLine(second.get(), 0, 0, 48));
  EXPECT_EQ(PictureLine(picture, 0, 15, 48), FrameLine(second.get(), 0, 7, 48));
  EXPECT_EQ(PictureLine(picture, 0, 17, 64), std::vector<uint8_t>(64, 0)); // the second field has run out
  EXPECT_EQ(PictureLine(picture, 0, 16, 64), FrameLine(first.get(), 0, 8, 64));
}

// Splitting a frame into its fields with ffmpeg and weaving them back must
// give the frame again, in every plane.
TEST(ConvertAvFramesToInterlacedPicture, WeavingUndoesFfmpegsFieldSplit) {
  // ffmpeg -f lavfi -i testsrc2=size=720x576:rate=25:duration=0.04 -vf format=yuv422p[,setfield=tff,separatefields]
  //   -f rawvideo pipe:1
  std::vector<std::string> const source = {"-f", "lavfi", "-i", "testsrc2=size=720x576:rate=25:duration=0.04", "-vf"};
  std::vector<std::string> frameArgs = source;
  frameArgs.insert(frameArgs.end(), {"format=yuv422p", "-f", "rawvideo", "pipe:1"});
  std::vector<std::string> fieldArgs = source;
  fieldArgs.insert(fieldArgs.end(), {"format=yuv422p,setfield=tff,separatefields", "-f", "rawvideo", "pipe:1"});
  std::vector<uint8_t> const frame = OruTest::FfmpegOutput(frameArgs);
  std::vector<uint8_t> const fields = OruTest::FfmpegOutput(fieldArgs);
  // In 4:2:2 the two chroma planes have half the width and the full height, so together they are
  // as large as the luma: 2 bytes per pixel, 829440 in all. Two fields of half the lines add up to
  // the same size.
  size_t const frameSize = 720u * 576u * 2u;
  ASSERT_EQ(frame.size(), frameSize);
  ASSERT_EQ(fields.size(), frameSize); // top field then bottom field, 288 lines each

  Ffmpeg::FramePtr field[2];
  size_t offset = 0;
  for (auto& f : field) {
    // An align of 1 gives line sizes of 720, 360 and 360, the layout of raw video, so a plane can
    // be copied in one go. The test pattern is left out because the planes are overwritten at
    // once.
    f = MakeVideoFrame(AV_PIX_FMT_YUV422P, 720, 288, 1, false);
    f->flags = AV_FRAME_FLAG_INTERLACED;
    for (int p = 0; p < 3; ++p) {
      size_t const size = static_cast<size_t>(f->linesize[p]) * 288;
      std::memcpy(f->data[p], fields.data() + offset, size);
      // The offset runs on across planes and fields. A field is 414720 bytes, so the bottom
      // field's luma starts there.
      offset += size;
    }
  }
  Oru::Picture const picture = ConvertAvFramesToInterlacedPicture(field[0].get(), field[1].get());
  offset = 0;
  for (unsigned c = 0; c < 3; ++c) {
    uint64_t const rowBytes = c == 0 ? 720 : 360;
    // 4:2:2 chroma has 576 lines like the luma, so the same bound fits all three channels.
    for (uint64_t y = 0; y < 576; ++y) {
      ASSERT_EQ(PictureLine(picture, c, y, rowBytes),
                std::vector<uint8_t>(frame.begin() + static_cast<ptrdiff_t>(offset),
                                     frame.begin() + static_cast<ptrdiff_t>(offset + rowBytes)))
          << "channel " << c << " line " << y;
      offset += rowBytes;
    }
  }
}

} // namespace
