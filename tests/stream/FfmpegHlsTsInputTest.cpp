// The HLS transport-stream input: reads cut into packets, pacing at the
// measured or configured rate, and the whole path from a real origin.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Tz/MyPrintf.h"
#include "common/FfmpegLogRouting.h"
#include "stream/FfmpegHlsTsInput.h"
#include "stream/HlsFixtures.h"
#include "support/Fixture.h"

using namespace std::chrono_literals;
using HlsTest::Content;

namespace {

// Arrival times of the packets the input sends.
struct Arrivals {
  std::mutex lock;
  std::vector<int64_t> times; // microseconds, steady clock
  uint64_t queuedAtFirst = 0;
  FfmpegHlsTsInput* input = nullptr;

  void OnPacket(Oru::TsPacket const& packet) {
    int64_t const now =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    std::lock_guard<std::mutex> guard(lock);
    if (times.empty() && input != nullptr) {
      queuedAtFirst = input->GetQueuedPacketTotal();
    }
    EXPECT_TRUE(packet.IsValid());
    times.push_back(now);
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(lock);
    return times.size();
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

// A constant-bitrate transport stream (its PCRs say 2 Mb/s).
constexpr uint32_t CBR_RATE = 2000000;
std::vector<uint8_t> CbrStream() {
  std::string const path = OruTest::Fixture(
      "hls_ts_cbr_2m.ts", {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=12", "-c:v", "libx264",
                           "-preset", "ultrafast", "-b:v", "300k", "-muxrate", "2000000", "-f", "mpegts"});
  return OruTest::ReadFile(path);
}

class FfmpegHlsTsInputTest : public ::testing::Test {
protected:
  void SetUp() override {
    av_log_set_level(AV_LOG_ERROR);
    RouteFfmpegLog();
    m_input = std::make_unique<FfmpegHlsTsInput>();
    {
      std::lock_guard<std::mutex> guard(m_arrivals.lock);
      m_arrivals.times.clear();
      m_arrivals.queuedAtFirst = 0;
    }
    m_arrivals.input = m_input.get();
    m_input->Subscribe(
        Oru::TsInput::PacketFunctor_t::FromCallable([this](Oru::TsPacket const& p) { m_arrivals.OnPacket(p); }));
  }
  void TearDown() override {
    StopFeeding();
    m_input.reset();
  }

  // Feeds `stream` in reads of 7 packets, from the start again at its end,
  // until StopFeeding().
  void Feed(std::vector<uint8_t> const& stream) {
    m_feeding = true;
    m_feeder = std::thread([this, stream] {
      size_t position = 0;
      size_t const whole = stream.size() / 1316 * 1316;
      while (m_feeding.load()) {
        m_input->PutRead(stream.data() + position, 1316);
        position = (position + 1316) % whole;
      }
    });
  }
  void StopFeeding() {
    m_feeding = false;
    if (m_feeder.joinable()) {
      m_input->Stop(); // releases a read held by flow control
      m_feeder.join();
    }
  }

  Tz::CLogCapture m_log;
  Arrivals m_arrivals;
  std::unique_ptr<FfmpegHlsTsInput> m_input;
  std::atomic<bool> m_feeding{false};
  std::thread m_feeder;
};

TEST_F(FfmpegHlsTsInputTest, ReadsOfWholePacketsAreQueuedAndOthersRefused) {
  std::vector<uint8_t> const stream = CbrStream();
  ASSERT_GT(stream.size(), 1317U);
  m_input->Start();
  EXPECT_TRUE(m_input->PutRead(stream.data(), 1316));
  EXPECT_EQ(m_input->GetQueuedPacketTotal(), 7U);
  EXPECT_FALSE(m_input->PutRead(stream.data(), 1317));
  EXPECT_EQ(m_input->GetQueuedPacketTotal(), 7U);
  EXPECT_EQ(m_log.Count("Invalid Packet length 1317"), 1U);
  // A read that starts off the sync byte (a damaged join) loses only the
  // broken packet.
  EXPECT_TRUE(m_input->PutRead(stream.data() + 94, 1316));
  std::this_thread::sleep_for(50ms);
  EXPECT_GE(m_input->GetQueuedPacketTotal(), 13U);
  EXPECT_EQ(m_arrivals.Count(), 0U); // nothing is sent before the first measurement
}

TEST_F(FfmpegHlsTsInputTest, OutputIsPacedAtTheMeasuredOrTheConfiguredRate) {
  struct Case_t {
    char const* name;
    bool control;
    uint32_t expected;
  };
  Case_t const cases[] = {{"measured input bitrate", true, CBR_RATE}, {"configured output rate", false, 3000000}};
  std::vector<uint8_t> const stream = CbrStream();
  ASSERT_GT(stream.size(), 1000000U);
  for (Case_t const& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    m_input->SetControlOutputRate(c.control);
    m_input->SetHlsOutputRate(3000000);
    m_input->Start();
    Feed(stream);
    ASSERT_TRUE(WaitFor([&] { return m_arrivals.Count() > 0; }, 5s));
    std::this_thread::sleep_for(3s); // a short form; the rate holds over longer runs too
    StopFeeding();
    std::vector<int64_t> times;
    {
      std::lock_guard<std::mutex> guard(m_arrivals.lock);
      times = m_arrivals.times;
      EXPECT_GE(m_arrivals.queuedAtFirst, FfmpegHlsTsInput::TS_BITRATE_CALCULATOR_PACKET_NUM);
    }
    ASSERT_GT(times.size(), 1000U);
    if (c.control) {
      EXPECT_NEAR(static_cast<double>(m_input->GetInputBitrate()), CBR_RATE, CBR_RATE * 0.001);
    }
    // Skip the first packets: the schedule starts a little after the first.
    size_t const first = 100;
    double const seconds = static_cast<double>(times.back() - times[first]) / 1e6;
    double const rate = static_cast<double>(times.size() - 1 - first) * 188 * 8 / seconds;
    EXPECT_NEAR(rate, c.expected, c.expected * 0.01);
    // Jitter: how late each packet is against the ideal schedule.
    double const spacing = 188.0 * 8 * 1e6 / c.expected;
    std::vector<double> lateness;
    double earliest = 0;
    for (size_t i = first; i < times.size(); ++i) {
      earliest =
          std::min(earliest, static_cast<double>(times[i] - times[first]) - spacing * static_cast<double>(i - first));
    }
    for (size_t i = first; i < times.size(); ++i) {
      lateness.push_back(static_cast<double>(times[i] - times[first]) - spacing * static_cast<double>(i - first) -
                         earliest);
    }
    std::sort(lateness.begin(), lateness.end());
    double const p99 = lateness[lateness.size() * 99 / 100];
    std::printf("[ figures  ] %s: %.0f b/s over %.1f s, send-time jitter p99 %.0f us\n", c.name, rate, seconds, p99);
    RecordProperty(c.control ? "jitter_p99_us_measured" : "jitter_p99_us_configured", static_cast<int>(p99));
    TearDown();
  }
}

TEST_F(FfmpegHlsTsInputTest, PlaysAVariantFromTheOriginAndStopEmptiesTheQueue) {
  if (!Content().ready) {
    GTEST_SKIP() << "nginx or ffmpeg could not make the HLS origin";
  }
  Oru::HlsInputConfig_t config;
  config.mode = 0;
  config.url = Content().origin->Url("/master.m3u8");
  config.profile = Content().origin->Url("/b/b.m3u8");
  config.timeout = 5000;
  m_input->Configure(config);
  m_input->Start();
  ASSERT_TRUE(WaitFor([&] { return m_arrivals.Count() > 500; }, 15s))
      << m_input->GetQueuedPacketTotal() << " queued, status " << m_input->GetStatus(false).status << ", bitrate "
      << m_input->GetInputBitrate();
  EXPECT_EQ(m_input->GetStatus(false).status, 6U);
  EXPECT_GE(m_arrivals.queuedAtFirst, FfmpegHlsTsInput::TS_BITRATE_CALCULATOR_PACKET_NUM);
  EXPECT_EQ(m_input->GetProfileList().size(), 3U);

  m_input->Stop();
  size_t const stopped = m_arrivals.Count();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(m_arrivals.Count(), stopped);
  EXPECT_EQ(m_input->GetStatus(false).status, 0U);

  m_input->Start();
  EXPECT_TRUE(WaitFor([&] { return m_arrivals.Count() > stopped + 500; }, 15s));
}

TEST_F(FfmpegHlsTsInputTest, TheHostHeaderGoesOnlyToTheConfiguredHost) {
  if (!Content().ready) {
    GTEST_SKIP() << "nginx or ffmpeg could not make the HLS origin";
  }
  HlsTest::HlsOrigin const& origin = *Content().origin;
  std::string const elsewhere = "http://localhost:" + std::to_string(origin.GetPort());
  HlsTest::WriteText(origin.GetRoot() + "/master-elsewhere.m3u8",
                     "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=900000\n" + elsewhere + "/b/b.m3u8\n");
  Oru::HlsInputConfig_t config;
  config.mode = 0;
  config.url = origin.Url("/master-elsewhere.m3u8");
  config.profile = elsewhere + "/b/b.m3u8";
  config.host = "cdn.example";
  config.timeout = 5000;
  m_input->Configure(config);
  m_input->Start();
  auto const logged = [&](std::string const& line) {
    std::vector<std::string> const lines = origin.AccessLog();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(WaitFor([&] { return logged("/b/b_000.ts localhost:" + std::to_string(origin.GetPort())); }, 10s));
  EXPECT_TRUE(logged("/master-elsewhere.m3u8 cdn.example"));
  EXPECT_TRUE(logged("/b/b.m3u8 localhost:" + std::to_string(origin.GetPort())));
  EXPECT_FALSE(logged("/b/b.m3u8 cdn.example"));
  EXPECT_FALSE(logged("/b/b_000.ts cdn.example"));
}

TEST_F(FfmpegHlsTsInputTest, DestructionWhileAReadBlocksReturnsPromptly) {
  if (!Content().ready) {
    GTEST_SKIP() << "nginx or ffmpeg could not make the HLS origin";
  }
  std::string const root = Content().origin->GetRoot();
  HlsTest::WriteText(root + "/slow/ts.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
                                             "#EXTINF:1.0,\nseg-ts.ts\n#EXT-X-ENDLIST\n");
  HlsTest::RunFfmpeg({"-i", root + "/b/b_000.ts", "-c", "copy", "-f", "mpegts", root + "/slow/seg-ts.ts"});
  Oru::HlsInputConfig_t config;
  config.mode = 1;
  config.url = Content().origin->Url("/slow/ts.m3u8");
  config.profile = config.url;
  m_input->Configure(config);
  m_input->Start();
  std::this_thread::sleep_for(700ms);
  auto const start = std::chrono::steady_clock::now();
  m_input.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

} // namespace
