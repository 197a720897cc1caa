// The HLS container: access units and fragments from a real origin, decoded
// by the plug-in's own decoders against ffmpeg's decoding of the same HLS.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Oru/Fragment.h"
#include "Tz/MyPrintf.h"
#include "common/FfmpegLogRouting.h"
#include "stream/FfmpegHlsContainer.h"
#include "stream/HlsFixtures.h"
#include "video/FfmpegAvcDecoder.h"
#include "video/VideoTestSupport.h"

using namespace std::chrono_literals;
using HlsTest::Content;

namespace {

struct Delivery_t {
  char kind; // 'f' fragment, 'a' access unit
  unsigned program;
  unsigned pid;
  std::vector<uint8_t> bytes;
  Oru::Pcr pts;
  Oru::Pcr dts;
};

struct Recorder {
  std::mutex lock;
  std::vector<Delivery_t> deliveries;
  std::vector<Oru::Program> programs;

  void OnAu(unsigned program, unsigned pid, Oru::AccessUnit const& unit) {
    std::lock_guard<std::mutex> guard(lock);
    Tz::CSlice<unsigned char> const& data = unit.GetData();
    deliveries.push_back({'a', program, pid, std::vector<uint8_t>(data.GetData(), data.GetData() + data.GetSize()),
                          unit.GetPts(), unit.GetDts()});
  }
  void OnFragment(Oru::Fragment const& fragment) {
    std::lock_guard<std::mutex> guard(lock);
    Tz::CSlice<unsigned char> const& data = fragment.GetData();
    deliveries.push_back({'f', 0, 49, std::vector<uint8_t>(data.GetData(), data.GetData() + data.GetSize()),
                          fragment.GetPts(), Oru::Pcr()});
  }
  std::vector<std::vector<uint8_t>> Payloads(char kind, unsigned pid) {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::vector<uint8_t>> payloads;
    for (Delivery_t const& d : deliveries) {
      if (d.kind == kind && d.pid == pid) {
        payloads.push_back(d.bytes);
      }
    }
    return payloads;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock);
    deliveries.clear();
  }
};

bool WaitFor(std::function<bool()> const& done, std::chrono::milliseconds limit) {
  auto const deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

Oru::HlsInputConfig_t Direct(std::string const& url) {
  Oru::HlsInputConfig_t config;
  config.mode = 1;
  config.url = url;
  config.profile = url;
  config.timeout = 5000;
  return config;
}

class FfmpegHlsContainerTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!Content().ready) {
      GTEST_SKIP() << "nginx or ffmpeg could not make the HLS origin";
    }
    av_log_set_level(AV_LOG_ERROR);
    RouteFfmpegLog();
    m_container = std::make_unique<FfmpegHlsContainer>();
  }
  static std::string Url(std::string const& path) { return Content().origin->Url(path); }

  Oru::HlsContainer::AuFunctor_t AuFunctor() {
    return Oru::HlsContainer::AuFunctor_t::FromCallable(
        [this](unsigned program, unsigned pid, Oru::AccessUnit const& unit) { m_recorder.OnAu(program, pid, unit); });
  }
  Oru::MediaContainer::FragmentFunctor_t FragmentFunctor() {
    return Oru::MediaContainer::FragmentFunctor_t::FromCallable(
        [this](Oru::Fragment const& fragment) { m_recorder.OnFragment(fragment); });
  }

  // The pictures the plug-in's AVC decoder makes of the PID 49 units.
  static std::vector<std::string> DecodeWithPlugin(std::vector<std::vector<uint8_t>> const& units, int threads) {
    FfmpegAvcDecoder decoder;
    Oru::VideoDecoder::Config_t config;
    config.threadCount = threads;
    decoder.Configure(config);
    VideoTest::PictureCollector pictures;
    decoder.Subscribe(pictures.Functor());
    Oru::VideoCodecInfo_t info;
    info.codec = Oru::VideoCodecInfo_t::CODEC_AVC;
    int64_t pts = 0;
    for (std::vector<uint8_t> const& unit : units) {
      decoder.PutAu(VideoTest::MakeUnit(unit, Oru::Pcr(pts, 0), info));
      pts += 3600;
    }
    decoder.Drain();
    std::vector<std::string> hashes;
    for (Oru::Picture const& picture : pictures.Pictures()) {
      hashes.push_back(VideoTest::VisibleMd5(picture));
    }
    return hashes;
  }

  Tz::CLogCapture m_log;
  Recorder m_recorder;
  std::unique_ptr<FfmpegHlsContainer> m_container;
};

