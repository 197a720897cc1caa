// The HLS receiver against a real origin (nginx on loopback) serving HLS made
// by ffmpeg's own hls muxer.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Tz/MyPrintf.h"
#include "common/FfmpegLogRouting.h"
#include "stream/FfmpegHlsReceiver.h"
#include "stream/HlsFixtures.h"
#include "support/Fixture.h"

using namespace std::chrono_literals;
using HlsTest::Content;

namespace {

// What the receiver delivered.
struct Sink {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<FfmpegHlsReceiver::ProgramMap_t> maps;
  std::vector<std::vector<uint8_t>> video; // payloads of PID 49
  size_t packets = 0;

  void OnPacket(AVPacket* packet, AVStream* stream) {
    std::lock_guard<std::mutex> guard(lock);
    ++packets;
    if (stream->id == static_cast<int>(FfmpegHlsReceiver::VIDEO_PID)) {
      video.emplace_back(packet->data, packet->data + packet->size);
    }
    changed.notify_all();
  }
  void OnMap(FfmpegHlsReceiver::ProgramMap_t const& map) {
    std::lock_guard<std::mutex> guard(lock);
    maps.push_back(map);
    changed.notify_all();
  }
  size_t Packets() {
    std::lock_guard<std::mutex> guard(lock);
    return packets;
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

class FfmpegHlsReceiverTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!Content().ready) {
      GTEST_SKIP() << "nginx or ffmpeg could not make the HLS origin";
    }
    // As the plug-in does: FFmpeg's errors reach our log, where the canary
    // checks see them too.
    av_log_set_level(AV_LOG_ERROR);
    RouteFfmpegLog();
    m_receiver = std::make_unique<FfmpegHlsReceiver>();
    m_receiver->SubscribeAvPacket(FfmpegHlsReceiver::PacketFunctor_t::FromCallable(
        [this](AVPacket* packet, AVStream* stream) { m_sink.OnPacket(packet, stream); }));
    m_receiver->SubscribeProgramMap(FfmpegHlsReceiver::ProgramMapFunctor_t::FromCallable(
        [this](FfmpegHlsReceiver::ProgramMap_t const& map) { m_sink.OnMap(map); }));
  }

  static std::string Url(std::string const& path) { return Content().origin->Url(path); }

  static Oru::HlsInputConfig_t Master(std::string const& profile = {}) {
    Oru::HlsInputConfig_t config;
    config.mode = 0;
    config.url = Url("/master.m3u8");
    config.profile = profile;
    config.timeout = 5000;
    return config;
  }

  static Oru::HlsInputConfig_t Direct(std::string const& url) {
    Oru::HlsInputConfig_t config;
    config.mode = 1;
    config.url = url;
    config.profile = url;
    config.timeout = 5000;
    return config;
  }

  bool WaitStatus(uint32_t status, std::chrono::milliseconds limit = 10s) {
    return WaitFor([&] { return m_receiver->GetStatus().status == status; }, limit);
  }

  Tz::CLogCapture m_log;
  Sink m_sink;
  std::unique_ptr<FfmpegHlsReceiver> m_receiver;
};

TEST_F(FfmpegHlsReceiverTest, MasterListsItsVariantsAndASelectedOneIsRead) {
  m_receiver->Configure(Master());
  m_receiver->Start();
  ASSERT_TRUE(WaitStatus(4));
  std::vector<Oru::HlsInputProfile_t> const profiles = m_receiver->GetProfileList();
  std::vector<Oru::HlsInputProfile_t> const expected{
      {600000, Url("/a/a.m3u8")}, {900000, Url("/b/b.m3u8")}, {1200000, Url("/c/c.m3u8")}};
  EXPECT_EQ(profiles, expected);

  m_receiver->Configure(Master(Url("/a/a.m3u8")));
  ASSERT_TRUE(WaitStatus(6));
  ASSERT_TRUE(WaitFor([&] { return m_sink.Packets() > 50; }, 10s));
  std::lock_guard<std::mutex> guard(m_sink.lock);
  ASSERT_FALSE(m_sink.maps.empty());
  FfmpegHlsReceiver::ProgramMap_t const& map = m_sink.maps.front();
  ASSERT_EQ(map.size(), 1U);
  Oru::Program const& program = map.at(48);
  EXPECT_EQ(program.number, 48U);
  EXPECT_EQ(program.kind, 3U);
  ASSERT_EQ(program.streams.size(), 3U);
  EXPECT_EQ(program.streams[0].pid, 49U);
  EXPECT_EQ(program.streams[0].type, 12U);
  EXPECT_EQ(program.streams[1].pid, 51U);
  EXPECT_EQ(program.streams[2].pid, 52U);
  EXPECT_EQ(program.streams[1].type, program.streams[2].type);
  EXPECT_TRUE(program.streams[1].type == 3U || program.streams[1].type == 4U) << program.streams[1].type;
}

