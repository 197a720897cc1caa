// The frame-to-picture proxy on synthetic frames: field pairing, the
// description of whole frames, drain, bypass and teardown.

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Oru/Picture.h"
#include "common/FfmpegConvert.h"
#include "video/FfmpegFrameToPictureProxy.h"
#include "video/VideoTestSupport.h"

namespace {

constexpr int WIDTH = 16;
constexpr int FRAME_HEIGHT = 16;

// Frame kinds, by the letter the cases use:
//   T / B  half-height top / bottom field, flagged interlaced
//   f      full-height frame holding one field, not flagged interlaced
//   P      progressive whole frame
//   I / J  whole frame flagged interlaced, top / bottom field first
//   R / S  whole frame with repeat_pict 1 and no interlace flag, with / without top-field-first
// Frame k (1-based) has pts k and luma byte k * 20 + line on each line, so
// every output line tells which frame and line it came from.
uint8_t LumaValue(int frame, int line) { return static_cast<uint8_t>(frame * 20 + line); }

AVFrame* MakeFrame(char kind, int number) {
  bool const halfHeight = kind == 'T' || kind == 'B';
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = WIDTH;
  frame->height = halfHeight ? FRAME_HEIGHT / 2 : FRAME_HEIGHT;
  EXPECT_EQ(av_frame_get_buffer(frame, 0), 0);
  for (int plane = 0; plane < 3; ++plane) {
    int const lines = plane == 0 ? frame->height : frame->height / 2;
    for (int line = 0; line < lines; ++line) {
      std::memset(frame->data[plane] + line * frame->linesize[plane], LumaValue(number, line),
                  static_cast<size_t>(plane == 0 ? WIDTH : WIDTH / 2));
    }
  }
  frame->pts = number;
  switch (kind) {
  case 'T':
    frame->flags |= AV_FRAME_FLAG_INTERLACED | AV_FRAME_FLAG_TOP_FIELD_FIRST;
    break;
  case 'B':
  case 'J':
    frame->flags |= AV_FRAME_FLAG_INTERLACED;
    break;
  case 'I':
    frame->flags |= AV_FRAME_FLAG_INTERLACED | AV_FRAME_FLAG_TOP_FIELD_FIRST;
    break;
  case 'R':
    frame->flags |= AV_FRAME_FLAG_TOP_FIELD_FIRST;
    frame->repeat_pict = 1;
    break;
  case 'S':
    frame->repeat_pict = 1;
    break;
  default:
    break;
  }
  bool const field = kind == 'T' || kind == 'B' || kind == 'f';
  SetAvFrameMetadata(frame, field ? AVRational{50, 1} : AVRational{25, 1}, field);
  return frame;
}

struct Seen_t {
  std::string what;       // "3" for frame 3 delivered whole, "1+2" for frames 1 and 2 woven
  std::vector<int> lines; // luma byte of each line (the lines are uniform)
  bool uniformLines = true;
  int64_t height = 0;
  int scanType = 0;
  bool topFieldFirst = false;
  bool repeatFirstField = false;
  int64_t frameRateNum = 0;
  std::thread::id thread;
};

Seen_t Describe(Oru::Picture const& picture) {
  Seen_t seen;
  auto const& info = *picture.GetInfo();
  seen.height = picture.GetHeight();
  seen.scanType = info.scanType;
  seen.topFieldFirst = info.topFieldFirst;
  seen.repeatFirstField = info.repeatFirstField;
  seen.frameRateNum = info.frameRateNum;
  seen.thread = std::this_thread::get_id();
  unsigned char const* luma = picture.GetChannel(Oru::Picture::CHANNEL_Y).GetData();
  unsigned long const stride = picture.GetChannelLineSize(Oru::Picture::CHANNEL_Y);
  for (int64_t line = 0; line < seen.height; ++line) {
    unsigned char const* row = luma + line * stride;
    seen.lines.push_back(row[0]);
    for (int x = 0; x < WIDTH; ++x) {
      seen.uniformLines = seen.uniformLines && row[x] == row[0];
    }
  }
  int const first = seen.lines.at(0) / 20;
  int const second = seen.lines.at(1) / 20;
  seen.what = first == second ? std::to_string(first) : std::to_string(first) + "+" + std::to_string(second);
  return seen;
}

// The luma bytes a picture must have: frame `first` whole, or woven from
// half-height fields (each field line once) or from full-height field frames
// (each frame gives its own even or odd lines).
std::vector<int> ExpectedLines(std::string const& kinds, std::string const& what) {
  std::vector<int> lines;
  size_t const plus = what.find('+');
  int const first = std::stoi(what.substr(0, plus));
  if (plus == std::string::npos) {
    for (int line = 0; line < FRAME_HEIGHT; ++line) {
      lines.push_back(LumaValue(first, line));
    }
    return lines;
  }
  int const second = std::stoi(what.substr(plus + 1));
  bool const halfHeight = kinds[static_cast<size_t>(first - 1)] != 'f';
  for (int line = 0; line < FRAME_HEIGHT; ++line) {
    int const source = line % 2 == 0 ? first : second;
    lines.push_back(LumaValue(source, halfHeight ? line / 2 : line));
  }
  return lines;
}

class Collector {
public:
  Tz::CFunctor<void(Oru::Picture const&)> Functor() {
    return Tz::CFunctor<void(Oru::Picture const&)>::FromCallable([this](Oru::Picture const& picture) {
      std::lock_guard<std::mutex> lock(m_lock);
      m_seen.push_back(Describe(picture));
    });
  }
  std::vector<Seen_t> Seen() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_seen;
  }
  std::vector<std::string> What() {
    std::vector<std::string> what;
    for (Seen_t const& seen : Seen()) {
      what.push_back(seen.what);
    }
    return what;
  }

private:
  std::mutex m_lock;
  std::vector<Seen_t> m_seen;
};

