// DVB subtitles and teletext through the subtitle decoder, against FFmpeg's
// own decoders as oracles: units from FFmpeg's dvbsub encoder, units cut from
// a transport stream written by FFmpeg's muxer, and teletext pages of our
// generator read back as text by a second libzvbi decoder context.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "SubtitleTestSupport.h"
#include "Tz/MyPrintf.h"
#include "picture/FfmpegSubtitleDecoder.h"
#include "support/Fixture.h"
#include "tools/SubtitleFixtures.h"

namespace {

using OruFixtures::Bytes;

// What FFmpeg's decoder of `id` makes of `unit`: the canvas it paints (every
// rectangle's palette colours at its place on a transparent canvas of the
// decoder's size) and the subtitle's text rows. Options go to the decoder.
struct Oracle_t {
  int width = 0;
  int height = 0;
  // Stored row by row, width × height entries, each a 32-bit palette word with alpha in the top
  // byte.
  std::vector<uint32_t> canvas;
  std::string text;
  // Stays false when no unit completes a subtitle, so an empty oracle cannot pass for a matching
  // one.
  bool got = false;
};

// Feeds the units in order to one fresh decoder context, so a subtitle may be built up over
// several of them. The canvas is that of the last subtitle completed, while the text of all of
// them is joined. The teletext options are set only when `textFormat` is given; DVB callers leave
// it null.
Oracle_t DecodeWithFfmpeg(AVCodecID id, std::vector<Bytes> const& units, char const* textFormat = nullptr) {
  Oracle_t oracle;
  AVCodec const* codec = avcodec_find_decoder(id);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  // Packet times count 90 kHz ticks, so the pts of 90000 given to each packet below is one second.
  context->pkt_timebase = AVRational{1, 90000};
  AVDictionary* options = nullptr;
  if (textFormat != nullptr) {
    av_dict_set(&options, "txt_format", textFormat, 0);
    av_dict_set(&options, "txt_page", "888", 0);
    av_dict_set(&options, "txt_opacity", "0", 0);
  }
  EXPECT_EQ(avcodec_open2(context, codec, &options), 0);
  // avcodec_open2 takes out the entries it used and leaves the others in the dictionary, which the
  // caller still has to free.
  av_dict_free(&options);
  AVPacket* packet = av_packet_alloc();
  for (Bytes const& unit : units) {
    // av_new_packet adds the zeroed padding FFmpeg's readers may run into; pointing the packet
    // straight at the unit's own bytes would not provide it.
    av_new_packet(packet, static_cast<int>(unit.size()));
    std::copy(unit.begin(), unit.end(), packet->data);
    packet->pts = 90000;
    AVSubtitle sub{};
    int got = 0;
    avcodec_decode_subtitle2(context, &sub, &got, packet);
    av_packet_unref(packet);
    if (got == 0) {
      continue;
    }
    oracle.got = true;
    oracle.width = context->width;
    oracle.height = context->height;
    oracle.canvas.assign(static_cast<size_t>(oracle.width) * static_cast<size_t>(oracle.height), 0);
    for (unsigned i = 0; i < sub.num_rects; ++i) {
      AVSubtitleRect const* rect = sub.rects[i];
      // Text rectangles carry no bitmap, so they must be handled before the palette and index
      // planes are read. Which of the two strings is filled depends on the rectangle's type, hence
      // the fallback to `ass`.
      if (rect->type == SUBTITLE_TEXT || rect->type == SUBTITLE_ASS) {
        oracle.text += rect->text != nullptr ? rect->text : rect->ass;
        continue;
      }
      // data[0] holds one palette index per pixel, data[1] the 32-bit colours they select.
      auto const* palette = reinterpret_cast<uint32_t const*>(rect->data[1]);
      for (int y = 0; y < rect->h; ++y) {
        for (int x = 0; x < rect->w; ++x) {
          // Source rows advance by linesize, which may exceed the rectangle's width; the target
          // advances by the canvas width. A rectangle at (100, 400) on a 720-wide canvas starts at
          // index 400 * 720 + 100 = 288100.
          oracle.canvas[static_cast<size_t>(rect->y + y) * static_cast<size_t>(oracle.width) +
                        static_cast<size_t>(rect->x + x)] = palette[rect->data[0][y * rect->linesize[0] + x]];
        }
      }
    }
    avsubtitle_free(&sub);
  }
  av_packet_free(&packet);
  avcodec_free_context(&context);
  return oracle;
}

// The size is asserted first because the loop indexes both images with the oracle's dimensions. A
// failed ASSERT leaves only this helper, and the calling test goes on.
void ExpectCanvasEquals(SubVideo const& out, Oracle_t const& oracle) {
  ASSERT_TRUE(oracle.got);
  ASSERT_EQ(out.GetFrame()->width, oracle.width);
  ASSERT_EQ(out.GetFrame()->height, oracle.height);
  // Counting gives one failure with a total instead of up to 414720 separate ones for a 720x576
  // canvas.
  int differences = 0;
  for (int y = 0; y < oracle.height; ++y) {
    for (int x = 0; x < oracle.width; ++x) {
      differences +=
          SubtitleTest::CanvasPixel(out.GetFrame(), x, y) !=
                  oracle.canvas[static_cast<size_t>(y) * static_cast<size_t>(oracle.width) + static_cast<size_t>(x)]
              ? 1
              : 0;
    }
  }
  EXPECT_EQ(differences, 0);
}

// The boxes lie on separate lines, 400 to 459 and 480 to 519, and each has a partly transparent
// colour (alpha 0xC0 and 0x80), so a lost or altered alpha shows up in the canvas comparison.
std::vector<OruFixtures::Bitmap_t> TwoBoxes() {
  return {OruFixtures::MakeBoxBitmap(100, 400, 300, 60, 0xFFFFFFFFu, 0xC0FF8000u),
          OruFixtures::MakeBoxBitmap(420, 480, 200, 40, 0xFF00FF00u, 0x80000080u)};
}

TEST(FfmpegSubtitleDecoderTest, DvbUnitPaintsTheCanvasFfmpegPaints) {
  Bytes const unit = OruFixtures::EncodeDvbSubtitle(720, 576, TwoBoxes(), 3000);
  ASSERT_FALSE(unit.empty());
  FfmpegSubtitleDecoder decoder(AV_CODEC_ID_DVB_SUBTITLE);
  SubVideo out;
  ASSERT_TRUE(decoder.Decode(SubtitleTest::MakeUnit(unit, Oru::Pcr(90000, 0)), out));
  ExpectCanvasEquals(out, DecodeWithFfmpeg(AV_CODEC_ID_DVB_SUBTITLE, {unit}));
  EXPECT_EQ(out.GetLastPts(), Oru::Pcr(90000, 0));
  // The end is the unit's pts plus the display time the decoder read from it.
  EXPECT_EQ(out.GetEndPts(), Oru::Pcr(90000, 0) + out.GetEndTime());
}

TEST(FfmpegSubtitleDecoderTest, DvbUnitsCutFromATransportStreamDecode) {
  std::string const path = OruTest::FixtureDirectory() + "/dvbsub_720x576_two_boxes.ts";
  Bytes const unit = OruFixtures::EncodeDvbSubtitle(720, 576, TwoBoxes(), 3000);
  // The same unit is written twice, 90000 ticks or one second apart, so a single oracle canvas
  // serves for both.
  ASSERT_TRUE(OruFixtures::WriteDvbSubtitleTs(path, 720, 576, {{126000, unit}, {216000, unit}}));
  std::vector<OruFixtures::TimedUnit_t> const cut = OruFixtures::ReadPesDataFields(path);
  ASSERT_EQ(cut.size(), 2u);
  // As broadcast: data_identifier and subtitle_stream_id first, the end marker last.
  ASSERT_GE(cut[0].data.size(), 3u);
  EXPECT_EQ(cut[0].data[0], 0x20);
  EXPECT_EQ(cut[0].data[1], 0x00);
  EXPECT_EQ(cut[0].data.back(), 0xFF);

  // One decoder takes both units: whatever it keeps from the first must not disturb the second.
  FfmpegSubtitleDecoder decoder(AV_CODEC_ID_DVB_SUBTITLE);
  Oracle_t const oracle = DecodeWithFfmpeg(AV_CODEC_ID_DVB_SUBTITLE, {unit});
  for (auto const& [pts, data] : cut) {
    SubVideo out;
    Tz::CLogCapture log;
    ASSERT_TRUE(decoder.Decode(SubtitleTest::MakeUnit(data, Oru::Pcr(pts, 0)), out));
    // The bytes wrapped around the segments are normal in a broadcast, so the decoder has to
    // accept them without logging.
    EXPECT_TRUE(log.Lines().empty());
    ExpectCanvasEquals(out, oracle);
    EXPECT_EQ(out.GetLastPts(), Oru::Pcr(pts, 0));
  }
}

TEST(FfmpegSubtitleDecoderTest, DvbUnitCompletingNoPageLeavesOutputUntouched) {
  Bytes unit = OruFixtures::EncodeDvbSubtitle(720, 576, TwoBoxes(), 3000);
  ASSERT_GT(unit.size(), 8u);
  unit.resize(unit.size() - 8); // the end-of-display-set segment is lost
  FfmpegSubtitleDecoder decoder(AV_CODEC_ID_DVB_SUBTITLE);
  SubVideo out;
  // A marker value: if Decode wrote to the output before finding the page incomplete, the start
  // time would no longer be 7.
  out.SetStartTime(Oru::Pcr(7, 0));
  EXPECT_FALSE(decoder.Decode(SubtitleTest::MakeUnit(unit, Oru::Pcr(90000, 0)), out));
  EXPECT_EQ(out.GetStartTime(), Oru::Pcr(7, 0));
  EXPECT_EQ(out.GetFrame()->buf[0], nullptr);
}

TEST(FfmpegSubtitleDecoderTest, TeletextPageOfTheGeneratorReadsBackAsItsRows) {
  // The generator takes the page as hexadecimal digits, 0x888, while the decoder's setting below
  // is the decimal number 888.
  Bytes const unit = OruFixtures::MakeTeletextSubtitle(0x888, {{20, "HELLO TELETEXT"}, {22, "SECOND ROW"}});
  // A 45-byte PES header and the data field together fill whole 184-byte packet payloads. One
  // identifier byte and three 46-byte data units make 139, and 139 + 45 = 184.
  EXPECT_EQ((unit.size() + 45) % 184, 0u);
  Oracle_t const text = DecodeWithFfmpeg(AV_CODEC_ID_DVB_TELETEXT, {unit}, "text");
  ASSERT_TRUE(text.got);
  EXPECT_NE(text.text.find("HELLO TELETEXT"), std::string::npos) << text.text;
  EXPECT_NE(text.text.find("SECOND ROW"), std::string::npos) << text.text;
  EXPECT_LT(text.text.find("HELLO TELETEXT"), text.text.find("SECOND ROW"));

  FfmpegSubtitleDecoder decoder(AV_CODEC_ID_DVB_TELETEXT);
  Oru::SubtitleOverlayInfo_t info;
  info.subtitleType = Oru::SubtitleOverlayInfo_t::SUBTITLE_TYPE_TELETEXT;
  info.teletextPage = 888;
  decoder.SetSubtitleInfo(info);
  SubVideo out;
  ASSERT_TRUE(decoder.Decode(SubtitleTest::MakeUnit(unit, Oru::Pcr(90000, 0)), out));
  // The page canvas FFmpeg's decoder paints for page 888 with a transparent background.
  ExpectCanvasEquals(out, DecodeWithFfmpeg(AV_CODEC_ID_DVB_TELETEXT, {unit}, "bitmap"));
  // Equal canvases could both be blank or both be filled. Some pixels must be opaque, but under a
  // quarter of them, as expected of text on a transparent page.
  int opaque = 0;
  for (int y = 0; y < out.GetFrame()->height; ++y) {
    for (int x = 0; x < out.GetFrame()->width; ++x) {
      opaque += (SubtitleTest::CanvasPixel(out.GetFrame(), x, y) >> 24) != 0 ? 1 : 0;
    }
  }
  EXPECT_GT(opaque, 0);
  EXPECT_LT(opaque, out.GetFrame()->width * out.GetFrame()->height / 4);
}

TEST(FfmpegSubtitleDecoderTest, TeletextOfAnotherPageOrFormIsRefused) {
  Bytes const unit = OruFixtures::MakeTeletextSubtitle(0x888, {{20, "HELLO"}});
  FfmpegSubtitleDecoder decoder(AV_CODEC_ID_DVB_TELETEXT);
  Oru::SubtitleOverlayInfo_t info;
  info.subtitleType = Oru::SubtitleOverlayInfo_t::SUBTITLE_TYPE_TELETEXT;
  // The unit carries page 888, so a decoder set to page 100 has nothing to show.
  info.teletextPage = 100;
  decoder.SetSubtitleInfo(info);
  SubVideo out;
  EXPECT_FALSE(decoder.Decode(SubtitleTest::MakeUnit(unit, Oru::Pcr(90000, 0)), out));

  Bytes trimmed(unit.begin(), unit.end() - 46); // one data unit short of whole transport packets
  Tz::CLogCapture log;
  EXPECT_FALSE(decoder.Decode(SubtitleTest::MakeUnit(trimmed, Oru::Pcr(90000, 0)), out));
  // Page 100 is still selected, so false alone would not tell the two refusals apart; the exact
  // log line shows that the length was the reason.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"FfmpegSubtitleDecoder: Teletext unit of " +
                                                  std::to_string(trimmed.size()) + " bytes is not a PES data field"});
}

TEST(FfmpegSubtitleDecoderTest, HammingAndParityCodesAreTheBroadcastOnes) {
  // Hamming 8/4 of 0..15 as listed for teletext packet addresses.
  uint8_t const expected[16] = {0x15, 0x02, 0x49, 0x5E, 0x64, 0x73, 0x38, 0x2F,
                                0xD0, 0xC7, 0x8C, 0x9B, 0xA1, 0xB6, 0xFD, 0xEA};
  for (unsigned nibble = 0; nibble < 16; ++nibble) {
    EXPECT_EQ(OruFixtures::Hamming84(nibble), expected[nibble]) << nibble;
  }
  // The eighth bit makes the number of set bits odd: 0x41 gains 0x80 and becomes 0xC1, while 0x43
  // stays as it is.
  EXPECT_EQ(OruFixtures::OddParity('A'), 0xC1); // 0x41 has two bits set
  EXPECT_EQ(OruFixtures::OddParity('C'), 0x43); // 0x43 has three
}

} // namespace