TEST_F(FfmpegHlsReceiverTest, AnInterfaceThisFfmpegCannotBindIsOneLine) {
  Oru::HlsInputConfig_t config = Master(Url("/b/b.m3u8"));
  config.interface = "oru-test0";
  m_receiver->Configure(config);
  m_receiver->Start();
  ASSERT_TRUE(WaitFor([&] { return m_sink.Packets() > 10; }, 10s)) << "the stream plays without the binding";
  m_receiver->Stop();
  m_receiver->Start();
  m_receiver->Configure(config); // reopens; the line is not repeated
  ASSERT_TRUE(WaitStatus(6));
  m_receiver->Stop();
  EXPECT_EQ(m_log.Count("FfmpegHlsReceiver: This FFmpeg has no \"interface\" option: network interface oru-test0 is "
                        "not used."),
            1U);
}

TEST_F(FfmpegHlsReceiverTest, AProfileOutsideTheListWaitsInStatus5) {
  m_receiver->Configure(Master(Url("/nowhere.m3u8")));
  m_receiver->Start();
  EXPECT_TRUE(WaitStatus(5));
  EXPECT_EQ(m_receiver->GetProfileList().size(), 3U);
}

TEST_F(FfmpegHlsReceiverTest, AnUnreachableMasterRetriesAboutOnceASecond) {
  Oru::HlsInputConfig_t config = Master();
  config.url = "http://127.0.0.1:" + std::to_string(HlsTest::FreePort()) + "/master.m3u8";
  m_receiver->Configure(config);
  m_receiver->Start();
  ASSERT_TRUE(WaitStatus(1));
  std::this_thread::sleep_for(2500ms);
  m_receiver->Stop();
  size_t const attempts = m_log.Count("Connect() Failed to open url");
  EXPECT_GE(attempts, 2U);
  EXPECT_LE(attempts, 4U);
}

TEST_F(FfmpegHlsReceiverTest, EndOfInputEndsMode1AndReopensMode0) {
  struct Case_t {
    char const* name;
    Oru::HlsInputConfig_t config;
    char const* line;
  };
  Case_t const cases[] = {
      {"mode 1", Direct(Url("/b/b.m3u8")), "HLS_STATUS_END_OF_FILE"},
      {"mode 0", Master(Url("/b/b.m3u8")), "HLS_STATUS_CONNECTING"},
  };
  for (Case_t const& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    m_log.Clear();
    m_receiver->Configure(c.config);
    m_receiver->Start();
    ASSERT_TRUE(WaitFor([&] { return m_log.Count(c.line) >= 1; }, 15s));
    if (c.config.mode == 1) {
      EXPECT_TRUE(WaitStatus(7));
    } else {
      // The profile is opened again and read from its start.
      size_t const before = m_sink.Packets();
      EXPECT_TRUE(WaitFor([&] { return m_sink.Packets() > before + 50; }, 10s));
    }
    m_receiver->Stop();
    m_receiver.reset();
  }
}

TEST_F(FfmpegHlsReceiverTest, TheEncryptedVariantGivesItsTwinsPacketsOnlyWithTheRightKey) {
  std::vector<std::vector<uint8_t>> const twin = HlsTest::ReadVideoPackets(Url("/d/d.m3u8"));
  ASSERT_GT(twin.size(), 90U);
  ASSERT_GT(HlsTest::CountDecodedPictures(twin), 90);

  Oru::HlsInputConfig_t config = Direct(Url("/c/c.m3u8"));
  config.keyType = 1;
  config.key = HlsTest::KEY_HEX;
  m_receiver->Configure(config);
  m_receiver->Start();
  ASSERT_TRUE(WaitStatus(7, 15s));
  EXPECT_EQ(m_receiver->GetStatus().keyType, 1U);
  {
    std::lock_guard<std::mutex> guard(m_sink.lock);
    EXPECT_EQ(m_sink.video, twin);
  }
  m_receiver->Stop();

  // A wrong key decrypts to noise: nothing in it decodes (the padding is
  // not checked, so nothing else can tell).
  m_sink.video.clear();
  config.key = HlsTest::WRONG_KEY_HEX;
  m_receiver->Configure(config);
  m_receiver->Start();
  std::this_thread::sleep_for(1500ms);
  m_receiver->Stop();
  {
    std::lock_guard<std::mutex> guard(m_sink.lock);
    EXPECT_EQ(HlsTest::CountDecodedPictures(m_sink.video), 0);
  }

  // No key at all: the key URI is not served, and the segments are not
  // decrypted with a zero key.
  m_sink.video.clear();
  config.keyType = 0;
  config.key.clear();
  m_receiver->Configure(config);
  m_receiver->Start();
  std::this_thread::sleep_for(1500ms);
  m_receiver->Stop();
  {
    std::lock_guard<std::mutex> guard(m_sink.lock);
    EXPECT_TRUE(m_sink.video.empty());
  }
  for (std::string const& line : m_log.Lines()) {
    EXPECT_EQ(line.find(HlsTest::KEY_HEX), std::string::npos) << line;
    EXPECT_EQ(line.find(HlsTest::WRONG_KEY_HEX), std::string::npos) << line;
  }
}

