// The JPEG 2000 decoder: units with the elementary stream header (in the
// transport stream standard's form, from GStreamer's muxer, or as a sized
// box) or the 16-byte vendor header, progressive or as two fields, checked
// against other decoders of the same code streams; units it must refuse;
// corrupt code streams and lost fields.

#include <unistd.h>

#include <array>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Oru/Jpeg2000Au.h"
#include "Tz/MyPrintf.h"
#include "support/Fixture.h"
#include "video/FfmpegJpeg2000Decoder.h"
#include "video/VideoTestSupport.h"

namespace {

using VideoTest::Bytes;

// Both the height of a progressive fixture picture (64x48) and of one field of a 64x96 frame, so
// the same helpers serve both fixtures. The sizes are repeated as text in the FFmpeg arguments
// below and have to change together with these constants.
constexpr int WIDTH = 64;
constexpr int FIELD_HEIGHT = 48;
// 90000 / 25 = 3600 ticks between one unit and the next.
constexpr int64_t FRAME_TICKS = 3600; // 25 frames per second, 90 kHz

// Code streams of FFmpeg's JPEG 2000 encoder, one after the other.
std::string ProgressiveFixture() {
  // The rawvideo muxer writes the encoded pictures back to back with no index, which is why
  // CodeStreams has to scan the file to split it again.
  return OruTest::Fixture("j2k_progressive_64x48.j2k",
                          {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-frames:v", "4", "-pix_fmt", "yuv420p",
                           "-c:v", "jpeg2000", "-format", "j2k", "-f", "rawvideo"});
}

// Eight fields of four 64x96 frames: top, bottom, top, bottom, ...
std::string FieldsFixture() {
  // separatefields turns each 64x96 frame into two pictures of 64x48, so eight output pictures use
  // up four source frames. Field 2 * n is the top field of frame n and field 2 * n + 1 its bottom
  // field; the index tables in the tests rely on this.
  return OruTest::Fixture("j2k_fields_64x48.j2k",
                          {"-f", "lavfi", "-i", "testsrc2=size=64x96:rate=25", "-vf", "separatefields", "-frames:v",
                           "8", "-pix_fmt", "yuv420p", "-c:v", "jpeg2000", "-format", "j2k", "-f", "rawvideo"});
}

// Splits a fixture with the project's own scanner. The tests assert the number of streams right
// after the call, so a scan that finds too few or too many stops them before they index the
// result.
std::vector<Bytes> CodeStreams(std::string const& path) {
  Bytes const file = OruTest::ReadFile(path);
  auto slice = Tz::CSlice<unsigned char>::Allocate(file.size());
  std::copy(file.begin(), file.end(), slice.GetData());
  std::vector<Bytes> streams;
  for (auto const& stream : Oru::Jpeg2000Au(slice, Oru::Pcr()).ScanForCodeStreams()) {
    // Copies the bytes out, so the result does not depend on the slice, which ends with this
    // function.
    streams.emplace_back(stream.begin(), stream.end());
  }
  return streams;
}

// FFmpeg's decoding of each code stream: planar 4:2:0 bytes per picture.
std::vector<Bytes> DecodedByFfmpeg(std::string const& path, int height) {
  Bytes const raw =
      OruTest::FfmpegOutput({"-f", "j2k_pipe", "-i", path, "-f", "rawvideo", "-pix_fmt", "yuv420p", "pipe:1"});
  // For 64x48: 3072 luma bytes and two chroma planes of 768 give 4608 bytes per picture.
  size_t const size = static_cast<size_t>(WIDTH * height * 3 / 2);
  std::vector<Bytes> pictures;
  // A trailing partial picture is left out, so truncated output shows up as a smaller count, which
  // the callers assert.
  for (size_t offset = 0; offset + size <= raw.size(); offset += size) {
    pictures.emplace_back(raw.begin() + static_cast<long>(offset), raw.begin() + static_cast<long>(offset + size));
  }
  return pictures;
}

// Plane `plane` of an FFmpeg picture of `height` lines.
Bytes Plane(Bytes const& picture, int height, int plane) {
  size_t const luma = static_cast<size_t>(WIDTH * height);
  // The planes lie one after the other without padding. At height 48, plane 0 starts at 0, plane 1
  // at 3072 and plane 2 at 3072 + 768 = 3840.
  size_t const offset = plane == 0 ? 0 : luma + static_cast<size_t>(plane - 1) * luma / 4;
  size_t const size = plane == 0 ? luma : luma / 4;
  return Bytes(picture.begin() + static_cast<long>(offset), picture.begin() + static_cast<long>(offset + size));
}

// The even lines from `top`, the odd lines from `bottom`.
Bytes Weave(Bytes const& top, Bytes const& bottom, int plane) {
  // Chroma is halved both ways: a field has 48 lines of 64 bytes in plane 0, but 24 lines of 32
  // bytes in planes 1 and 2. The woven plane has twice as many lines as the field's.
  int const lineBytes = plane == 0 ? WIDTH : WIDTH / 2;
  int const lines = plane == 0 ? FIELD_HEIGHT : FIELD_HEIGHT / 2;
  Bytes const topPlane = Plane(top, FIELD_HEIGHT, plane);
  Bytes const bottomPlane = Plane(bottom, FIELD_HEIGHT, plane);
  Bytes woven;
  for (int line = 0; line < lines; ++line) {
    for (Bytes const* field : {&topPlane, &bottomPlane}) {
      auto const begin = field->begin() + static_cast<long>(line * lineBytes);
      woven.insert(woven.end(), begin, begin + lineBytes);
    }
  }
  return woven;
}

void PutU32(Bytes& out, uint32_t value) {
  // Most significant byte first: 100000000 is 0x05F5E100 and goes out as 05 F5 E1 00.
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<uint8_t>(value >> shift));
  }
}