TEST_F(FfmpegHlsContainerTest, FragmentsThenAccessUnitsOverTheSameBytesWithoutAPrefix) {
  m_container->SubscribeAu(AuFunctor());
  m_container->SubscribeFragment(0, 49, FragmentFunctor());
  m_container->Configure(Direct(Url("/a/a.m3u8")));
  m_container->Start();
  ASSERT_TRUE(WaitFor([&] { return m_container->GetStatus().status == 7; }, 15s));
  m_container->Stop();

  std::lock_guard<std::mutex> guard(m_recorder.lock);
  std::vector<Delivery_t> const& d = m_recorder.deliveries;
  size_t fragments = 0;
  std::set<unsigned> pids;
  for (size_t i = 0; i < d.size(); ++i) {
    EXPECT_EQ(d[i].program, 0U);
    pids.insert(d[i].pid);
    if (d[i].kind == 'f') {
      ++fragments;
      ASSERT_LT(i + 1, d.size());
      EXPECT_EQ(d[i + 1].kind, 'a');
      EXPECT_EQ(d[i + 1].pid, 49U);
      EXPECT_EQ(d[i + 1].bytes, d[i].bytes);
      EXPECT_EQ(d[i + 1].pts, d[i].pts);
      EXPECT_TRUE(d[i + 1].dts.IsValid());
    } else if (d[i].pid != 49) {
      EXPECT_FALSE(d[i].dts.IsValid()) << "units of unsubscribed streams carry no decoding time";
    }
  }
  EXPECT_EQ(pids, (std::set<unsigned>{49, 51, 52}));
  EXPECT_EQ(fragments, 100U); // 4 s at 25 pictures per second
}

TEST_F(FfmpegHlsContainerTest, BFramesDecodeWithFourThreadsLikeFfmpeg) {
  m_container->SubscribeAu(AuFunctor());
  m_container->Configure(Direct(Url("/a/a.m3u8")));
  m_container->Start();
  ASSERT_TRUE(WaitFor([&] { return m_container->GetStatus().status == 7; }, 15s));
  m_container->Stop();
  std::vector<std::vector<uint8_t>> const units = m_recorder.Payloads('a', 49);
  EXPECT_EQ(units, HlsTest::ReadVideoPackets(Url("/a/a.m3u8"))); // no prefix added
  std::vector<std::string> const expected = VideoTest::FfmpegFrameHashes(Url("/a/a.m3u8"));
  ASSERT_EQ(expected.size(), 100U);
  EXPECT_EQ(DecodeWithPlugin(units, 4), expected);
}

TEST_F(FfmpegHlsContainerTest, TheEncryptedVariantDecodesBitExactOnlyWithTheRightKey) {
  std::vector<std::string> const twin = VideoTest::FfmpegFrameHashes(Url("/d/d.m3u8"));
  ASSERT_EQ(twin.size(), 100U);
  m_container->SubscribeAu(AuFunctor());
  Oru::HlsInputConfig_t config = Direct(Url("/c/c.m3u8"));
  config.keyType = 1;
  config.key = HlsTest::KEY_HEX;
  m_container->Configure(config);
  m_container->Start();
  ASSERT_TRUE(WaitFor([&] { return m_container->GetStatus().status == 7; }, 15s));
  m_container->Stop();
  EXPECT_EQ(DecodeWithPlugin(m_recorder.Payloads('a', 49), 2), twin);

  m_recorder.Clear();
  config.key = HlsTest::WRONG_KEY_HEX;
  m_container->Configure(config);
  m_container->Start();
  std::this_thread::sleep_for(1500ms);
  m_container->Stop();
  EXPECT_TRUE(DecodeWithPlugin(m_recorder.Payloads('a', 49), 2).empty());
  for (std::string const& line : m_log.Lines()) {
    EXPECT_EQ(line.find(HlsTest::KEY_HEX), std::string::npos) << line;
    EXPECT_EQ(line.find(HlsTest::KEY_TEXT), std::string::npos) << line;
  }
}

