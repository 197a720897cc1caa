// The URL container on files and on small misbehaving servers of the test:
// program maps, access units against the packet conversion, fragments,
// replay, read errors, reconnection pacing, credentials in log lines,
// prompt stops and the lifecycle of callbacks, events and clocks.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Oru/AacFragment.h"
#include "Oru/Plugin.h"
#include "Oru/UrlContainer.h"
#include "StreamFixtures.h"
#include "StreamTestSupport.h"
#include "Tz/MyPrintf.h"
#include "common/FfmpegConvert.h"
#include "common/FfmpegLogRouting.h"
#include "common/FfmpegPtr.h"
#include "plugin/InitializePlugin.h"
#include "stream/FfmpegUrlContainer.h"

namespace {

using namespace std::chrono_literals;
using StreamTest::Recorder;
using Clock_t = std::chrono::steady_clock;

using MapFunctor_t = Oru::MediaContainer::ProgramMapFunctor_t;
using AuFunctor_t = Oru::UrlContainer::AuFunctor_t;
using FragmentFunctor_t = Oru::MediaContainer::FragmentFunctor_t;

std::string const EOF_LINE = "ReadAvPackets()485: av_read_frame failed return AVERROR_EOF";

bool WaitForLine(Tz::CLogCapture const& log, std::string const& line, std::chrono::milliseconds limit) {
  Clock_t::time_point const end = Clock_t::now() + limit;
  while (log.Count(line) == 0) {
    if (Clock_t::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

template <typename F> bool WaitUntil(F const& done, std::chrono::milliseconds limit) {
  Clock_t::time_point const end = Clock_t::now() + limit;
  while (!done()) {
    if (Clock_t::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A container with a recorder subscribed to its maps (and access units).
struct Harness {
  Recorder recorder;
  MapFunctor_t const onMap = Tz::MakeMemberFunctor<&Recorder::OnMap>(&recorder);
  AuFunctor_t const onAu = Tz::MakeMemberFunctor<&Recorder::OnAu>(&recorder);
  std::unique_ptr<FfmpegUrlContainer> container = std::make_unique<FfmpegUrlContainer>();

  explicit Harness(bool units = true) {
    container->SubscribeProgramMap(onMap);
    if (units) {
      container->SubscribeAu(onAu);
    }
  }
  void Open(std::string const& url) {
    container->Start();
    container->SetUrl(url);
  }
  // Waits for the first map that lists streams.
  StreamTest::ProgramMap_t WaitForMap(std::chrono::milliseconds limit = 10s) {
    recorder.WaitFor(
        [&] {
          return std::any_of(recorder.maps.begin(), recorder.maps.end(), [](auto const& map) { return !map.empty(); });
        },
        limit);
    std::lock_guard<std::mutex> guard(recorder.lock);
    for (auto const& map : recorder.maps) {
      if (!map.empty()) {
        return map;
      }
    }
    return {};
  }
};

// ---- Program maps ----

struct MapCase_t {
  char const* name;
  std::string (*fixture)();
  char const* map;    // program:pid/type of every stream listed
  int unlistedStream; // a stream outside the table that still gives access units, or -1
};

class UrlContainerMapTest : public ::testing::TestWithParam<MapCase_t> {};

TEST_P(UrlContainerMapTest, ListsStreamsOfKnownCodecs) {
  std::string const path = GetParam().fixture();
  ASSERT_FALSE(path.empty());
  Harness harness;
  harness.Open(path);
  StreamTest::ProgramMap_t const map = harness.WaitForMap();
  EXPECT_EQ(StreamTest::Describe(map), GetParam().map);
  for (auto const& entry : map) {
    EXPECT_EQ(entry.second.kind, 2u);
    EXPECT_EQ(entry.second.number, 0u);
  }
  if (GetParam().unlistedStream >= 0) {
    unsigned const unlisted = static_cast<unsigned>(GetParam().unlistedStream);
    EXPECT_TRUE(harness.recorder.WaitFor(
        [&] {
          return std::any_of(harness.recorder.units.begin(), harness.recorder.units.end(),
                             [&](Recorder::Unit_t const& unit) { return unit.stream == unlisted; });
        },
        10s));
  }
}

INSTANTIATE_TEST_SUITE_P(Files, UrlContainerMapTest,
                         ::testing::Values(MapCase_t{"H264AdtsMp2Ac3", &StreamTest::TsH264Fixture,
                                                     "[1:0/12 1:1/4 1:2/2 1:3/6]", -1},
                                           MapCase_t{"HevcLatm", &StreamTest::TsHevcFixture, "[1:0/13 1:1/5]", -1},
                                           MapCase_t{"Mpeg2AacPcm", &StreamTest::MkvMpeg2Fixture, "[0:0/14 0:1/3]", 2},
                                           MapCase_t{"Mp4H264Aac", &StreamTest::Mp4H264Fixture, "[0:0/12 0:1/3]", -1}),
                         [](auto const& testInfo) { return std::string(testInfo.param.name); });

// ---- Access units and fragments ----

// What the packet conversion gives for every packet of the file, through the
// filter a decoder needs (length-prefixed H.264 becomes start-code delimited).
std::vector<Recorder::Unit_t> ReferenceUnits(std::string const& path) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) {
    return {};
  }
  Ffmpeg::InputFormatContextPtr context(raw);
  avformat_find_stream_info(context.get(), nullptr);
  std::vector<Ffmpeg::BsfContextPtr> filters;
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    AVStream* stream = context->streams[i];
    AVBSFContext* filter = nullptr;
    if (stream->codecpar->codec_id == AV_CODEC_ID_H264) {
      av_bsf_alloc(av_bsf_get_by_name("h264_mp4toannexb"), &filter);
    } else {
      av_bsf_get_null_filter(&filter);
    }
    avcodec_parameters_copy(filter->par_in, stream->codecpar);
    filter->time_base_in = stream->time_base;
    av_bsf_init(filter);
    filters.emplace_back(filter);
  }
  std::vector<Recorder::Unit_t> units;
  Ffmpeg::PacketPtr packet(av_packet_alloc());
  Ffmpeg::PacketPtr out(av_packet_alloc());
  while (av_read_frame(context.get(), packet.get()) >= 0) {
    int const index = packet->stream_index;
    AVProgram* program = av_find_program_from_stream(context.get(), nullptr, index);
    av_bsf_send_packet(filters[index].get(), packet.get());
    while (av_bsf_receive_packet(filters[index].get(), out.get()) == 0) {
      out->stream_index = index;
      units.push_back(Recorder::Unit_t{program != nullptr ? static_cast<unsigned>(program->program_num) : 0u,
                                       static_cast<unsigned>(index), ConvertAvPacketToAu(context.get(), out.get())});
      av_packet_unref(out.get());
    }
  }
  return units;
}

bool SameUnit(Recorder::Unit_t const& a, Recorder::Unit_t const& b) {
  return a.program == b.program && a.stream == b.stream && a.unit.GetPts() == b.unit.GetPts() &&
         a.unit.GetDts() == b.unit.GetDts() && a.unit.GetSize() == b.unit.GetSize() &&
         std::equal(a.unit.GetData().begin(), a.unit.GetData().end(), b.unit.GetData().begin());
}

class UrlContainerUnitTest : public ::testing::TestWithParam<std::string (*)()> {};

TEST_P(UrlContainerUnitTest, AccessUnitsEqualThePacketConversion) {
  std::string const path = GetParam()();
  std::vector<Recorder::Unit_t> const expected = ReferenceUnits(path);
  ASSERT_GT(expected.size(), 100u);
  Harness harness;
  harness.Open(path);
  ASSERT_TRUE(harness.recorder.WaitFor([&] { return harness.recorder.units.size() >= expected.size(); }, 20s));
  harness.container->Stop();
  std::lock_guard<std::mutex> guard(harness.recorder.lock);
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(SameUnit(harness.recorder.units[i], expected[i])) << "unit " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, UrlContainerUnitTest,
                         ::testing::Values(&StreamTest::TsH264Fixture, &StreamTest::Mp4H264Fixture,
                                           &StreamTest::Mp4AudioFirstFixture));

struct FragmentCase_t {
  char const* name;
  std::string (*fixture)();
  bool aacFragments; // the AAC stream (1) carries its configuration out of band
};

class UrlContainerFragmentTest : public ::testing::TestWithParam<FragmentCase_t> {};

// Per filtered packet: the access unit, then the fragment subscribers in the
// order they subscribed. The access unit has the delimiter and 90 kHz
// times; the fragment has neither.
TEST_P(UrlContainerFragmentTest, FragmentsFollowAccessUnits) {
  std::string const path = GetParam().fixture();
  AVFormatContext* raw = nullptr;
  ASSERT_GE(avformat_open_input(&raw, path.c_str(), nullptr, nullptr), 0);
  AVRational const timeBase = raw->streams[0]->time_base;
  avformat_close_input(&raw);

  Harness harness(false);
  std::vector<int> order;
  std::vector<std::pair<unsigned, Oru::Fragment>> fragments;
  std::mutex lock;
  auto const first = FragmentFunctor_t::FromCallable([&](Oru::Fragment const& fragment) {
    std::lock_guard<std::mutex> guard(lock);
    order.push_back(1);
    fragments.emplace_back(0, fragment);
  });
  auto const second = FragmentFunctor_t::FromCallable([&](Oru::Fragment const&) {
    std::lock_guard<std::mutex> guard(lock);
    order.push_back(2);
  });
  std::vector<bool> aacFragment;
  auto const audio = FragmentFunctor_t::FromCallable([&](Oru::Fragment const& fragment) {
    std::lock_guard<std::mutex> guard(lock);
    aacFragment.push_back(dynamic_cast<Oru::AacFragment const*>(&fragment) != nullptr);
  });
  auto const onAu = AuFunctor_t::FromCallable([&](unsigned, unsigned stream, Oru::AccessUnit const& unit) {
    if (stream == 0) {
      std::lock_guard<std::mutex> guard(lock);
      order.push_back(0);
      harness.recorder.OnAu(0, stream, unit);
    }
  });
  harness.container->SubscribeAu(onAu);
  harness.container->SubscribeFragment(7, 0, first);
  harness.container->SubscribeFragment(7, 0, second);
  harness.container->SubscribeFragment(7, 1, audio);
  harness.Open(path);
  ASSERT_TRUE(harness.recorder.WaitFor([&] { return harness.recorder.units.size() >= 60; }, 20s));
  harness.container->Stop();

  std::lock_guard<std::mutex> guard(lock);
  std::lock_guard<std::mutex> units(harness.recorder.lock);
  ASSERT_GE(fragments.size(), 60u);
  for (size_t i = 0; i < 60; ++i) {
    ASSERT_EQ(std::vector<int>(order.begin() + 3 * i, order.begin() + 3 * i + 3), (std::vector<int>{0, 1, 2}));
    Oru::AccessUnit const& unit = harness.recorder.units[i].unit;
    Oru::Fragment const& fragment = fragments[i].second;
    ASSERT_EQ(unit.GetSize(), fragment.GetSize() + 6);
    ASSERT_TRUE(std::equal(fragment.GetData().begin(), fragment.GetData().end(), unit.GetData().begin() + 6));
    ASSERT_EQ(std::memcmp(fragment.GetData().GetData(), "\x00\x00\x00\x01", 4) == 0 ||
                  std::memcmp(fragment.GetData().GetData(), "\x00\x00\x01", 3) == 0,
              true);
    // The fragment keeps the full 27 MHz precision; the unit is on the 90 kHz grid.
    ASSERT_TRUE(fragment.GetPts().IsValid());
    ASSERT_EQ(unit.GetPts().GetExtension(), 0);
    ASSERT_EQ(unit.GetPts().GetBase(),
              fragment.GetPts().GetValue() / 300 + (fragment.GetPts().GetValue() % 300 >= 150));
    if (timeBase.den == 90000) {
      ASSERT_EQ(unit.GetPts(), fragment.GetPts());
    }
  }
  if (timeBase.den != 90000) {
    bool const anyOffGrid = std::any_of(fragments.begin(), fragments.end(),
                                        [](auto const& entry) { return entry.second.GetPts().GetExtension() != 0; });
    EXPECT_TRUE(anyOffGrid) << "time base " << timeBase.num << "/" << timeBase.den;
  }
  ASSERT_FALSE(aacFragment.empty());
  EXPECT_EQ(std::count(aacFragment.begin(), aacFragment.end(), GetParam().aacFragments),
            static_cast<long>(aacFragment.size()));
}

INSTANTIATE_TEST_SUITE_P(Files, UrlContainerFragmentTest,
                         ::testing::Values(FragmentCase_t{"TimeBase90kAdts", &StreamTest::TsH264Fixture, false},
                                           FragmentCase_t{"TimeBase12288Raw", &StreamTest::Mp4H264Fixture, true}),
                         [](auto const& testInfo) { return std::string(testInfo.param.name); });

// ---- Replay, read errors ----

TEST(UrlContainerTest, FilePlaysAgainFromTheStart) {
  Tz::CLogCapture log;
  Harness harness;
  harness.Open(StreamTest::MkvMpeg2Fixture());
  int64_t highest = 0;
  bool fell = false;
  ASSERT_TRUE(WaitUntil(
      [&] {
        int64_t const count = harness.container->GetByteCount();
        if (log.Count(EOF_LINE) > 0 && count < highest) {
          fell = true;
        }
        highest = std::max(highest, count);
        return fell && harness.recorder.MapCount() >= 3;
      },
      15s));
  EXPECT_GT(highest, 100000);
  // The second analysis publishes the same map again.
  std::lock_guard<std::mutex> guard(harness.recorder.lock);
  EXPECT_EQ(StreamTest::Describe(harness.recorder.maps.back()), "[0:0/14 0:1/3]");
}

// A transport stream whose middle holds bytes without a sync byte: the
// demultiplexer gives up one read for each 64 KiB it searches (the first
// 64 KiB go to the search that the first bad packet starts).
std::string FileWithBadRuns(int runs) {
  std::vector<uint8_t> const good = OruTest::ReadFile(StreamTest::TsH264Fixture());
  size_t const half = (good.size() / 2) / 188 * 188;
  std::string const path = OruTest::FixtureDirectory() + "/stream/bad-runs-" + std::to_string(runs) + ".ts";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<char const*>(good.data()), static_cast<std::streamsize>(half));
  std::vector<char> const bad(static_cast<size_t>(runs + 1) * 65536 + 32768, 0x11);
  out.write(bad.data(), static_cast<std::streamsize>(bad.size()));
  out.write(reinterpret_cast<char const*>(good.data() + half), static_cast<std::streamsize>(good.size() - half));
  return path;
}

struct ErrorCase_t {
  int runs;
  bool reconnects;
};

class UrlContainerReadErrorTest : public ::testing::TestWithParam<ErrorCase_t> {};

TEST_P(UrlContainerReadErrorTest, FourthFailedReadInARowReconnects) {
  std::string const path = FileWithBadRuns(GetParam().runs);
  Tz::CLogCapture log;
  Harness harness;
  harness.Open(path);
  // The end of the file, or the reconnection, ends the first pass.
  ASSERT_TRUE(WaitUntil([&] { return log.Count(EOF_LINE) > 0 || log.Count("Reconnecting...") > 0; }, 15s));
  harness.container->Stop();
  std::vector<std::string> errors;
  for (std::string const& line : log.Lines()) {
    if (line == EOF_LINE || line == "Reconnecting...") {
      errors.push_back(line);
      break;
    }
    if (line == "Invalid Packet Read") {
      errors.push_back(line);
    }
  }
  std::vector<std::string> expected(std::min(GetParam().runs, 4), "Invalid Packet Read");
  expected.push_back(GetParam().reconnects ? "Reconnecting..." : EOF_LINE);
  EXPECT_EQ(errors, expected);
}

INSTANTIATE_TEST_SUITE_P(Runs, UrlContainerReadErrorTest,
                         ::testing::Values(ErrorCase_t{3, false}, ErrorCase_t{4, true}, ErrorCase_t{6, true}));

// ---- Connecting ----

TEST(UrlContainerTest, SetUrlWhileConnectingOpensTheNewUrl) {
  int const closedPort = StreamTest::FreePort(false);
  std::string const refused = "tcp://127.0.0.1:" + std::to_string(closedPort);
  Tz::CLogCapture log;
  Harness harness;
  harness.Open(refused);
  ASSERT_TRUE(WaitForLine(log, "Failed to open " + refused, 5s));
  std::this_thread::sleep_for(300ms);
  harness.container->SetUrl(StreamTest::MkvMpeg2Fixture());
  EXPECT_EQ(StreamTest::Describe(harness.WaitForMap()), "[0:0/14 0:1/3]");
  EXPECT_EQ(log.Count("URL reconfigure received while connecting. Reconfiguring."), 1u);
  // Repeated failures are logged once.
  EXPECT_EQ(log.Count("Failed to open " + refused), 1u);
}

// A server that accepts and hangs up at once: the container must not hammer it.
TEST(UrlContainerTest, RetriesBackOff) {
  StreamTest::StallingServer server({}, true);
  Tz::CLogCapture log;
  Harness harness;
  std::string const url = "http://127.0.0.1:" + std::to_string(server.GetPort()) + "/a.ts";
  harness.Open(url);
  std::this_thread::sleep_for(3s);
  unsigned const attempts = server.GetAccepted();
  harness.container->Stop();
  // 50 ms apart that would be about 60; backing off to 2 s it is under 12.
  EXPECT_GE(attempts, 4u);
  EXPECT_LE(attempts, 12u);
  EXPECT_EQ(log.Count("Failed to open " + url), 1u);
}

TEST(UrlContainerTest, CredentialsNeverReachTheLog) {
  int const closedPort = StreamTest::FreePort(false);
  std::string const url = "http://viewer:CANARY-PW@127.0.0.1:" + std::to_string(closedPort) +
                          "/live.ts?auth_token=CANARY-TOKEN&quality=high";
  Tz::CLogCapture log;
  RouteFfmpegLog(); // FFmpeg's own lines too
  {
    Harness harness;
    harness.Open(url);
    ASSERT_TRUE(WaitUntil([&] { return !log.Lines().empty(); }, 5s));
    harness.container->SetUrl(url);
    std::this_thread::sleep_for(200ms);
  }
  av_log_set_callback(av_log_default_callback);
  std::vector<std::string> const lines = log.Lines();
  for (std::string const& line : lines) {
    EXPECT_EQ(line.find("CANARY"), std::string::npos) << line;
  }
  EXPECT_EQ(log.Count("Failed to open http://***@127.0.0.1:" + std::to_string(closedPort) +
                      "/live.ts?auth_token=***&quality=high"),
            2u);
}

// The stock FFmpeg has no "interface" option: the container says so once
// instead of ignoring the name silently; with no URL yet it tries the empty one.
TEST(UrlContainerTest, InterfaceNameWithoutFfmpegSupport) {
  Tz::CLogCapture log;
  Harness harness;
  harness.container->Start();
  harness.container->SetNicName("oru-test0");
  ASSERT_TRUE(WaitForLine(log, "Failed to open ", 5s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(StreamTest::OwnLines(log.Lines()),
            (std::vector<std::string>{
                "FfmpegUrlContainer: This FFmpeg has no \"interface\" option: network interface oru-test0 is not used.",
                "Failed to open "}));
}

// A program map table that adds streams in the middle of the input: the
// container publishes the new map without waiting for a new connection.
// The input is not seekable (a file would be read at its end for the
// duration during the analysis, which finds the new table early).
TEST(UrlContainerTest, StreamAddedDuringTheInputIsPublished) {
  std::string const videoOnly = OruTest::Fixture(
      "stream/h264-6s.ts", StreamTest::Join(StreamTest::VideoAndTone(6), {"-map", "0:v", "-c:v", "libx264", "-preset",
                                                                          "veryfast", "-g", "25", "-f", "mpegts"}));
  std::vector<uint8_t> bytes = OruTest::ReadFile(videoOnly);
  // Null packets, which the analysis skips without counting them.
  for (int i = 0; i < 1024 * 1024 / 188; ++i) {
    uint8_t const header[4] = {0x47, 0x1F, 0xFF, 0x10};
    bytes.insert(bytes.end(), header, header + 4);
    bytes.insert(bytes.end(), 184, 0xFF);
  }
  std::vector<uint8_t> const both = OruTest::ReadFile(StreamTest::TsH264Fixture());
  bytes.insert(bytes.end(), both.begin(), both.end());
  StreamTest::StallingServer server(bytes);

  Tz::CLogCapture log;
  Harness harness(false);
  harness.Open("tcp://127.0.0.1:" + std::to_string(server.GetPort()));
  EXPECT_EQ(StreamTest::Describe(harness.WaitForMap()), "[1:0/12]");
  ASSERT_TRUE(
      harness.recorder.WaitFor([&] { return StreamTest::Describe(harness.recorder.maps.back()) != "[1:0/12]"; }, 10s));
  // The new streams are known from the table only: MPEG audio is listed as MP3 (type 1).
  EXPECT_EQ(StreamTest::Describe(harness.recorder.LastMap()), "[1:0/12 1:1/4 1:2/1 1:3/6]");
}

// ---- Stalled sources ----

struct StallCase_t {
  char const* name;
  size_t bytes; // of the transport stream served before the stall (0: none, SIZE_MAX: all)
  uint32_t status;
  bool stop; // Stop() first, else destroy straight away
};

class UrlContainerStallTest : public ::testing::TestWithParam<StallCase_t> {};

TEST_P(UrlContainerStallTest, StopAndTeardownDoNotWaitForTheSource) {
  std::vector<uint8_t> bytes = OruTest::ReadFile(StreamTest::TsH264Fixture());
  bytes.resize(std::min(bytes.size(), GetParam().bytes));
  StreamTest::StallingServer server(bytes);
  Tz::CLogCapture log;
  auto harness = std::make_unique<Harness>();
  harness->Open("tcp://127.0.0.1:" + std::to_string(server.GetPort()));
  ASSERT_TRUE(WaitUntil([&] { return harness->container->GetStatus() == GetParam().status; }, 10s));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(harness->container->GetStatus(), GetParam().status);
  Clock_t::time_point const start = Clock_t::now();
  if (GetParam().stop) {
    harness->container->Stop();
  }
  harness.reset();
  auto const elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock_t::now() - start);
  RecordProperty("teardown_ms", static_cast<int>(elapsed.count()));
  EXPECT_LT(elapsed.count(), 500);
  for (std::string const& line : log.Lines()) {
    EXPECT_TRUE(line.rfind("Failed", 0) != 0 && line != "Invalid Packet Read" && line.rfind("URL reconfigure", 0) != 0)
        << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Phases, UrlContainerStallTest,
                         ::testing::Values(StallCase_t{"StopConnecting", 0, 1, true},
                                           StallCase_t{"DestroyConnecting", 0, 1, false},
                                           StallCase_t{"StopAnalysing", 64 * 1024, 2, true},
                                           StallCase_t{"DestroyAnalysing", 64 * 1024, 2, false},
                                           StallCase_t{"StopReading", SIZE_MAX, 3, true},
                                           StallCase_t{"DestroyReading", SIZE_MAX, 3, false}),
                         [](auto const& testInfo) { return std::string(testInfo.param.name); });

// ---- Lifecycle ----

TEST(UrlContainerTest, ConnectsOnlyOnSetUrlAfterStart) {
  Tz::CLogCapture log;
  Harness harness;
  harness.container->SetUrl(StreamTest::MkvMpeg2Fixture());
  harness.container->Start();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(harness.recorder.UnitCount(), 0u);
  harness.container->SetUrl(StreamTest::MkvMpeg2Fixture());
  EXPECT_FALSE(harness.WaitForMap().empty());
  harness.container->Stop();
  harness.container->Stop();
  EXPECT_EQ(log.Count("FfmpegUrlContainer: Already stopped."), 1u);
  // Quick stops and starts lose no start; it runs again after the last one.
  for (int i = 0; i < 50; ++i) {
    harness.container->Start();
    harness.container->SetUrl(StreamTest::MkvMpeg2Fixture());
    harness.container->Stop();
  }
  size_t const units = harness.recorder.UnitCount();
  harness.container->Start();
  harness.container->SetUrl(StreamTest::MkvMpeg2Fixture());
  EXPECT_TRUE(harness.recorder.WaitFor([&] { return harness.recorder.units.size() > units + 10; }, 10s));
}

TEST(UrlContainerTest, RegisteredUnderFfmpeg) {
  InitializePlugin();
  std::unique_ptr<Oru::UrlContainer> container = Oru::PluginFactory<Oru::UrlContainer>::Instance().Create("ffmpeg");
  ASSERT_NE(dynamic_cast<FfmpegUrlContainer*>(container.get()), nullptr);
  EXPECT_EQ(container->GetStatus(), 0u);
}

// From an access-unit, packet or fragment callback (on the reading thread,
// which finishes the call it is in) and from a program-map callback (on the
// scheduler's thread).
TEST(UrlContainerTest, DestroyedFromItsOwnCallback) {
  for (char const* from : {"au", "packet", "fragment", "map"}) {
    SCOPED_TRACE(from);
    auto* container = new FfmpegUrlContainer();
    std::promise<void> destroyed;
    std::atomic<int> calls{0};
    auto const destroy = [&] {
      if (calls.fetch_add(1) == 0) {
        delete container;
        destroyed.set_value();
      }
    };
    auto const onAu = AuFunctor_t::FromCallable([&](unsigned, unsigned, Oru::AccessUnit const&) { destroy(); });
    auto const onPacket =
        FfmpegUrlContainer::PacketFunctor_t::FromCallable([&](AVPacket const&, AVRational const&) { destroy(); });
    auto const onFragment = FragmentFunctor_t::FromCallable([&](Oru::Fragment const&) { destroy(); });
    auto const onMap = MapFunctor_t::FromCallable([&](StreamTest::ProgramMap_t const& map) {
      if (!map.empty()) {
        destroy();
      }
    });
    std::string const mode = from;
    if (mode == "au") {
      container->SubscribeAu(onAu);
    } else if (mode == "packet") {
      container->SubscribePackets(onPacket);
    } else if (mode == "fragment") {
      container->SubscribeFragment(0, 0, onFragment);
    } else {
      container->SubscribeProgramMap(onMap);
    }
    container->Start();
    container->SetUrl(StreamTest::TsH264Fixture());
    ASSERT_EQ(destroyed.get_future().wait_for(10s), std::future_status::ready);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.load(), 1);
  }
}

TEST(UrlContainerTest, UnsubscribingAFragmentStreamRemovesItsConverter) {
  Tz::CLogCapture log;
  FfmpegUrlContainer container;
  auto const functor = FragmentFunctor_t::FromCallable([](Oru::Fragment const&) {});
  EXPECT_FALSE(container.UnsubscribeFragment(0, 3, functor));
  container.SubscribeFragment(0, 3, functor);
  EXPECT_TRUE(container.UnsubscribeFragment(0, 3, functor));
  EXPECT_FALSE(container.UnsubscribeFragment(0, 3, functor));
  EXPECT_EQ(log.Count("FfmpegUrlContainer: Unsubscribe from missing delegate"), 2u);
}

// ---- Program-map events ----

TEST(UrlContainerTest, ProgramMapsReachEarlyAndLateSubscribers) {
  Harness harness;
  // Subscribed before any input: an empty map first, then the real one.
  harness.Open(StreamTest::MkvMpeg2Fixture());
  StreamTest::ProgramMap_t const real = harness.WaitForMap();
  {
    std::lock_guard<std::mutex> guard(harness.recorder.lock);
    ASSERT_GE(harness.recorder.maps.size(), 2u);
    EXPECT_TRUE(harness.recorder.maps.front().empty());
  }
  harness.container->Stop();
  // Late subscribers get the current map; after one of three leaves, the
  // other two get it once more.
  Recorder late[3];
  std::vector<MapFunctor_t> functors;
  for (Recorder& recorder : late) {
    functors.push_back(Tz::MakeMemberFunctor<&Recorder::OnMap>(&recorder));
    harness.container->SubscribeProgramMap(functors.back());
  }
  for (Recorder& recorder : late) {
    ASSERT_TRUE(recorder.WaitFor([&] { return recorder.maps.size() == 1; }, 5s));
    EXPECT_EQ(recorder.LastMap(), real);
  }
  harness.container->UnsubscribeProgramMap(functors[1]);
  for (int i : {0, 2}) {
    ASSERT_TRUE(late[i].WaitFor([&] { return late[i].maps.size() == 2; }, 5s));
    EXPECT_EQ(late[i].LastMap(), real);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(late[1].MapCount(), 1u);
  for (MapFunctor_t const& functor : functors) {
    harness.container->UnsubscribeProgramMap(functor);
  }
}

// A subscriber that uses the container in its callback while the host
// unsubscribes it: neither waits for the other, and it is not called after
// the unsubscription returned.
TEST(UrlContainerTest, UnsubscribingDuringACallbackThatUsesTheContainer) {
  FfmpegUrlContainer container;
  std::atomic<bool> inCall{false};
  std::atomic<int> calls{0};
  std::promise<void> entered;
  auto const functor = MapFunctor_t::FromCallable([&](StreamTest::ProgramMap_t const&) {
    inCall = true;
    if (calls.fetch_add(1) == 0) {
      entered.set_value();
    }
    std::this_thread::sleep_for(100ms);
    container.GetStatus();
    container.SubscribeAu(AuFunctor_t());
    inCall = false;
  });
  container.SubscribeProgramMap(functor);
  entered.get_future().wait();
  auto unsubscribed = std::async(std::launch::async, [&] {
    container.UnsubscribeProgramMap(functor);
    return inCall.load();
  });
  ASSERT_EQ(unsubscribed.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(unsubscribed.get());
  int const callsAtReturn = calls.load();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls.load(), callsAtReturn);
  container.UnsubscribeAu(AuFunctor_t());
}

// ---- Clocks ----

TEST(UrlContainerTest, ClockFollowsItsStream) {
  Harness harness(false);
  std::shared_ptr<Oru::RealTimeStc> clock = harness.container->GetStc(9, 1);
  harness.Open(StreamTest::TsH264Fixture());
  ASSERT_TRUE(WaitUntil([&] { return clock->GetCurrentTime().IsValid(); }, 10s));
  // Stream time less the 1 s buffer: the file starts at 1.4 s.
  EXPECT_LT(clock->GetCurrentTime().GetValue(), 5 * Oru::Pcr::CLOCK_FREQUENCY);
  harness.container.reset();
  EXPECT_TRUE(clock->GetCurrentTime().IsValid());
}

TEST(UrlContainerTest, ClockReleasedInsideAPacketCallback) {
  Harness harness(false);
  std::shared_ptr<Oru::RealTimeStc> clock = harness.container->GetStc(0, 0);
  std::promise<void> released;
  std::atomic<int> calls{0};
  auto const release = FfmpegUrlContainer::PacketFunctor_t::FromCallable([&](AVPacket const&, AVRational const&) {
    if (calls.fetch_add(1) == 0) {
      clock.reset();
      released.set_value();
    }
  });
  harness.container->SubscribePackets(release);
  harness.Open(StreamTest::TsH264Fixture());
  ASSERT_EQ(released.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(WaitUntil([&] { return calls.load() > 20; }, 10s));
  harness.container->Stop();
  harness.container->UnsubscribePackets(release);
}

} // namespace
