// The subtitle overlay: which subtitle is on screen for which picture, the
// queue limit, backward jumps, the overlay swap between progressive and
// interlaced pictures, soft telecine, burned-in results and teardown.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Oru/Plugin.h"
#include "Oru/SubtitleOverlay.h"
#include "SubtitleTestSupport.h"
#include "Tz/MyPrintf.h"
#include "VideoTestSupport.h"
#include "picture/FfmpegPictureOverlayInterlaced.h"
#include "picture/FfmpegPictureOverlayProgressive.h"
#include "picture/FfmpegSubtitleDecoder.h"
#include "picture/FfmpegSubtitleOverlay.h"
#include "tools/SubtitleFixtures.h"

namespace {

using SubtitleTest::MakePicture;
using SubtitleTest::Sample;

// Ticks of the 90 kHz clock in which timestamps are counted.
constexpr int64_t SECOND = 90000;

// Adding 0.5 rounds to the nearest tick, where a plain cast could lose one to a product just below
// a whole number. This holds for times from zero up. At(1.04) is 93600.
Oru::Pcr At(double seconds) { return Oru::Pcr(static_cast<int64_t>(seconds * SECOND + 0.5), 0); }

// A DVB subtitle unit: an opaque white box over the lower part of a 720x576 canvas.
OruFixtures::Bytes BoxUnit(uint32_t endMs = 2000) {
  // The default unit is encoded once and shared, since the queue tests put it a hundred times;
  // another end time is encoded afresh on each call.
  static OruFixtures::Bytes const unit = OruFixtures::EncodeDvbSubtitle(
      720, 576, {OruFixtures::MakeBoxBitmap(100, 400, 520, 100, 0xFFFFFFFFu, 0xFFFFFFFFu)}, 2000);
  return endMs == 2000
             ? unit
             : OruFixtures::EncodeDvbSubtitle(
                   720, 576, {OruFixtures::MakeBoxBitmap(100, 400, 520, 100, 0xFFFFFFFFu, 0xFFFFFFFFu)}, endMs);
}

struct Fixture_t {
  VideoTest::PictureCollector collector; // outlives the overlay, which delivers until it is gone
  FfmpegSubtitleOverlay overlay;
  // The type has to be set before the first Put, because an overlay whose type is none queues
  // nothing.
  explicit Fixture_t(Oru::SubtitleOverlayInfo_t::SubtitleType_e type = Oru::SubtitleOverlayInfo_t::SUBTITLE_TYPE_DVB) {
    Oru::SubtitleOverlayInfo_t info;
    info.subtitleType = type;
    info.teletextPage = 888;
    overlay.SetSubtitleInfo(info);
    overlay.Subscribe(collector.Functor());
  }
  void Put(OruFixtures::Bytes const& unit, Oru::Pcr const& pts) {
    overlay.PutSubtitle(Oru::SubtitlePesData_t{SubtitleTest::MakeUnit(unit, pts)});
  }
  // Scan type 1 stands for progressive and 3 for interlaced. The picture is black, luma 16, so a
  // burned-in white box stands out at 235.
  void Picture(Oru::Pcr const& pts, int scanType = 1, int w = 720, int h = 576) {
    overlay.OverlayPicture(MakePicture(w, h, Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P, scanType, {16, 128, 128}, pts));
  }
};

struct WindowCase_t {
  char const* name;
  std::vector<double> subtitles; // last pts of each queued subtitle, seconds
  double picture;
  double shown; // last pts of the subtitle on screen afterwards; < 0: none was shown
  int dropped;  // "Dropping subtitle." lines
  size_t queuedLeft;
};

class ShowWindowTest : public testing::TestWithParam<WindowCase_t> {};

TEST_P(ShowWindowTest, ChoosesTheSubtitleOnScreen) {
  WindowCase_t const& c = GetParam();
  Fixture_t f;
  for (double pts : c.subtitles) {
    f.Put(BoxUnit(), At(pts));
  }
  // Capturing starts after the subtitles are queued, so only lines caused by the picture are
  // counted.
  Tz::CLogCapture log;
  f.Picture(At(c.picture));
  if (c.shown < 0) {
    EXPECT_EQ(f.overlay.GetCurrent().GetLastPts(), At(c.picture)); // the blank canvas
    // The blank canvas starts at the picture's own pts and lasts 900000 ticks, ten seconds.
    EXPECT_EQ(f.overlay.GetCurrent().GetEndPts(), At(c.picture) + Oru::Pcr(900000));
  } else {
    EXPECT_EQ(f.overlay.GetCurrent().GetLastPts(), At(c.shown));
    EXPECT_EQ(f.overlay.GetCurrent().GetEndPts(), At(c.shown) + f.overlay.GetCurrent().GetEndTime());
  }
  EXPECT_EQ(log.Count("FfmpegSubtitleOverlay: Dropping subtitle."), static_cast<size_t>(c.dropped));
  EXPECT_EQ(f.overlay.GetQueuedCount(), c.queuedLeft);
}

// A subtitle may come up slightly early: 50 ms ahead it is shown, 150 ms ahead it waits in the
// queue. One that is 1.5 s late is dropped, while one 0.5 s late still goes up. Dropping goes on
// until a usable subtitle is found or the queue is empty, but a picture takes at most one: with
// 3.5 and 3.52 both near enough, the second stays queued.
INSTANTIATE_TEST_SUITE_P(Timing, ShowWindowTest,
                         testing::Values(WindowCase_t{"WaitsAt985", {10.0}, 9.85, -1, 0, 1},
                                         WindowCase_t{"ShownAt995", {10.0}, 9.95, 10.0, 0, 0},
                                         WindowCase_t{"ShownAt1010", {10.0}, 10.10, 10.0, 0, 0},
                                         WindowCase_t{"TwoStaleDropped", {1.0, 2.0}, 3.5, -1, 2, 0},
                                         WindowCase_t{"TwoStaleDroppedThirdShown", {1.0, 2.0, 3.0}, 3.5, 3.0, 2, 0},
                                         WindowCase_t{"OnePerPicture", {3.5, 3.52}, 3.5, 3.5, 0, 1}),
                         [](testing::TestParamInfo<WindowCase_t> const& param) { return param.param.name; });

TEST(FfmpegSubtitleOverlayTest, SubtitleWithoutPtsIsShownOnTheNextPicture) {
  Fixture_t f;
  // A default Pcr carries no time, so the subtitle takes the pts of the picture it first appears
  // on.
  f.Put(BoxUnit(), Oru::Pcr());
  f.Picture(At(5.0));
  EXPECT_EQ(f.overlay.GetCurrent().GetLastPts(), At(5.0));
  EXPECT_EQ(f.overlay.GetCurrent().GetEndPts(), At(5.0) + f.overlay.GetCurrent().GetEndTime());
  EXPECT_EQ(f.overlay.GetQueuedCount(), 0u);
}

TEST(FfmpegSubtitleOverlayTest, QueueKeepsTheNewestHundred) {
  Fixture_t f;
  // No picture arrives in between, so nothing leaves the queue and it stands exactly at its limit.
  for (int i = 0; i < 100; ++i) {
    f.Put(BoxUnit(), At(100.0 + i));
  }
  Tz::CLogCapture log;
  f.Put(BoxUnit(), At(300.0));
  // One Put over the limit removes one entry, and the count stays at 100.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"FfmpegSubtitleOverlay: Popping subtitle."});
  EXPECT_EQ(f.overlay.GetQueuedCount(), 100u);
}

struct JumpCase_t {
  char const* name;
  double back;
  bool resets;
};

class BackwardJumpTest : public testing::TestWithParam<JumpCase_t> {};

TEST_P(BackwardJumpTest, ResetsOnlyBeyondThreeSeconds) {
  Fixture_t f;
  f.Put(BoxUnit(), At(10.0));
  f.Picture(At(10.0));
  ASSERT_EQ(f.overlay.GetCurrent().GetLastPts(), At(10.0));
  // Left waiting on purpose: its absence afterwards shows that a reset also empties the queue.
  f.Put(BoxUnit(), At(20.0)); // queued, not due
  Tz::CLogCapture log;
  f.Picture(At(10.0 - GetParam().back));
  // The line gives both times in ticks. For the four-second jump they are 540000 (6.0 s) and
  // 900000 (10.0 s).
  std::string const line = "FfmpegSubtitleOverlay: New pts(" + std::to_string(At(10.0 - GetParam().back).GetBase()) +
                           ") is smaller than current pts(" + std::to_string(At(10.0).GetBase()) + ")";
  EXPECT_EQ(log.Count(line), GetParam().resets ? 1u : 0u);
  EXPECT_EQ(f.overlay.GetQueuedCount(), GetParam().resets ? 0u : 1u);
  if (GetParam().resets) {
    // After a reset the current subtitle has pts zero, not that of the picture that jumped back.
    EXPECT_EQ(f.overlay.GetCurrent().GetLastPts(), Oru::Pcr(0));
  }
}

INSTANTIATE_TEST_SUITE_P(Timing, BackwardJumpTest,
                         testing::Values(JumpCase_t{"FourSeconds", 4.0, true}, JumpCase_t{"TwoSeconds", 2.0, false}),
                         [](testing::TestParamInfo<JumpCase_t> const& param) { return param.param.name; });

TEST(FfmpegSubtitleOverlayTest, SwapBetweenProgressiveAndInterlacedLosesNoPicture) {
  Fixture_t f;
  f.Put(BoxUnit(), At(1.0));
  f.Put(BoxUnit(), At(1.20)); // shown on the first interlaced picture, timed from 1.20 s
  int pictures = 0;
  // Pictures are 40 ms apart: 0 to 2 progressive, 3 to 8 interlaced from 1.12 s, and 9 progressive
  // again at 1.36 s. This forces one swap in each direction.
  for (int scan : {1, 1, 1, 3, 3, 3, 3, 3, 3, 1}) {
    f.Picture(At(1.0 + 0.04 * pictures++), scan);
    bool const interlaced = scan == 3;
    // The overlay in use must already match the picture just passed in, not change one picture
    // later.
    EXPECT_EQ(dynamic_cast<FfmpegPictureOverlayInterlaced const*>(f.overlay.GetOverlay()) != nullptr, interlaced);
  }
  // Delivery runs apart from the calls above, so the collector is read only after Drain.
  ASSERT_TRUE(f.overlay.Drain());
  std::vector<Oru::Picture> const out = f.collector.Pictures();
  ASSERT_EQ(out.size(), 10u);
  for (size_t i = 0; i < out.size(); ++i) {
    // Pictures held by the outgoing overlay must come out before those of its successor; a lost or
    // overtaken one would shift the times.
    EXPECT_EQ(out[i].GetPts(), At(1.0 + 0.04 * static_cast<double>(i))) << i;
  }
  // The box is burned in while it is on screen, whichever overlay blends; a
  // change of scan type starts over with a blank screen.
  EXPECT_EQ(Sample(out[0], 0, 360, 450), 235);
  // Picture 3, at 1.12 s, is the first after the swap: the first box is gone and the second is
  // timed from 1.20 s. Picture 6, at 1.24 s, has it.
  EXPECT_EQ(Sample(out[3], 0, 360, 450), 16);
  EXPECT_EQ(Sample(out[6], 0, 360, 450), 235);
  EXPECT_EQ(Sample(out[6], 0, 360, 100), 16);
  EXPECT_EQ(Sample(out[9], 0, 360, 450), 16);
}

TEST(FfmpegSubtitleOverlayTest, SoftTelecineKeepsTheSubtitleAndTheOverlay) {
  Fixture_t f;
  f.Put(BoxUnit(), At(1.0));
  FfmpegPictureOverlayBase const* overlay = nullptr;
  for (int i = 0; i < 8; ++i) {
    Oru::Picture picture =
        MakePicture(720, 480, Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P, 3, {16, 128, 128}, At(1.0 + 0.0333 * i));
    // Field order flips every two pictures and the repeat flag is set on every other one, so all
    // four combinations occur twice in the eight pictures.
    picture.GetInfo()->topFieldFirst = (i / 2) % 2 == 0;
    picture.GetInfo()->repeatFirstField = i % 2 == 0;
    f.overlay.OverlayPicture(picture);
    if (i == 0) {
      overlay = f.overlay.GetOverlay();
    }
    // The same object must stay in use: these flags vary while the scan type does not, and a swap
    // would start over with a blank screen.
    EXPECT_EQ(f.overlay.GetOverlay(), overlay) << i;
    // A reset would leave a pts of zero, so any other value means the subtitle was kept.
    EXPECT_EQ(f.overlay.GetCurrent().GetLastPts().GetBase() != 0, true) << i;
  }
  f.overlay.Drain();
  std::vector<Oru::Picture> const out = f.collector.Pictures();
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(Sample(out.back(), 0, 360, 400), 235);
}

TEST(FfmpegSubtitleOverlayTest, TeletextPageBurnedOnItsRows) {
  OruFixtures::Bytes const unit = OruFixtures::MakeTeletextSubtitle(0x888, {{20, "HELLO TELETEXT"}});
  // Where the decoder puts the text on its canvas.
  FfmpegSubtitleDecoder decoder(AV_CODEC_ID_DVB_TELETEXT);
  Oru::SubtitleOverlayInfo_t info;
  info.teletextPage = 888;
  decoder.SetSubtitleInfo(info);
  SubVideo page;
  ASSERT_TRUE(decoder.Decode(SubtitleTest::MakeUnit(unit, At(1.0)), page));
  int const w = page.GetFrame()->width;
  int const h = page.GetFrame()->height;
  // Marks each canvas line that holds at least one bright, opaque pixel. The comparison is on the
  // whole colour word, so alpha must be 0xFF and red at least 0xC0: 0xFFFFFFFF counts, opaque
  // black 0xFF000000 does not.
  std::vector<bool> textLines(static_cast<size_t>(h), false);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      textLines[static_cast<size_t>(y)] =
          textLines[static_cast<size_t>(y)] || SubtitleTest::CanvasPixel(page.GetFrame(), x, y) >= 0xFFC0C0C0u;
    }
  }
  Fixture_t f(Oru::SubtitleOverlayInfo_t::SUBTITLE_TYPE_TELETEXT);
  f.Put(unit, At(1.0));
  ASSERT_EQ(f.overlay.GetQueuedCount(), 1u);
  f.Picture(At(1.0), 1, w, h); // the page's own size: no scaling
  f.overlay.Drain();
  std::vector<Oru::Picture> const out = f.collector.Pictures();
  ASSERT_EQ(out.size(), 1u);
  int textRows = 0;
  for (int y = 0; y < h; ++y) {
    bool bright = false;
    for (int x = 0; x < w; ++x) {
      // 150 lies well between the black picture's 16 and the luma of white text.
      bright = bright || Sample(out[0], 0, x, y) > 150;
    }
    // Checked in both directions: text lines must be bright and every other line dark, so a page
    // burned in one line too high or low fails.
    EXPECT_EQ(bright, textLines[static_cast<size_t>(y)]) << "line " << y;
    textRows += bright ? 1 : 0;
  }
  // Without this, a page with no text at all would match on every line.
  EXPECT_GT(textRows, 0);
  EXPECT_LT(textRows, h / 4);
}