std::vector<std::string> Pair(std::string const& kinds) {
  Collector collector;
  FfmpegFrameToPictureProxy proxy;
  proxy.Subscribe(collector.Functor());
  for (size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_TRUE(proxy.PutFrame(MakeFrame(kinds[i], static_cast<int>(i + 1))));
  }
  EXPECT_TRUE(proxy.Drain());
  for (Seen_t const& seen : collector.Seen()) {
    EXPECT_TRUE(seen.uniformLines) << kinds << ": " << seen.what;
    EXPECT_EQ(seen.lines, ExpectedLines(kinds, seen.what)) << kinds << ": " << seen.what;
  }
  return collector.What();
}

TEST(FfmpegFrameToPictureProxy, PairsFieldsByTheRules) {
  struct Case {
    char const* kinds;
    std::vector<std::string> pictures;
  };
  std::vector<Case> const cases{
      {"TBTB", {"1+2", "3+4"}},  // top field on the even lines
      {"BTBTB", {"2+3", "4+5"}}, // a bottom field first is dropped
      {"TTB", {"2+3"}},          // the first of two tops is discarded
      {"TP", {"2"}},             // a whole frame discards the held field
      {"TBP", {"1+2", "3"}},
      {"BB", {}},
      {"ffff", {"1+2", "3+4"}}, // full-height fields pair by order, whatever their parity
      {"fP", {"2"}},
      {"PIJRS", {"1", "2", "3", "4", "5"}},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(Pair(c.kinds), c.pictures) << c.kinds;
  }
}