Bytes Box(char const* type, Bytes const& body) {
  Bytes box;
  // The size counts the 4 size bytes and the 4 type bytes too, so the 4-byte body of "frat" gives
  // a box of size 12.
  PutU32(box, static_cast<uint32_t>(body.size() + 8));
  // Exactly four characters are taken, without the terminator, so `type` must have at least four.
  box.insert(box.end(), type, type + 4);
  box.insert(box.end(), body.begin(), body.end());
  return box;
}

// An access unit as a transport stream carries it: an "elsm" box with the
// frame rate, the code stream sizes, the field coding (when `fieldOrder` is
// not negative), a time code and the colour, then the code streams.
Bytes ElsmUnit(std::vector<Bytes> const& streams, int fieldOrder) {
  // Two 16-bit big-endian numbers, the denominator 1 and then the numerator 25.
  Bytes frat{0, 1, 0, 25};
  Bytes brat;
  // One 32-bit number comes before the sizes. The body is therefore 8 bytes for one code stream
  // and 12 for two, and the sizes stand in the order in which the streams are appended below.
  PutU32(brat, 100000000);
  for (Bytes const& stream : streams) {
    PutU32(brat, static_cast<uint32_t>(stream.size()));
  }
  Bytes body = Box("frat", frat);
  Bytes const bratBox = Box("brat", brat);
  body.insert(body.end(), bratBox.begin(), bratBox.end());
  // Progressive units pass -1 and get no "fiel" box. Otherwise its first byte is the field count,
  // 2, and its second the order: the tests use 1 for top field first and 6 for bottom field first.
  if (fieldOrder >= 0) {
    Bytes const fiel = Box("fiel", Bytes{2, static_cast<uint8_t>(fieldOrder)});
    body.insert(body.end(), fiel.begin(), fiel.end());
  }
  Bytes const rest = Box("tcod", Bytes{0, 0, 0, 0});
  body.insert(body.end(), rest.begin(), rest.end());
  // The outer size covers the sub-boxes but not the code streams after them. With one stream and
  // no "fiel" it is 8 + 12 + 16 + 12 = 48, so the code stream starts at byte 48.
  Bytes unit = Box("elsm", body);
  for (Bytes const& stream : streams) {
    unit.insert(unit.end(), stream.begin(), stream.end());
  }
  return unit;
}

