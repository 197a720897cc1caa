// Caption insertion on frames made here: the matching window, the filler,
// whole triplets per frame and the bound of the waiting packets.

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "Oru/CcPacket.h"
#include "Tz/MyPrintf.h"
#include "common/FfmpegPtr.h"
#include "video/FfmpegCcInsert.h"
#include "video/VideoEncoderTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Oru::FfmpegCcInsert;

// What the tests expect on a frame that gets no packet, as long as no packets are waiting for the
// frame rate.
Bytes const FILLER = {0xFA, 0x00, 0x00};
char const* const DROP_LINE = "Drop packet to catch up to the picture.";

// A packet of `triplets` triplets, each 0xFC, `tag`, triplet index, behind
// the two header bytes; `extra` bytes more at the end.
constexpr int64_t NO_TIME = INT64_MIN;

// The size is 2 + 3 * triplets + extra: two triplets make 8 bytes, forty make 122. With NO_TIME
// the packet's pts is left as constructed.
Oru::CcPacket_t MakePacket(int64_t base, int triplets, uint8_t tag, int extra = 0) {
  Oru::CcPacket_t packet;
  if (base != NO_TIME) {
    packet.pts = Oru::Pcr(base, 0);
  }
  uint64_t const size = 2 + 3 * static_cast<uint64_t>(triplets) + static_cast<uint64_t>(extra);
  packet.data = Tz::CSlice<unsigned char>::Allocate(size);
  unsigned char* bytes = packet.data.GetData();
  // Five bits hold the count, so forty triplets are announced as 40 & 0x1F = 8. The size test
  // still expects 31 of them on the frame, so the expected result follows the packet's length and
  // not this field.
  bytes[0] = static_cast<unsigned char>(0x40 | (triplets & 0x1F));
  bytes[1] = 0xFF;
  for (int i = 0; i < triplets; ++i) {
    bytes[2 + 3 * i] = 0xFC;
    bytes[3 + 3 * i] = tag;
    // The index makes a lost, repeated or reordered triplet visible when the bytes are compared.
    bytes[4 + 3 * i] = static_cast<unsigned char>(i);
  }
  for (int i = 0; i < extra; ++i) {
    // A value the triplets' first byte never has, so that a stray trailing byte on a frame would
    // stand out.
    bytes[2 + 3 * triplets + i] = 0xEE;
  }
  return packet;
}

// The same bytes as the body of MakePacket, without the two header bytes and the extra ones; both
// must be changed together.
Bytes Triplets(int triplets, uint8_t tag) {
  Bytes bytes;
  for (int i = 0; i < triplets; ++i) {
    bytes.insert(bytes.end(), {0xFC, tag, static_cast<uint8_t>(i)});
  }
  return bytes;
}

// The A/53 side data a frame at `base` gets; nullopt when it gets none.
std::optional<Bytes> Insert(FfmpegCcInsert& insert, int64_t base) {
  // Needs no picture buffers, because the tests look at nothing but the time and the side data.
  Ffmpeg::FramePtr frame(av_frame_alloc());
  frame->pts = base;
  insert.InsertCcIntoFrame(frame.get());
  AVFrameSideData const* side = av_frame_get_side_data(frame.get(), AV_FRAME_DATA_A53_CC);
  if (side == nullptr) {
    return std::nullopt;
  }
  // Copies the bytes, as the side data is freed together with the frame on return.
  return Bytes(side->data, side->data + side->size);
}

TEST(FfmpegCcInsert, FramesWithoutCaptionsCarryTheFillerTriplet) {
  FfmpegCcInsert insert;
  EXPECT_EQ(Insert(insert, 0), FILLER); // also before the rate is known
  insert.SetFrameRateInfo(1, 25);
  EXPECT_EQ(Insert(insert, 3600), FILLER);
  EXPECT_EQ(FfmpegCcInsert::INVALID_CC_BUFFER_SIZE, 3u);
}