TEST_F(FfmpegHlsContainerTest, AProfileChangeRemakesTheFilters) {
  m_container->SubscribeAu(AuFunctor());
  Oru::HlsInputConfig_t config;
  config.mode = 0;
  config.url = Url("/master.m3u8");
  config.profile = Url("/a/a.m3u8");
  m_container->Configure(config);
  m_container->Start();
  ASSERT_TRUE(WaitFor([&] { return m_recorder.Payloads('a', 49).size() >= 20; }, 10s));
  config.profile = Url("/b/b.m3u8");
  m_container->Configure(config);
  m_recorder.Clear();
  std::vector<std::vector<uint8_t>> const b = HlsTest::ReadVideoPackets(Url("/b/b.m3u8"));
  ASSERT_TRUE(WaitFor([&] { return m_recorder.Payloads('a', 49).size() >= b.size(); }, 10s));
  m_container->Stop();
  // The units of the new profile are b's, from its first picture on.
  std::vector<std::vector<uint8_t>> units = m_recorder.Payloads('a', 49);
  auto const start = std::find(units.begin(), units.end(), b.front());
  ASSERT_NE(start, units.end());
  units.erase(units.begin(), start);
  units.resize(std::min(units.size(), b.size()));
  EXPECT_EQ(units, std::vector<std::vector<uint8_t>>(b.begin(), b.begin() + static_cast<long>(units.size())));
  // From b's first picture on, nothing of a's second audio stream.
  std::lock_guard<std::mutex> guard(m_recorder.lock);
  std::vector<Delivery_t> const& d = m_recorder.deliveries;
  auto const first =
      std::find_if(d.begin(), d.end(), [&](Delivery_t const& x) { return x.pid == 49 && x.bytes == b.front(); });
  ASSERT_NE(first, d.end());
  EXPECT_EQ(std::count_if(first, d.end(), [](Delivery_t const& x) { return x.pid == 52; }), 0)
      << "b has one audio stream";
}

TEST_F(FfmpegHlsContainerTest, RawModeKeepsTheNamedPids) {
  m_container->SubscribeAu(AuFunctor());
  m_container->SubscribeFragment(0, 49, FragmentFunctor());
  Oru::HlsInputConfig_t config = Direct(Url("/a/a.m3u8"));
  config.raw = true;
  m_container->Configure(config);
  m_container->Start();
  ASSERT_TRUE(WaitFor([&] { return m_container->GetStatus().status == 7; }, 15s));
  m_container->Stop();
  EXPECT_EQ(m_recorder.Payloads('f', 49).size(), 100U);
  EXPECT_GT(m_recorder.Payloads('a', 51).size(), 0U);
  EXPECT_GT(m_recorder.Payloads('a', 52).size(), 0U);
}

TEST_F(FfmpegHlsContainerTest, TheClockFollowsStreamTime) {
  std::shared_ptr<Oru::RealTimeStc> const clock = m_container->GetStc(0, 1); // stream index 1: the first audio
  m_container->Configure(Direct(Url("/a/a.m3u8")));
  m_container->Start();
  ASSERT_TRUE(WaitFor([&] { return clock->GetCurrentTime().IsValid(); }, 10s));
  // The stream starts near 1.4 s and lasts 4 s; the clock runs 1 s behind.
  double const seconds = static_cast<double>(clock->GetCurrentTime().GetValue()) / Oru::Pcr::CLOCK_FREQUENCY;
  EXPECT_GT(seconds, -1.0);
  EXPECT_LT(seconds, 8.0);
  m_container.reset(); // the clock outlives its container
  EXPECT_TRUE(clock->GetCurrentTime().IsValid());
}

TEST_F(FfmpegHlsContainerTest, ACallbackMayDestroyTheContainer) {
  std::atomic<int> calls{0};
  std::atomic<bool> destroyed{false};
  std::unique_ptr<FfmpegHlsContainer> container = std::move(m_container);
  container->SubscribeAu(Oru::HlsContainer::AuFunctor_t::FromCallable([&](unsigned, unsigned, Oru::AccessUnit const&) {
    if (++calls == 10) {
      container.reset(); // on the receiver's thread, inside the delivery
      destroyed = true;
    }
  }));
  container->SubscribeFragment(0, 49, FragmentFunctor());
  container->Configure(Direct(Url("/a/a.m3u8")));
  container->Start();
  ASSERT_TRUE(WaitFor([&] { return destroyed.load(); }, 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls.load(), 10);
}

TEST_F(FfmpegHlsContainerTest, ProgramMapReachesLateSubscribersToo) {
  std::mutex lock;
  std::vector<Oru::MediaContainer::ProgramMap_t> maps;
  auto const functor =
      Oru::MediaContainer::ProgramMapFunctor_t::FromCallable([&](Oru::MediaContainer::ProgramMap_t const& map) {
        std::lock_guard<std::mutex> guard(lock);
        maps.push_back(map);
      });
  m_container->SubscribeProgramMap(functor);
  m_container->Configure(Direct(Url("/b/b.m3u8")));
  m_container->Start();
  auto const last = [&] {
    std::lock_guard<std::mutex> guard(lock);
    return maps.empty() ? Oru::MediaContainer::ProgramMap_t() : maps.back();
  };
  ASSERT_TRUE(WaitFor([&] { return !last().empty(); }, 10s));
  EXPECT_EQ(last().at(48).streams.size(), 2U);
  m_container->Stop();
  m_container->UnsubscribeProgramMap(functor);
}

} // namespace