TEST(FfmpegFrameToPictureProxy, DescribesScanFieldOrderAndRepeatedFields) {
  Collector collector;
  FfmpegFrameToPictureProxy proxy;
  proxy.Subscribe(collector.Functor());
  std::string const kinds = "PIJRSTB";
  for (size_t i = 0; i < kinds.size(); ++i) {
    proxy.PutFrame(MakeFrame(kinds[i], static_cast<int>(i + 1)));
  }
  ASSERT_TRUE(proxy.Drain());
  auto const seen = collector.Seen();
  ASSERT_EQ(seen.size(), 6u);
  struct Expected {
    char kind;
    int scanType;
    bool topFieldFirst;
    bool repeatFirstField;
    int64_t frameRateNum;
  };
  std::vector<Expected> const expected{
      {'P', 1, true, false, 25}, {'I', 3, true, false, 25}, {'J', 3, false, false, 25}, {'R', 3, true, true, 25},
      {'S', 3, false, true, 25}, {'T', 3, true, false, 25}, // woven: the frame rate is half the field rate
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(seen[i].scanType, expected[i].scanType) << expected[i].kind;
    EXPECT_EQ(seen[i].topFieldFirst, expected[i].topFieldFirst) << expected[i].kind;
    EXPECT_EQ(seen[i].repeatFirstField, expected[i].repeatFirstField) << expected[i].kind;
    EXPECT_EQ(seen[i].frameRateNum, expected[i].frameRateNum) << expected[i].kind;
    EXPECT_EQ(seen[i].height, FRAME_HEIGHT) << expected[i].kind;
  }
}

TEST(FfmpegFrameToPictureProxy, HeldFieldSurvivesADrain) {
  Collector collector;
  FfmpegFrameToPictureProxy proxy;
  proxy.Subscribe(collector.Functor());
  EXPECT_TRUE(proxy.Drain()); // idle
  proxy.PutFrame(MakeFrame('T', 1));
  ASSERT_TRUE(proxy.Drain());
  EXPECT_TRUE(collector.What().empty());
  proxy.PutFrame(MakeFrame('B', 2));
  ASSERT_TRUE(proxy.Drain());
  EXPECT_EQ(collector.What(), std::vector<std::string>{"1+2"});
}

TEST(FfmpegFrameToPictureProxy, BypassOvertakesQueuedFramesOnTheCallersThread) {
  VideoTest::Gate gate; // parks the worker at the first picture
  Collector collector;
  FfmpegFrameToPictureProxy proxy;
  proxy.Subscribe(gate.Functor<Oru::Picture const&>());
  proxy.Subscribe(collector.Functor());
  proxy.PutFrame(MakeFrame('P', 1));
  proxy.PutFrame(MakeFrame('P', 2));
  gate.WaitEntered(); // the worker holds frame 1 in the first subscriber

  Ffmpeg::FramePtr frame(MakeFrame('P', 9));
  proxy.Bypass(ConvertAvFrameToPicture(frame.get()));
  gate.Open();
  ASSERT_TRUE(proxy.Drain());
  auto const seen = collector.Seen();
  ASSERT_EQ(collector.What(), (std::vector<std::string>{"9", "1", "2"}));
  EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
  EXPECT_NE(seen[1].thread, std::this_thread::get_id());
}

TEST(FfmpegFrameToPictureProxy, DestroyingWithFramesQueuedFreesThemWithoutDelivery) {
  VideoTest::Gate gate; // parks the worker at the first picture
  {
    FfmpegFrameToPictureProxy proxy;
    proxy.Subscribe(gate.Functor<Oru::Picture const&>());
    proxy.PutFrame(MakeFrame('P', 1));
    gate.WaitEntered();
    proxy.PutFrame(MakeFrame('T', 2));
    for (int i = 3; i < 60; ++i) {
      proxy.PutFrame(MakeFrame(i % 2 == 0 ? 'T' : 'P', i));
    }
  } // the leak checker sees any frame left behind
  EXPECT_EQ(gate.Calls(), 1);
}