TEST(FfmpegSubtitleOverlayTest, CaptionBurnedInWithPictureVisibleAroundIt) {
  Fixture_t f(Oru::SubtitleOverlayInfo_t::SUBTITLE_TYPE_CLOSED_CAPTION);
  int64_t pts = SECOND;
  for (auto const& unit : OruFixtures::MakeCea608Caption(OruFixtures::CaptionMode_e::POP_ON, "HELLO")) {
    f.Put(unit, Oru::Pcr(pts, 0));
    // 3003 ticks are one frame at 29.97 frames per second (90000 * 1001 / 30000). The pictures
    // below carry on from the same running time, so they come after every caption unit.
    pts += 3003;
  }
  ASSERT_GE(f.overlay.GetQueuedCount(), 1u);
  // One page goes on screen per picture: after a few the caption is up.
  for (int i = 0; i < 4; ++i) {
    f.Picture(Oru::Pcr(pts, 0), 1, 640, 480);
    pts += 3003;
  }
  f.overlay.Drain();
  // Only the last picture is kept, since the caption may not yet be up on the earlier ones.
  std::vector<Oru::Picture> const out(1, f.collector.Pictures().back());
  int white = 0;
  int untouched = 0;
  for (int y = 0; y < 480; ++y) {
    for (int x = 0; x < 640; ++x) {
      int const luma = Sample(out[0], 0, x, y);
      white += luma > 200 ? 1 : 0;
      untouched += luma == 16 ? 1 : 0;
    }
  }
  EXPECT_GT(white, 0);
  // More than 230400 of the 307200 pixels must still have exactly the picture's luma, which rules
  // out a caption canvas that covers the picture.
  EXPECT_GT(untouched, 640 * 480 * 3 / 4);
  EXPECT_EQ(Sample(out[0], 0, 320, 40), 16);
}