TEST_F(FfmpegHlsReceiverTest, CredentialsOfTheUrlNeverReachALine) {
  Oru::HlsInputConfig_t config = Master();
  config.url =
      "http://viewer:s3cretPass@127.0.0.1:" + std::to_string(HlsTest::FreePort()) + "/master.m3u8?token=t0kenValue";
  m_receiver->Configure(config);
  m_receiver->Start();
  ASSERT_TRUE(WaitStatus(1));
  m_receiver->Configure(Direct(config.url));
  ASSERT_TRUE(WaitStatus(1));
  std::this_thread::sleep_for(1200ms);
  m_receiver->Stop();
  ASSERT_FALSE(m_log.Lines().empty());
  for (std::string const& line : m_log.Lines()) {
    EXPECT_EQ(line.find("s3cretPass"), std::string::npos) << line;
    EXPECT_EQ(line.find("t0kenValue"), std::string::npos) << line;
  }
}

TEST_F(FfmpegHlsReceiverTest, AStalledReadIsAbortedAfterTheReadTimeOut) {
  // A playlist whose segment arrives at one byte a second.
  std::string const root = Content().origin->GetRoot();
  HlsTest::WriteText(root + "/slow/s.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
                                            "#EXTINF:1.0,\n../b/b_000.ts\n#EXT-X-ENDLIST\n");
  HlsTest::WriteText(root + "/slow/p.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
                                            "#EXTINF:1.0,\nseg.ts\n#EXT-X-ENDLIST\n");
  HlsTest::RunFfmpeg({"-i", root + "/b/b_000.ts", "-c", "copy", "-f", "mpegts", root + "/slow/seg.ts"});
  m_receiver->SetReadTimeOutSeconds(1);
  m_receiver->Configure(Direct(Url("/slow/p.m3u8")));
  m_receiver->Start();
  EXPECT_TRUE(WaitFor([&] { return m_log.Count("InterruptCallback: av_read_frame times out!") >= 1; }, 10s));

  // Destroying while a read blocks returns at once.
  m_receiver->SetReadTimeOutSeconds(30);
  std::this_thread::sleep_for(300ms);
  auto const start = std::chrono::steady_clock::now();
  m_receiver.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

TEST_F(FfmpegHlsReceiverTest, ARemotePlaylistOpensNothingLocal) {
  // A real segment on the local disk that a hostile playlist names.
  std::string const local = HlsTest::MakeTemporaryDirectory("hls-local");
  ASSERT_TRUE(HlsTest::RunFfmpeg(
      {"-i", Content().origin->GetRoot() + "/b/b_000.ts", "-c", "copy", "-f", "mpegts", local + "/local.ts"}));
  struct Case_t {
    char const* name;
    std::string segment;
  };
  Case_t const cases[] = {
      {"file URL", "file://" + local + "/local.ts"},
      {"concat", "concat:" + local + "/local.ts"},
      {"data", "data:video/mp2t;base64,RwAAEA=="},
      {"crypto over file", "crypto:file://" + local + "/local.ts"},
  };
  std::string const root = Content().origin->GetRoot();
  for (Case_t const& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    m_log.Clear();
    HlsTest::WriteText(root + "/hostile.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
                                               "#EXTINF:1.0,\n" +
                                                   c.segment + "\n#EXT-X-ENDLIST\n");
    m_receiver->Configure(Direct(Url("/hostile.m3u8")));
    m_receiver->Start();
    std::this_thread::sleep_for(800ms);
    m_receiver->Stop();
    EXPECT_EQ(m_sink.Packets(), 0U);
    m_receiver.reset();
  }
  // A key URI naming a local file is refused the same way.
  SetUp();
  m_log.Clear();
  HlsTest::WriteText(
      root + "/hostile-key.m3u8",
      "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-KEY:METHOD=AES-128,URI=\"file://" + local +
          "/local.ts\"\n#EXTINF:1.0,\nc/c_000.ts\n#EXT-X-ENDLIST\n");
  m_receiver->Configure(Direct(Url("/hostile-key.m3u8")));
  m_receiver->Start();
  std::this_thread::sleep_for(800ms);
  m_receiver->Stop();
  EXPECT_EQ(m_sink.Packets(), 0U);
  EXPECT_GE(m_log.Count("HlsIoHooks: Refused to open file://" + local + "/local.ts"), 1U);
  // A redirect to a file: URL is not followed.
  SetUp();
  m_receiver->Configure(Direct(Url("/redirect-file.m3u8")));
  m_receiver->Start();
  EXPECT_TRUE(WaitStatus(1));
  m_receiver->Stop();
  EXPECT_EQ(m_sink.Packets(), 0U);
  HlsTest::RunFfmpeg({"-version"});
  std::system(("rm -rf " + local).c_str());
}

TEST_F(FfmpegHlsReceiverTest, ALiveStreamSurvivesAShortOutageOfItsOrigin) {
  std::string const root = Content().origin->GetRoot();
  HlsTest::BackgroundFfmpeg const writer({"-re",
                                          "-f",
                                          "lavfi",
                                          "-i",
                                          "testsrc2=size=160x90:rate=25",
                                          "-c:v",
                                          "libx264",
                                          "-preset",
                                          "ultrafast",
                                          "-g",
                                          "25",
                                          "-f",
                                          "hls",
                                          "-hls_time",
                                          "1",
                                          "-hls_list_size",
                                          "4",
                                          "-hls_flags",
                                          "delete_segments+temp_file",
                                          root + "/live/l.m3u8"});
  ASSERT_TRUE(WaitFor([&] { return !OruTest::ReadFile(root + "/live/l2.ts").empty(); }, 15s));
  m_receiver->Configure(Direct(Url("/live/l.m3u8")));
  m_receiver->Start();
  ASSERT_TRUE(WaitFor([&] { return m_sink.Packets() > 10; }, 10s));

  // 503 for three seconds: the playlist reloads fail meanwhile.
  HlsTest::WriteText(root + "/live/fail", "");
  bool ended = false;
  auto const outage = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < outage) {
    ended = ended || m_receiver->GetStatus().status == 7;
    std::this_thread::sleep_for(10ms);
  }
  std::remove((root + "/live/fail").c_str());
  size_t const before = m_sink.Packets();
  EXPECT_TRUE(WaitFor([&] { return m_sink.Packets() > before + 25; }, 10s)) << "reading resumed";
  EXPECT_FALSE(ended || m_receiver->GetStatus().status == 7) << "a live stream ended on a transient error";
  m_receiver->Stop();
}