TEST(FfmpegFrameToPictureProxy, DestroyingWhileAFieldIsHeldFreesIt) {
  Collector collector;
  {
    FfmpegFrameToPictureProxy proxy;
    proxy.Subscribe(collector.Functor());
    proxy.PutFrame(MakeFrame('T', 1));
    ASSERT_TRUE(proxy.Drain());
  }
  EXPECT_TRUE(collector.What().empty());
}

TEST(FfmpegFrameToPictureProxy, DrainsFromSeveralThreadsEachWaitForTheirOwnFrames) {
  FfmpegFrameToPictureProxy proxy;
  std::mutex lock;
  std::set<int64_t> delivered;
  proxy.Subscribe(Tz::CFunctor<void(Oru::Picture const&)>::FromCallable([&](Oru::Picture const& picture) {
    std::lock_guard<std::mutex> guard(lock);
    delivered.insert(picture.GetPts().GetBase());
  }));
  constexpr int THREADS = 3;
  constexpr int ROUNDS = 400;
  std::atomic<int> early{0};
  std::vector<std::thread> hosts;
  for (int t = 0; t < THREADS; ++t) {
    hosts.emplace_back([&, t] {
      for (int round = 0; round < ROUNDS; ++round) {
        int const number = t * ROUNDS + round + 1;
        proxy.PutFrame(MakeFrame('P', number));
        EXPECT_TRUE(proxy.Drain());
        std::lock_guard<std::mutex> guard(lock);
        if (delivered.count(number) == 0) {
          ++early;
        }
      }
    });
  }
  for (std::thread& host : hosts) {
    host.join();
  }
  EXPECT_EQ(early.load(), 0) << "drains that returned before their own frame was out";
  EXPECT_EQ(delivered.size(), static_cast<size_t>(THREADS * ROUNDS));
}

TEST(FfmpegFrameToPictureProxy, DestroyingTheProxyFromItsCallbackIsSafe) {
  std::atomic<FfmpegFrameToPictureProxy*> proxy{new FfmpegFrameToPictureProxy};
  std::atomic<bool> armed{false};
  std::atomic<bool> done{false};
  proxy.load()->Subscribe(Tz::CFunctor<void(Oru::Picture const&)>::FromCallable([&](Oru::Picture const&) {
    while (!armed.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    delete proxy.exchange(nullptr); // on the proxy's own thread, frames still queued
    done = true;
  }));
  proxy.load()->PutFrame(MakeFrame('P', 1));
  proxy.load()->PutFrame(MakeFrame('T', 2));
  proxy.load()->PutFrame(MakeFrame('P', 3));
  armed = true;
  ASSERT_TRUE(VideoTest::WaitFor([&] { return done.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(FfmpegFrameToPictureProxy, TransferCodesOutsideFfmpegsListBecomeUnspecified) {
  struct Case {
    int raw; // as FFmpeg's MPEG-2 decoder may store it
    Oru::PictureInfo_t::TransChars_e expected;
  };
  for (Case const& c : std::vector<Case>{{1, Oru::PictureInfo_t::TRANS_CHARS_BT709},
                                         {18, Oru::PictureInfo_t::TRANS_CHARS_ARIB_STD_B67},
                                         {42, Oru::PictureInfo_t::TRANS_CHARS_UNSPECIFIED},
                                         {255, Oru::PictureInfo_t::TRANS_CHARS_UNSPECIFIED},
                                         {-1, Oru::PictureInfo_t::TRANS_CHARS_UNSPECIFIED}}) {
    VideoTest::PictureCollector collector;
    FfmpegFrameToPictureProxy proxy;
    proxy.Subscribe(collector.Functor());
    AVFrame* frame = MakeFrame('P', 1);
    std::memcpy(&frame->color_trc, &c.raw, sizeof(c.raw));
    proxy.PutFrame(frame);
    ASSERT_TRUE(proxy.Drain());
    ASSERT_EQ(collector.Count(), 1u);
    EXPECT_EQ(collector.Pictures()[0].GetInfo()->transChars, c.expected) << c.raw;
  }
}

} // namespace