// This header is the same for every unit: it holds neither stream sizes nor a field order. Only
// the description passed along with the unit tells progressive from interlaced.
Bytes VendorUnit(std::vector<Bytes> const& streams) {
  Bytes unit{'V', 'N', 'D', 'R', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  for (Bytes const& stream : streams) {
    unit.insert(unit.end(), stream.begin(), stream.end());
  }
  return unit;
}

// The description that accompanies each unit into the decoder. The 12:11 aspect ratio is an
// unusual value on purpose of comparison: finding it in a picture shows that it came from here and
// not from a square-pixel default.
Oru::VideoCodecInfo_t Description(Oru::PictureInfo_t::ScanType_e scanType) {
  Oru::VideoCodecInfo_t info;
  info.codec = Oru::VideoCodecInfo_t::CODEC_OTHER;
  info.aspectRatioNum = 12;
  info.aspectRatioDen = 11;
  info.picture.scanType = scanType;
  info.picture.frameRateNum = 25;
  info.picture.frameRateDen = 1;
  info.picture.transChars = Oru::PictureInfo_t::TRANS_CHARS_BT709;
  return info;
}

// What one decoder run produced: the pictures in the order they were delivered, and the lines
// logged meanwhile.
struct Decoded_t {
  std::vector<Oru::Picture> pictures;
  std::vector<std::string> log;
};

// Runs all units through one fresh decoder, so state such as a held field carries over between the
// units of a call but not between calls. The log capture is created first, so it also covers the
// decoder's construction.
Decoded_t Decode(std::vector<Bytes> const& units, Oru::PictureInfo_t::ScanType_e scanType) {
  Tz::CLogCapture capture;
  VideoTest::PictureCollector collector;
  FfmpegJpeg2000Decoder decoder;
  decoder.Subscribe(collector.Functor());
  for (size_t i = 0; i < units.size(); ++i) {
    // Unit i gets the time 90000 + i * 3600, for example 97200 for unit 2. The tests use this to
    // tell which unit a picture took its description from.
    decoder.PutAu(VideoTest::MakeUnit(units[i], Oru::Pcr(90000 + static_cast<int64_t>(i) * FRAME_TICKS, 0),
                                      Description(scanType)));
  }
  // Pictures and log lines are read only after the drain, because units may still be in work until
  // it returns.
  EXPECT_TRUE(decoder.Drain());
  return {collector.Pictures(), capture.Lines()};
}

TEST(FfmpegJpeg2000Decoder, ProgressiveUnitsDecodeLikeFfmpeg) {
  std::string const path = ProgressiveFixture();
  std::vector<Bytes> const streams = CodeStreams(path);
  ASSERT_EQ(streams.size(), 4u);
  // The reference hashes come from FFmpeg reading the bare code streams, so they do not depend on
  // either header form.
  std::vector<std::string> const expected = VideoTest::FfmpegFrameHashes(path, {"-f", "j2k_pipe"});
  ASSERT_EQ(expected.size(), 4u);

  struct Case {
    char const* what;
    std::function<Bytes(Bytes const&)> wrap;
  };
  std::vector<Case> const cases{
      {"elsm box", [](Bytes const& stream) { return ElsmUnit({stream}, -1); }},
      {"vendor header", [](Bytes const& stream) { return VendorUnit({stream}); }},
  };
  // Both header forms wrap the same four streams and are held to the same hashes, times and
  // description.
  for (Case const& c : cases) {
    std::vector<Bytes> units;
    for (Bytes const& stream : streams) {
      units.push_back(c.wrap(stream));
    }
    Decoded_t const decoded = Decode(units, Oru::PictureInfo_t::SCAN_TYPE_PROGRESSIVE);
    ASSERT_EQ(decoded.pictures.size(), 4u) << c.what;
    for (size_t i = 0; i < 4; ++i) {
      Oru::Picture const& picture = decoded.pictures[i];
      EXPECT_EQ(VideoTest::VisibleMd5(picture), expected[i]) << c.what << " picture " << i;
      EXPECT_EQ(picture.GetPts(), Oru::Pcr(90000 + static_cast<int64_t>(i) * FRAME_TICKS, 0)) << c.what;
      EXPECT_EQ(picture.GetInfo()->scanType, Oru::PictureInfo_t::SCAN_TYPE_PROGRESSIVE);
      EXPECT_EQ(picture.GetInfo()->frameRateNum, 25);
      EXPECT_EQ(picture.GetInfo()->transChars, Oru::PictureInfo_t::TRANS_CHARS_BT709);
      EXPECT_EQ(picture.GetInfo()->aspectRatioNum, 12) << "the unit's aspect ratio";
      EXPECT_EQ(picture.GetInfo()->aspectRatioDen, 11);
    }
  }
}

TEST(FfmpegJpeg2000Decoder, FieldPairsAreWovenTopFieldOnTheEvenLines) {
  std::string const path = FieldsFixture();
  std::vector<Bytes> const fields = CodeStreams(path); // top, bottom, top, bottom, ...
  ASSERT_EQ(fields.size(), 8u);
  std::vector<Bytes> const decodedFields = DecodedByFfmpeg(path, FIELD_HEIGHT);
  ASSERT_EQ(decodedFields.size(), 8u);

  struct Case {
    char const* what;
    std::vector<Bytes> units;
    // Each picture: the indexes of its top and bottom field, and the unit whose time it has.
    std::vector<std::array<size_t, 3>> pictures;
  };
  std::vector<Case> cases;
  // Each unit holds a complete pair, so four units give four pictures, each with the time of its
  // own unit.
  Case topFirst{"elsm, field order 1", {}, {{0, 1, 0}, {2, 3, 1}, {4, 5, 2}, {6, 7, 3}}};
  // Unit 0 carries fields 1 and 0, unit 1 fields 3 and 2. Field 1 is dropped, then top field 0
  // waits for bottom field 3, and the picture has the time of the top field's unit. Top field 6
  // finds no bottom field after it, so four units give three pictures.
  Case bottomFirst{"elsm, field order 6", {}, {{0, 3, 0}, {2, 5, 1}, {4, 7, 2}}};
  Case vendor{"vendor header", {}, {{0, 1, 0}, {2, 3, 1}, {4, 5, 2}, {6, 7, 3}}};
  for (size_t frame = 0; frame < 4; ++frame) {
    Bytes const& top = fields[2 * frame];
    Bytes const& bottom = fields[2 * frame + 1];
    topFirst.units.push_back(ElsmUnit({top, bottom}, 1));
    // Bottom field first: each unit carries a bottom field, then a top
    // field; the first bottom field has no top field before it.
    bottomFirst.units.push_back(ElsmUnit({bottom, top}, 6));
    vendor.units.push_back(VendorUnit({top, bottom}));
  }
  // The list copies the cases, so it has to come after the loop that fills in their units.
  for (Case const& c : {topFirst, bottomFirst, vendor}) {
    Decoded_t const decoded = Decode(c.units, Oru::PictureInfo_t::SCAN_TYPE_INTERLACED);
    ASSERT_EQ(decoded.pictures.size(), c.pictures.size()) << c.what;
    for (size_t i = 0; i < c.pictures.size(); ++i) {
      Oru::Picture const& picture = decoded.pictures[i];
      auto const [top, bottom, unit] = c.pictures[i];
      EXPECT_EQ(picture.GetHeight(), 2 * FIELD_HEIGHT) << c.what;
      EXPECT_EQ(picture.GetInfo()->scanType, Oru::PictureInfo_t::SCAN_TYPE_INTERLACED) << c.what;
      EXPECT_EQ(picture.GetInfo()->frameRateNum, 25) << c.what << ": fields at 50, frames at 25";
      EXPECT_EQ(picture.GetPts(), Oru::Pcr(90000 + static_cast<int64_t>(unit) * FRAME_TICKS, 0)) << c.what;
      for (int plane = 0; plane < 3; ++plane) {
        // Compares against separately decoded fields, so swapped parity, a wrong partner or a
        // shifted chroma line each shows as a byte difference.
        EXPECT_EQ(VideoTest::PlaneBytes(picture, plane), Weave(decodedFields[top], decodedFields[bottom], plane))
            << c.what << " picture " << i << " plane " << plane;
      }
    }
  }
}

TEST(FfmpegJpeg2000Decoder, UnitsThatCannotBeDecodedAreRefusedWithTheirLine) {
  std::vector<Bytes> const frames = CodeStreams(ProgressiveFixture());
  ASSERT_GE(frames.size(), 2u);
  Bytes malformed = ElsmUnit({frames[0]}, -1);
  // Bytes 0 to 7 are the outer size and type, and bytes 8 to 11 the size of "frat". Changing its
  // low byte turns 12 into 255, more than the 48 bytes of the whole box.
  malformed[11] = 0xFF; // the first sub-box runs past the box
  struct Case {
    char const* what;
    Bytes unit;
    Oru::PictureInfo_t::ScanType_e scanType;
    char const* line;
  };
  std::vector<Case> const cases{
      {"progressive unit with two code streams", ElsmUnit({frames[0], frames[1]}, -1),
       Oru::PictureInfo_t::SCAN_TYPE_PROGRESSIVE, "FfmpegJpeg2000Decoder:: Frame missing."},
      {"interlaced unit with one code stream", ElsmUnit({frames[0]}, 1), Oru::PictureInfo_t::SCAN_TYPE_INTERLACED,
       "FfmpegJpeg2000Decoder:: Fields missing."},
      {"interlaced vendor unit with one code stream", VendorUnit({frames[0]}), Oru::PictureInfo_t::SCAN_TYPE_INTERLACED,
       "FfmpegJpeg2000Decoder:: Fields missing."},
      {"malformed elsm box", malformed, Oru::PictureInfo_t::SCAN_TYPE_PROGRESSIVE,
       "FfmpegJpeg2000Decoder:: Invalid ELSM."},
      {"progressive segmented frame", ElsmUnit({frames[0]}, -1), Oru::PictureInfo_t::SCAN_TYPE_PSF,
       "Progressive Segmented Frame not supported."},
      {"neither header", frames[0], Oru::PictureInfo_t::SCAN_TYPE_PROGRESSIVE, nullptr},
  };
  for (Case const& c : cases) {
    Decoded_t const decoded = Decode({c.unit}, c.scanType);
    EXPECT_TRUE(decoded.pictures.empty()) << c.what;
    // A null line means the unit must be refused silently. Comparing the whole log also fails a
    // case that logs its line twice or adds another.
    std::vector<std::string> const expected =
        c.line != nullptr ? std::vector<std::string>{c.line} : std::vector<std::string>{};
    EXPECT_EQ(decoded.log, expected) << c.what;
  }
}

// Runs gst-launch-1.0 with `pipeline` (bounded to a minute); true when it
// succeeded.
bool Gstreamer(std::vector<std::string> const& pipeline) {
  // When the minute is over, timeout ends the pipeline and exits with a nonzero status, so a hang
  // counts as a failure.
  std::vector<std::string> argv{"timeout", "60", "gst-launch-1.0", "-q"};
  argv.insert(argv.end(), pipeline.begin(), pipeline.end());
  return OruTest::RunProgram(argv) == 0;
}

TEST(FfmpegJpeg2000Decoder, TransportStreamFromGstreamerDecodesLikeGstreamer) {
  // GStreamer's muxer writes the header without box sizes; its own
  // demultiplexer and decoder are the oracle.
  std::string const base = OruTest::FixtureDirectory() + "/j2k_gst_" + std::to_string(::getpid());
  std::string const ts = base + ".ts";
  std::string const raw = base + ".yuv";
  constexpr int FRAMES = 6;
  // The same size is spelled out in the caps string of the first pipeline; change both together.
  constexpr int W = 128;
  constexpr int H = 96;
  ASSERT_TRUE(
      Gstreamer({"videotestsrc", "num-buffers=" + std::to_string(FRAMES), "!",
                 "video/x-raw,width=128,height=96,framerate=25/1,format=I420", "!", "openjpegenc", "!",
                 "image/x-jpc,alignment=frame,profile=0", "!", "mpegtsmux", "!", "filesink", "location=" + ts}));
  ASSERT_TRUE(Gstreamer({"filesrc", "location=" + ts, "!", "tsdemux", "!", "jpeg2000parse", "!", "openjpegdec", "!",
                         "videoconvert", "!", "video/x-raw,format=I420", "!", "filesink", "location=" + raw}));
  std::vector<VideoTest::PesPacket_t> const pes = VideoTest::ReadVideoPes(ts);
  Bytes const expected = OruTest::ReadFile(raw);
  // Both files are in memory by now. Removing them ahead of the assertions matters because a
  // failed ASSERT leaves the test at once.
  std::remove(ts.c_str());
  std::remove(raw.c_str());
  // One PES packet per picture: below, each payload is passed on as one complete unit.
  ASSERT_EQ(pes.size(), static_cast<size_t>(FRAMES));
  // 128 * 96 * 3 / 2 = 18432 bytes per I420 picture, 110592 for all six.
  size_t const frameSize = W * H * 3 / 2;
  ASSERT_EQ(expected.size(), FRAMES * frameSize);
  ASSERT_GE(pes[0].payload.size(), 4u);
  ASSERT_EQ(std::string(pes[0].payload.begin(), pes[0].payload.begin() + 4), "elsm");

  std::vector<Bytes> units;
  for (VideoTest::PesPacket_t const& packet : pes) {
    units.push_back(packet.payload);
  }
  Decoded_t const decoded = Decode(units, Oru::PictureInfo_t::SCAN_TYPE_PROGRESSIVE);
  EXPECT_EQ(decoded.log, std::vector<std::string>{});
  ASSERT_EQ(decoded.pictures.size(), static_cast<size_t>(FRAMES));
  for (size_t i = 0; i < decoded.pictures.size(); ++i) {
    // Joins the three planes in I420 order, to match the layout of the file that GStreamer wrote.
    Bytes picture;
    for (int plane = 0; plane < 3; ++plane) {
      Bytes const bytes = VideoTest::PlaneBytes(decoded.pictures[i], plane);
      picture.insert(picture.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(picture, Bytes(expected.begin() + static_cast<long>(i * frameSize),
                             expected.begin() + static_cast<long>((i + 1) * frameSize)))
        << "picture " << i;
  }

  // The same header cut short, or claiming more than the unit holds, is
  // reported and the unit skipped.
  struct Case {
    char const* what;
    Bytes unit;
  };
  // Without box sizes, "elsm" takes 4 bytes and "frat" 8, so the "brat" tag ends at byte 16 and a
  // cut at 18 leaves two bytes of its body. "brat" with its two numbers ends at 24 and "tcod" at
  // 32, where "bcol" would begin.
  std::vector<Case> const broken{
      {"header cut inside brat", Bytes(units[0].begin(), units[0].begin() + 18)},
      {"header without bcol", Bytes(units[0].begin(), units[0].begin() + 32)},
  };
  for (Case const& c : broken) {
    Decoded_t const refused = Decode({c.unit}, Oru::PictureInfo_t::SCAN_TYPE_PROGRESSIVE);
    EXPECT_TRUE(refused.pictures.empty()) << c.what;
    EXPECT_EQ(refused.log, std::vector<std::string>{"FfmpegJpeg2000Decoder:: Invalid ELSM."}) << c.what;
  }
}

TEST(FfmpegJpeg2000Decoder, ALostFieldDoesNotLendItsDescriptionToTheOtherField) {
  std::string const path = FieldsFixture();
  std::vector<Bytes> const fields = CodeStreams(path); // top, bottom, top, bottom, ...
  ASSERT_EQ(fields.size(), 8u);
  std::vector<Bytes> const decodedFields = DecodedByFfmpeg(path, FIELD_HEIGHT);
  ASSERT_EQ(decodedFields.size(), 8u);
  Bytes unreadable = fields[0];
  // The length stays the same, so the size in "brat" still matches and the unit gets past the
  // header checks; the failure comes only when the stream is decoded.
  std::fill(unreadable.begin() + 4, unreadable.end() - 2, 0xFF); // SOC, then nothing a decoder can read

  struct Case {
    char const* what;
    int fieldOrder;
    // Each picture: the indexes of its top and bottom field, and the unit whose time it has.
    std::vector<std::array<size_t, 3>> pictures;
  };
  std::vector<Case> const cases{
      // Unit 1 loses its bottom field, which comes first: its top field is
      // held and woven with the bottom field of unit 2.
      {"field order 6", 6, {{2, 5, 1}, {4, 7, 2}}},
      // Unit 1 loses its top field: its bottom field has no partner.
      {"field order 1", 1, {{0, 1, 0}, {4, 5, 2}, {6, 7, 3}}},
  };
  for (Case const& c : cases) {
    std::vector<Bytes> units;
    for (size_t frame = 0; frame < 4; ++frame) {
      Bytes const& top = fields[2 * frame];
      Bytes const& bottom = fields[2 * frame + 1];
      // `lost` is whichever field comes first in the unit. Only in unit 1 is it replaced by the
      // unreadable stream; the other units stay intact.
      Bytes const& lost = frame == 1 ? unreadable : (c.fieldOrder == 6 ? bottom : top);
      units.push_back(c.fieldOrder == 6 ? ElsmUnit({lost, top}, 6) : ElsmUnit({lost, bottom}, 1));
    }
    Decoded_t const decoded = Decode(units, Oru::PictureInfo_t::SCAN_TYPE_INTERLACED);
    ASSERT_EQ(decoded.pictures.size(), c.pictures.size()) << c.what;
    for (size_t i = 0; i < c.pictures.size(); ++i) {
      Oru::Picture const& picture = decoded.pictures[i];
      auto const [top, bottom, unit] = c.pictures[i];
      // The times reveal a description taken from the wrong unit. With field order 6 the first
      // picture must have unit 1's time, 93600, although its bottom field came with unit 2.
      EXPECT_EQ(picture.GetPts(), Oru::Pcr(90000 + static_cast<int64_t>(unit) * FRAME_TICKS, 0)) << c.what;
      for (int plane = 0; plane < 3; ++plane) {
        EXPECT_EQ(VideoTest::PlaneBytes(picture, plane), Weave(decodedFields[top], decodedFields[bottom], plane))
            << c.what << " picture " << i << " plane " << plane;
      }
    }
  }
}

TEST(FfmpegJpeg2000Decoder, CorruptCodeStreamLeavesAStaleDescriptionThatIsPopped) {
  std::string const path = ProgressiveFixture();
  std::vector<Bytes> const frames = CodeStreams(path);
  std::vector<std::string> const expected = VideoTest::FfmpegFrameHashes(path, {"-f", "j2k_pipe"});
  ASSERT_EQ(frames.size(), 4u);
  Bytes corrupt = frames[0];
  std::fill(corrupt.begin() + 4, corrupt.end() - 2, 0xFF); // SOC, then nothing a decoder can read
  // The first unit yields no picture, but its description has already been handed in. If that were
  // used for the next picture, every later time would be one unit too early.
  Decoded_t const decoded = Decode({ElsmUnit({corrupt}, -1), ElsmUnit({frames[1]}, -1), ElsmUnit({frames[2]}, -1)},
                                   Oru::PictureInfo_t::SCAN_TYPE_PROGRESSIVE);
  ASSERT_EQ(decoded.pictures.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // Picture 0 belongs to unit 1 and picture 1 to unit 2, so the times are 93600 and 97200.
    EXPECT_EQ(decoded.pictures[i].GetPts(), Oru::Pcr(90000 + static_cast<int64_t>(i + 1) * FRAME_TICKS, 0));
    EXPECT_EQ(VideoTest::VisibleMd5(decoded.pictures[i]), expected[i + 1]);
  }
  // The corrupt stream may cause other log lines, so the log is not compared as a whole; only this
  // message must be absent.
  for (std::string const& line : decoded.log) {
    EXPECT_EQ(line.find("Frame info not found"), std::string::npos) << line;
  }
}

} // namespace