TEST(FfmpegSubtitleOverlayTest, TypeNoneStopsDecodingButQueuedSubtitlesShow) {
  Fixture_t f;
  f.Put(BoxUnit(), At(1.0));
  Oru::SubtitleOverlayInfo_t none;
  // Switching the type off leaves the first subtitle in the queue, but the one put afterwards is
  // not added: the count stays at 1.
  f.overlay.SetSubtitleInfo(none);
  f.Put(BoxUnit(), At(1.5));
  EXPECT_EQ(f.overlay.GetQueuedCount(), 1u);
  f.Picture(At(1.0));
  EXPECT_EQ(f.overlay.GetCurrent().GetLastPts(), At(1.0));
}

TEST(FfmpegSubtitleOverlayTest, TeardownWithSubtitlesQueuedAndPicturesInFlight) {
  VideoTest::Gate gate;
  auto overlay = std::make_unique<FfmpegSubtitleOverlay>();
  Oru::SubtitleOverlayInfo_t info;
  info.subtitleType = Oru::SubtitleOverlayInfo_t::SUBTITLE_TYPE_DVB;
  overlay->SetSubtitleInfo(info);
  overlay->Subscribe(gate.Functor<Oru::Picture const&>());
  // Due from 10 s on, while the pictures all stand at 1 s, so all five are still queued when the
  // overlay is destroyed.
  for (int i = 0; i < 5; ++i) {
    overlay->PutSubtitle(Oru::SubtitlePesData_t{SubtitleTest::MakeUnit(BoxUnit(), At(10.0 + i))});
  }
  for (int i = 0; i < 4; ++i) {
    overlay->OverlayPicture(MakePicture(64, 48, Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P, 1, {16, 128, 128}, At(1.0)));
  }
  ASSERT_TRUE(gate.WaitEntered());
  // The gate is opened before the overlay is destroyed, because the destructor drains and so
  // depends on the callback being able to return.
  gate.Open();
  overlay.reset(); // drains, then frees what is left
  // All four pictures must have been delivered by the time the destructor returns.
  EXPECT_EQ(gate.Calls(), 4);
}