constexpr int64_t FRAME = 900900; // a frame time at 30000/1001, one frame lasting 3003 ticks

// Packets are handed over in the order of `offsets`, and the packet at index i carries the tag
// 0x10 + i, which is how `attached` is recognised on the frame.
struct WindowCase {
  char const* name;
  std::vector<int64_t> offsets; // packet times relative to the frame (NO_TIME: none)
  int attached;                 // index of the packet attached, -1 for the filler
  size_t pending;               // packets left waiting
  size_t drops;                 // catch-up lines
};

class FfmpegCcInsertWindowTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(FfmpegCcInsertWindowTest, ThePacketOfTheFramesTimeIsAttached) {
  WindowCase const& c = GetParam();
  Tz::CLogCapture capture;
  FfmpegCcInsert insert;
  insert.SetFrameRateInfo(1001, 30000);
  for (size_t i = 0; i < c.offsets.size(); ++i) {
    // NO_TIME must be passed on untouched: with FRAME added it would turn into an ordinary, very
    // early time.
    int64_t const time = c.offsets[i] == NO_TIME ? NO_TIME : FRAME + c.offsets[i];
    insert.ReceiveCc(MakePacket(time, 2, static_cast<uint8_t>(0x10 + i)));
  }
  Bytes const expected = c.attached < 0 ? FILLER : Triplets(2, static_cast<uint8_t>(0x10 + c.attached));
  EXPECT_EQ(Insert(insert, FRAME), expected);
  EXPECT_EQ(insert.GetPendingCount(), c.pending);
  EXPECT_EQ(capture.Count(DROP_LINE), c.drops);
  // With the line above this means that nothing but the catch-up lines was logged.
  EXPECT_EQ(EncoderTest::OwnLines(capture).size(), c.drops);
}

// Half a frame is 1501.5 ticks, so an offset of 1501 still matches and 1502 does not. Beyond that
// a later packet waits and an earlier one is dropped with a line, as with -2000 before 100. At
// three frames (9009) in either direction the front packet is attached regardless of its time,
// without a line. A packet without time is also attached at once, and the timed one behind it
// stays queued.
INSTANTIATE_TEST_SUITE_P(Offsets, FfmpegCcInsertWindowTest,
                         ::testing::Values(WindowCase{"SameTime", {0}, 0, 0, 0},
                                           WindowCase{"HalfAFrameLater", {1501}, 0, 0, 0},
                                           WindowCase{"HalfAFrameEarlier", {-1501}, 0, 0, 0},
                                           WindowCase{"JustOverHalfAFrameLaterWaits", {1502}, -1, 1, 0},
                                           WindowCase{"TwoFramesLaterWaits", {6006}, -1, 1, 0},
                                           WindowCase{"ThreeFramesLater", {9009}, 0, 0, 0},
                                           WindowCase{"ThreeFramesEarlier", {-9009}, 0, 0, 0},
                                           WindowCase{"EarlyOneDroppedForTheNext", {-2000, 100}, 1, 0, 1},
                                           WindowCase{"EveryPacketEarly", {-2000, -1800}, -1, 0, 2},
                                           WindowCase{"PacketWithoutTime", {NO_TIME, 0}, 0, 1, 0}),
                         [](auto const& param) { return std::string(param.param.name); });

// Captions may arrive before the rate is known. They must survive a frame inserted in the meantime
// and then go out at their own times, one per frame at 25 frames per second (3600 ticks).
TEST(FfmpegCcInsert, PacketsWaitForTheFrameRateThenMatchTheFirstFrames) {
  FfmpegCcInsert insert;
  insert.ReceiveCc(MakePacket(90000, 2, 0x21));
  insert.ReceiveCc(MakePacket(93600, 2, 0x22));
  EXPECT_EQ(Insert(insert, 90000), std::nullopt); // no rate: nothing attached, nothing consumed
  EXPECT_EQ(insert.GetPendingCount(), 2u);
  insert.SetFrameRateInfo(1, 25);
  EXPECT_EQ(Insert(insert, 90000), Triplets(2, 0x21));
  EXPECT_EQ(Insert(insert, 93600), Triplets(2, 0x22));
  EXPECT_EQ(Insert(insert, 97200), FILLER);
}