TEST_F(FfmpegHlsReceiverTest, StopWhileReadingReturnsPromptlyToStatus0) {
  m_receiver->Configure(Master(Url("/a/a.m3u8")));
  m_receiver->Start();
  ASSERT_TRUE(WaitFor([&] { return m_sink.Packets() > 0; }, 10s));
  auto const start = std::chrono::steady_clock::now();
  m_receiver->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(m_receiver->GetStatus().status, 0U);
  size_t const after = m_sink.Packets();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(m_sink.Packets(), after);
}

TEST_F(FfmpegHlsReceiverTest, Mode1WithOneListedProfileAndNoneSelectedReadsNothing) {
  // The master of a single variant in mode 0 lists one profile; mode 1
  // without a profile then has nothing open to read.
  std::string const root = Content().origin->GetRoot();
  HlsTest::WriteText(root + "/single.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=5\nb/b.m3u8\n");
  Oru::HlsInputConfig_t config = Master();
  config.url = Url("/single.m3u8");
  m_receiver->Configure(config);
  m_receiver->Start();
  ASSERT_TRUE(WaitStatus(4));
  config.mode = 1;
  config.profile.clear();
  config.keyType = 0;
  m_receiver->Configure(config);
  EXPECT_TRUE(WaitStatus(3));
  EXPECT_EQ(m_sink.Packets(), 0U);
}

} // namespace
