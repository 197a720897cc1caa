// The URL container against live sources: the project's ffmpeg serving a
// transport stream in real time over UDP and over HTTP on loopback, killed
// and started again to show the reconnection.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "StreamFixtures.h"
#include "StreamTestSupport.h"
#include "Tz/MyPrintf.h"
#include "stream/FfmpegUrlContainer.h"

namespace {

using namespace std::chrono_literals;
using Clock_t = std::chrono::steady_clock;
using StreamTest::FfmpegProcess;
using StreamTest::Recorder;

struct LiveHarness {
  Recorder recorder;
  Oru::MediaContainer::ProgramMapFunctor_t const onMap = Tz::MakeMemberFunctor<&Recorder::OnMap>(&recorder);
  Oru::UrlContainer::AuFunctor_t const onAu = Tz::MakeMemberFunctor<&Recorder::OnAu>(&recorder);
  std::unique_ptr<FfmpegUrlContainer> container = std::make_unique<FfmpegUrlContainer>();

  LiveHarness() {
    container->SubscribeProgramMap(onMap);
    container->SubscribeAu(onAu);
  }
  size_t NonEmptyMaps() {
    std::lock_guard<std::mutex> guard(recorder.lock);
    return static_cast<size_t>(
        std::count_if(recorder.maps.begin(), recorder.maps.end(), [](auto const& map) { return !map.empty(); }));
  }
  // Waits until `maps` non-empty maps arrived and then `units` more units.
  bool WaitForMapAndUnits(size_t maps, size_t units, std::chrono::milliseconds limit) {
    Clock_t::time_point const end = Clock_t::now() + limit;
    while (NonEmptyMaps() < maps) {
      if (Clock_t::now() > end) {
        return false;
      }
      std::this_thread::sleep_for(5ms);
    }
    size_t const base = recorder.UnitCount();
    return recorder.WaitFor([&] { return recorder.units.size() >= base + units; },
                            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock_t::now()));
  }
};

std::string const LIVE_MAP = "[1:0/12 1:1/4 1:2/2 1:3/6]";

struct LiveCase_t {
  char const* name;
  bool udp;
};

class UrlContainerLiveTest : public ::testing::TestWithParam<LiveCase_t> {};

// The source goes away and comes back: the container notices, reconnects by
// itself, publishes the map again and delivers access units again.
TEST_P(UrlContainerLiveTest, ReceivesAndReconnects) {
  std::string const fixture = StreamTest::TsH264Fixture();
  int const port = StreamTest::FreePort(GetParam().udp);
  auto const arguments =
      GetParam().udp ? StreamTest::UdpSenderArguments(fixture, port) : StreamTest::HttpServerArguments(fixture, port);
  std::string const url = GetParam().udp ? "udp://127.0.0.1:" + std::to_string(port)
                                         : "http://127.0.0.1:" + std::to_string(port) + "/live.ts";
  Tz::CLogCapture log;
  LiveHarness harness;
  auto source = std::make_unique<FfmpegProcess>(arguments);
  if (!GetParam().udp) {
    std::this_thread::sleep_for(300ms); // the server listens
  }
  harness.container->Start();
  harness.container->SetUrl(url);
  ASSERT_TRUE(harness.WaitForMapAndUnits(1, 50, 15s));
  EXPECT_EQ(StreamTest::Describe(harness.recorder.LastMap()), LIVE_MAP);
  EXPECT_EQ(harness.container->GetStatus(), FfmpegUrlContainer::STATUS_RECEIVING);

  source.reset();
  // A UDP source that falls silent counts as a failed read after the I/O time-out.
  std::this_thread::sleep_for(GetParam().udp ? 6s : 1s);
  source = std::make_unique<FfmpegProcess>(arguments);
  ASSERT_TRUE(harness.WaitForMapAndUnits(2, 50, 15s)) << harness.NonEmptyMaps() << " maps";
  EXPECT_EQ(StreamTest::Describe(harness.recorder.LastMap()), LIVE_MAP);
  harness.container->Stop();
}

INSTANTIATE_TEST_SUITE_P(Sources, UrlContainerLiveTest,
                         ::testing::Values(LiveCase_t{"Udp", true}, LiveCase_t{"Http", false}),
                         [](auto const& testInfo) { return std::string(testInfo.param.name); });

// The reconnection time over 20 trials: from the start of a new HTTP server
// (a new process each time, as -listen 1 serves one client) to the first
// access unit. Not run by default:
//   test_stream --gtest_also_run_disabled_tests --gtest_filter='*ReconnectionTime*'
class UrlContainerReconnectionTest : public ::testing::TestWithParam<std::string (*)()> {};

TEST_P(UrlContainerReconnectionTest, DISABLED_ReconnectionTime) {
  std::string const fixture = GetParam()();
  int const port = StreamTest::FreePort(false);
  std::string const url = "http://127.0.0.1:" + std::to_string(port) + "/live.ts";
  Tz::CLogCapture log;
  LiveHarness harness;
  std::vector<double> reconnect;
  std::vector<double> analysis;
  auto source = std::make_unique<FfmpegProcess>(StreamTest::HttpServerArguments(fixture, port));
  std::this_thread::sleep_for(300ms);
  harness.container->Start();
  harness.container->SetUrl(url);
  ASSERT_TRUE(harness.WaitForMapAndUnits(1, 10, 15s));
  for (int trial = 0; trial < 20; ++trial) {
    source.reset();
    std::this_thread::sleep_for(500ms);
    size_t const maps = harness.NonEmptyMaps();
    Clock_t::time_point const back = Clock_t::now();
    source = std::make_unique<FfmpegProcess>(StreamTest::HttpServerArguments(fixture, port));
    // Analysis: from the status "analysing" to the map.
    Clock_t::time_point analysing = back;
    while (harness.container->GetStatus() != FfmpegUrlContainer::STATUS_ANALYSING && Clock_t::now() - back < 20s) {
      std::this_thread::sleep_for(1ms);
    }
    analysing = Clock_t::now();
    while (harness.container->GetStatus() != FfmpegUrlContainer::STATUS_RECEIVING && Clock_t::now() - back < 20s) {
      std::this_thread::sleep_for(1ms);
    }
    Clock_t::time_point const analysed = Clock_t::now();
    ASSERT_TRUE(harness.WaitForMapAndUnits(maps + 1, 1, 20s));
    Clock_t::time_point const first = Clock_t::now();
    reconnect.push_back(std::chrono::duration<double>(first - back).count());
    analysis.push_back(std::chrono::duration<double>(analysed - analysing).count());
  }
  harness.container->Stop();
  auto const percentile = [](std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
  };
  std::printf("reconnection to first access unit: p50 %.3f s, p95 %.3f s, max %.3f s\n", percentile(reconnect, 0.5),
              percentile(reconnect, 0.95), *std::max_element(reconnect.begin(), reconnect.end()));
  std::printf("stream analysis: p50 %.3f s, p95 %.3f s\n", percentile(analysis, 0.5), percentile(analysis, 0.95));
  EXPECT_LT(percentile(reconnect, 0.95), 7.0);
}

INSTANTIATE_TEST_SUITE_P(Sources, UrlContainerReconnectionTest,
                         ::testing::Values(&StreamTest::TsH264Fixture, &StreamTest::TsBroadcastFixture));

} // namespace