// `cutLine` is given separately from `attached` because both a packet with too many triplets and
// one with an incomplete last triplet count as cut.
struct SizeCase {
  char const* name;
  int triplets;
  int extra;    // bytes after the last whole triplet
  int attached; // triplets attached, 0 for the filler
  bool cutLine; // the packet was cut, with a line
};

class FfmpegCcInsertSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FfmpegCcInsertSizeTest, AFrameCarriesWholeTripletsUpToWhatTheBitstreamCounts) {
  SizeCase const& c = GetParam();
  Tz::CLogCapture capture;
  FfmpegCcInsert insert;
  insert.SetFrameRateInfo(1, 25);
  insert.ReceiveCc(MakePacket(3600, c.triplets, 0x30, c.extra));
  EXPECT_EQ(Insert(insert, 3600), c.attached == 0 ? FILLER : Triplets(c.attached, 0x30));
  EXPECT_EQ(insert.GetPendingCount(), 0u); // consumed either way
  std::vector<std::string> expectedLines;
  if (c.cutLine) {
    // The line names the whole packet size including the header: forty triplets read "122 bytes
    // cut to 31 triplets", the header with two bytes "4 bytes cut to 0 triplets".
    expectedLines.push_back("FfmpegCcInsert:: Caption packet of " + std::to_string(2 + 3 * c.triplets + c.extra) +
                            " bytes cut to " + std::to_string(c.attached) + " triplets");
  }
  EXPECT_EQ(EncoderTest::OwnLines(capture), expectedLines);
}

// 31 triplets is the largest number that passes whole. A bare header loses nothing and therefore
// logs nothing, while a header with two stray bytes also ends in the filler but with a line.
INSTANTIATE_TEST_SUITE_P(Packets, FfmpegCcInsertSizeTest,
                         ::testing::Values(SizeCase{"TwentyTriplets", 20, 0, 20, false},
                                           SizeCase{"ThirtyOneTriplets", 31, 0, 31, false},
                                           SizeCase{"FortyTripletsCutToThirtyOne", 40, 0, 31, true},
                                           SizeCase{"TrailingByteCut", 2, 1, 2, true},
                                           SizeCase{"HeaderAndTwoBytes", 0, 2, 0, true},
                                           SizeCase{"HeaderOnly", 0, 0, 0, false}),
                         [](auto const& param) { return std::string(param.param.name); });

TEST(FfmpegCcInsert, AFrameWithCaptionsAlreadyGetsOnlyTheNewOnes) {
  FfmpegCcInsert insert;
  Ffmpeg::FramePtr frame(av_frame_alloc());
  // Room for three triplets whose content is never set; it does not matter, as the filler has to
  // take their place.
  ASSERT_NE(av_frame_new_side_data(frame.get(), AV_FRAME_DATA_A53_CC, 9), nullptr);
  frame->pts = 0;
  insert.InsertCcIntoFrame(frame.get());
  int entries = 0;
  for (int i = 0; i < frame->nb_side_data; ++i) {
    // Walks the entries by hand, because av_frame_get_side_data returns a single match and would
    // hide a second caption entry.
    entries += frame->side_data[i]->type == AV_FRAME_DATA_A53_CC ? 1 : 0;
  }
  EXPECT_EQ(entries, 1);
  AVFrameSideData const* side = av_frame_get_side_data(frame.get(), AV_FRAME_DATA_A53_CC);
  ASSERT_NE(side, nullptr);
  EXPECT_EQ(Bytes(side->data, side->data + side->size), FILLER);
}