TEST(FfmpegSubtitleOverlayTest, DestroyedFromItsOwnPictureCallback) {
  struct State_t {
    std::atomic<bool> entered{false};
    std::atomic<bool> hostDone{false}; // the host's own call has returned
    std::atomic<bool> deleted{false};
  };
  auto state = std::make_shared<State_t>(); // lives in the functor as long as the call does
  // A plain pointer, because the callback itself deletes the overlay; an owning pointer here would
  // delete it a second time.
  auto* overlay = new FfmpegSubtitleOverlay();
  overlay->Subscribe(Tz::CFunctor<void(Oru::Picture const&)>::FromCallable([state, overlay](Oru::Picture const&) {
    // Only the first delivery deletes the overlay.
    if (!state->entered.exchange(true)) {
      // OverlayPicture has to return on the test's thread first; otherwise the overlay could be
      // deleted while that call is still running inside it.
      VideoTest::WaitFor([&]() { return state->hostDone.load(); });
      delete overlay; // on the proxy's own thread: must neither hang nor touch freed state
      state->deleted = true;
    }
  }));
  overlay->OverlayPicture(MakePicture(64, 48, Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P, 1, {16, 128, 128}, At(1.0)));
  state->hostDone = true;
  // The deletion happens on another thread, so the test waits for the flag; a destructor that hung
  // would leave it unset and fail here.
  EXPECT_TRUE(VideoTest::WaitFor([&]() { return state->deleted.load(); }));
}

TEST(FfmpegSubtitleOverlayTest, RegisteredUnderFfmpeg) {
  // Loading comes before the factory is asked for "ffmpeg", the name under which the plugin offers
  // its overlay.
  ASSERT_TRUE(Oru::LoadPlugin(ORU_PLUGIN_PATH));
  std::unique_ptr<Oru::SubtitleOverlay> overlay = Oru::PluginFactory<Oru::SubtitleOverlay>::Instance().Create("ffmpeg");
  ASSERT_NE(overlay, nullptr);
  VideoTest::PictureCollector collector;
  overlay->Subscribe(collector.Functor());
  // No subtitle settings are given: a picture must pass through even when the overlay has nothing
  // to show.
  overlay->OverlayPicture(MakePicture(64, 48, Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P, 1, {16, 128, 128}, At(1.0)));
  EXPECT_TRUE(overlay->Drain());
  EXPECT_EQ(collector.Count(), 1u);
}

} // namespace