// The bounds equal ten seconds of frames, rounded down: 25 * 10 = 250 and 60000 * 10 / 1001 =
// 599.4, so 599. The denominator comes before the numerator, as in SetFrameRateInfo.
struct BoundCase {
  char const* name;
  unsigned long rateDen;
  unsigned long rateNum; // 0: unknown while the packets arrive, then 60/1 (the same bound)
  size_t bound;
};

class FfmpegCcInsertBoundTest : public ::testing::TestWithParam<BoundCase> {};

TEST_P(FfmpegCcInsertBoundTest, WithoutPicturesTheOldestPacketsGoWithOneLinePerBurst) {
  BoundCase const& c = GetParam();
  Tz::CLogCapture capture;
  FfmpegCcInsert insert;
  if (c.rateNum != 0) {
    insert.SetFrameRateInfo(c.rateDen, c.rateNum);
  }
  std::string const line =
      "FfmpegCcInsert:: Caption queue full (" + std::to_string(c.bound) + " packets), dropping the oldest";
  int64_t const far = 1000000000; // every packet is far from the frames below: the front is taken
  // Fifty packets too many mean fifty drops, yet a single line is expected for the whole burst.
  int const sent = static_cast<int>(c.bound) + 50;
  for (int i = 0; i < sent; ++i) {
    // The tag is the packet number modulo 256, which lets the check below tell which packet is at
    // the front.
    insert.ReceiveCc(MakePacket(far + i, 1, static_cast<uint8_t>(i & 0xFF)));
  }
  EXPECT_EQ(insert.GetPendingCount(), c.bound);
  EXPECT_EQ(EncoderTest::OwnLines(capture), std::vector<std::string>{line});
  if (c.rateNum == 0) {
    // Without a rate the next frame would get nothing while packets wait. 60/1 keeps the bound at
    // 600, so setting it drops no packet and adds no line.
    insert.SetFrameRateInfo(1, 60);
  }
  // The oldest 50 went: the front packet is the 51st.
  EXPECT_EQ(Insert(insert, 0), Triplets(1, 50));

  // Pictures flow again and empty the queue to half of the bound: a new
  // flood is a new burst, with a line of its own.
  while (insert.GetPendingCount() > c.bound / 2) {
    // Each frame takes one packet from the front, so the loop comes to an end; a bound of 599 is
    // emptied down to 299.
    Insert(insert, 0);
  }
  // On top of the half still queued this overflows again: 125 + 250 packets against a bound of 250
  // drop 125, once more with one line.
  for (size_t i = 0; i < c.bound; ++i) {
    insert.ReceiveCc(MakePacket(far, 1, 0));
  }
  EXPECT_EQ(insert.GetPendingCount(), c.bound);
  EXPECT_EQ(EncoderTest::OwnLines(capture), (std::vector<std::string>{line, line}));
}

INSTANTIATE_TEST_SUITE_P(Rates, FfmpegCcInsertBoundTest,
                         ::testing::Values(BoundCase{"RateUnknown", 0, 0, 600}, BoundCase{"TwentyFive", 1, 25, 250},
                                           BoundCase{"NtscFields", 1001, 60000, 599}),
                         [](auto const& param) { return std::string(param.param.name); });

// 500 packets fit while the rate is unknown, where the bound is 600, so no line is due before the
// rate is set.
TEST(FfmpegCcInsert, ALowerRateLowersTheBound) {
  Tz::CLogCapture capture;
  FfmpegCcInsert insert;
  for (int i = 0; i < 500; ++i) {
    insert.ReceiveCc(MakePacket(i, 1, 0));
  }
  EXPECT_EQ(insert.GetPendingCount(), 500u);
  // The surplus has to go during this call, since no packet or frame follows that could trigger
  // it. 250 packets are dropped under one line, which names the new bound.
  insert.SetFrameRateInfo(1, 25);
  EXPECT_EQ(insert.GetPendingCount(), 250u);
  EXPECT_EQ(EncoderTest::OwnLines(capture),
            std::vector<std::string>{"FfmpegCcInsert:: Caption queue full (250 packets), dropping the oldest"});
}

} // namespace
