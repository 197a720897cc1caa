// The RTMP output end to end: both input paths into an nginx RTMP server
// (and into a local FLV file), republishing, reconnection, destruction and
// what the log shows of the stream key.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "Fixture.h"
#include "NginxRtmpServer.h"
#include "Oru/AvcAu.h"
#include "Oru/Plugin.h"
#include "RtmpTestSupport.h"
#include "Tz/MyPrintf.h"
#include "plugin/InitializePlugin.h"
#include "stream/FfmpegRtmpOutput.h"

namespace {

using Clock = std::chrono::steady_clock;

// The key and token are distinctive words, so that finding either in a log line can only mean that
// the stream URL was written out unmasked.
constexpr char const* KEY = "CanaryKey7319";
constexpr char const* TOKEN = "CanaryTok5521";

int64_t ElapsedMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

bool WaitFor(std::function<bool()> const& condition, int milliseconds) {
  auto const deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  while (!condition()) {
    if (Clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Counts lines, not occurrences: a line that holds the text twice counts once.
size_t CountContaining(std::vector<std::string> const& lines, std::string const& text) {
  return static_cast<size_t>(std::count_if(
      lines.begin(), lines.end(), [&](std::string const& line) { return line.find(text) != std::string::npos; }));
}

// Sends units in file order, paced against their decoding times (video
// units `videoDelayMs` later than the audio of the same time, as after an
// encoder with look-ahead), through `edit` which may change or drop a unit.
void FeedUnits(Oru::RtmpOutput& output, std::vector<OruTest::SourceUnit_t> units, int64_t videoDelayMs = 0,
               std::function<bool(OruTest::SourceUnit_t&)> const& edit = nullptr) {
  // The sending time in ms: 27000 ticks are 1 ms, and the presentation time stands in where a unit
  // has no decoding time. With a delay of 300, a video unit at 27000000 ticks is sent at 1300,
  // after audio of up to that time.
  auto key = [&](OruTest::SourceUnit_t const& unit) {
    Oru::Pcr const& time = unit.unit.GetDts().IsValid() ? unit.unit.GetDts() : unit.unit.GetPts();
    return time.GetValue() / 27000 + (unit.video ? videoDelayMs : 0);
  };
  // The sort is stable so that units with the same sending time keep their file order.
  std::stable_sort(units.begin(), units.end(), [&](auto const& a, auto const& b) { return key(a) < key(b); });
  if (units.empty()) {
    return;
  }
  int64_t const first = key(units.front());
  auto const start = Clock::now();
  for (OruTest::SourceUnit_t& unit : units) {
    // Sleeps until a point counted from the start rather than for a length of time, so that slow
    // sends do not add up to a drift.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(key(unit) - first));
    // The edit comes after sorting and pacing: a unit whose times it shifts is still sent at its
    // original moment, as from a source whose timestamps jump. The units are a copy, so the
    // caller's list stays as it was.
    if (edit != nullptr && !edit(unit)) {
      continue;
    }
    if (unit.video) {
      output.SendVideoAu(Oru::AvcAu(unit.unit));
    } else {
      output.SendAudioAu(unit.unit);
    }
  }
}

Oru::VideoCodecInfo_t AvcInfo() {
  Oru::VideoCodecInfo_t info;
  info.codec = Oru::VideoCodecInfo_t::CODEC_AVC;
  return info;
}

// Used on the program's own log and on FFmpeg's, as either could print the URL.
void ExpectNoSecret(std::vector<std::string> const& lines) {
  for (std::string const& line : lines) {
    EXPECT_EQ(line.find(KEY), std::string::npos) << line;
    EXPECT_EQ(line.find(TOKEN), std::string::npos) << line;
  }
}

class RtmpServerTest : public ::testing::Test {
protected:
  // A skip or a failed assertion here keeps the test body from running, so the tests can rely on a
  // started server.
  void SetUp() override {
    if (!OruTest::NginxRtmpServer::IsAvailable()) {
      GTEST_SKIP() << "nginx with the RTMP module is not installed (scripts/setup.sh installs it)";
    }
    ASSERT_TRUE(m_server.Start());
  }

  // The suffix becomes part of the stream name, and Recording builds its path from the same name.
  // Both must be given the same suffix, or the test looks at the wrong file.
  std::string Url(std::string const& suffix = "") const {
    return m_server.GetUrl(std::string(KEY) + suffix) + "?token=" + TOKEN;
  }
  std::string Recording(std::string const& suffix = "") const { return m_server.GetRecordingPath(KEY + suffix); }

  // Waits until the server has written the publisher's last bytes.
  void WaitForRecording(std::string const& path) {
    // The recording counts as complete when two looks 50 ms apart find the same size above zero.
    // After 40 rounds, about 2 s, the wait ends without an error and the checks that follow have
    // to notice what is lacking.
    size_t last = 0;
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      size_t const size = OruTest::ReadFile(path).size();
      if (size > 0 && size == last) {
        return;
      }
      last = size;
    }
  }

  // The captures are declared before the server and so outlive it, which keeps them in place while
  // it shuts down.
  Tz::CLogCapture m_log;
  OruTest::FfmpegLogCapture m_ffmpegLog;
  OruTest::NginxRtmpServer m_server;
};

// ---------------------------------------------------------------- publishing

enum class Input_e { TS, UNITS };
enum class Target_e { SERVER, FILE };

struct PublishCase_t {
  char const* name;
  Input_e input;
  Target_e target;
};

// The case name serves as test name and stream name, so each case gets a recording of its own.
class PublishTest : public RtmpServerTest, public ::testing::WithParamInterface<PublishCase_t> {};

// A broadcast transport stream (H.264 with B-frames, AAC, a second AAC
// track, a data stream, DVB subtitles) or the H.264 and AAC units of one,
// fed at real time, arrive whole: every picture from the first key frame on
// and every audio frame, with the sequence headers, and only video and AAC.
TEST_P(PublishTest, EveryFrameArrives) {
  PublishCase_t const& c = GetParam();
  std::string const source = c.input == Input_e::TS ? OruTest::BroadcastTsFixture() : OruTest::AvTsFixture();
  ASSERT_FALSE(source.empty());
  std::string const recording = c.target == Target_e::SERVER
                                    ? Recording(c.name)
                                    : OruTest::FixtureDirectory() + "/rtmp_output_" + c.name + ".flv";
  // A file left by an earlier run could otherwise satisfy the checks below.
  std::filesystem::remove(recording);
  Oru::AudioCodecInfo_t audioInfo;
  std::vector<OruTest::SourceUnit_t> const units = OruTest::LoadUnits(source, &audioInfo);
  {
    // The scope ends the output before the recording is read. For the file target nothing else is
    // waited for.
    FfmpegRtmpOutput output;
    EXPECT_EQ(output.GetStatus(), Oru::RTMP_CONNECTION_STATE_IDLE);
    // The same field takes a server URL or a plain path; with a path the output writes a local FLV
    // file.
    output.Configure({c.target == Target_e::SERVER ? Url(c.name) : recording, "", "", ""});
    if (c.input == Input_e::TS) {
      OruTest::FeedTs(output, source, 4.0);
    } else {
      output.PutVideoInfo(AvcInfo());
      output.PutAudioInfo(audioInfo);
      // Video arrives 300 ms behind its audio, which the check of the A/V offset below must not be
      // able to see in the recording.
      FeedUnits(output, units, 300);
    }
    EXPECT_EQ(output.GetStatus(), Oru::RTMP_CONNECTION_STATE_CONNECTED);
    // Two hosts threads waiting for the end at once are both answered.
    std::atomic<int> flushed{0};
    // Each thread adds 1 only if its own Flush succeeded, so a total of 2 proves that neither one
    // took the other's answer.
    std::thread other([&] { flushed += output.Flush(5000) ? 1 : 0; });
    flushed += output.Flush(5000) ? 1 : 0;
    other.join();
    EXPECT_EQ(flushed.load(), 2);
  }
  if (c.target == Target_e::SERVER) {
    WaitForRecording(recording);
  }
  std::string streams;
  OruTest::RunProgram({ORU_FFPROBE, "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", recording},
                      &streams);
  // ffprobe prints one codec name per stream. Exactly two lines show that the second audio track,
  // the data stream and the subtitles were left out; the order depends on which stream the reader
  // of the file meets first.
  EXPECT_TRUE(streams == "h264\naac\n" || streams == "aac\nh264\n") << streams;
  for (std::string const& line : m_log.Lines()) {
    // Lines with this prefix report dropped units, among other things, so an undisturbed run has
    // none.
    EXPECT_EQ(line.find("FfmpegRtmpOutput:"), std::string::npos) << line;
  }
  std::vector<std::string> const expected = OruTest::VideoFrameHashes(source);
  // The fixed count keeps the comparison below from passing on two empty lists.
  ASSERT_EQ(expected.size(), 100u);
  // Comparing the lists as a whole covers loss, damage, duplicates and order at once.
  EXPECT_EQ(OruTest::VideoFrameHashes(recording), expected);
  EXPECT_EQ(OruTest::CountAudioFrames(recording), OruTest::CountAudioFrames(source));
  std::vector<OruTest::FlvTag_t> const tags = OruTest::ReadFlvTags(recording);
  // In FLV, tag type 9 is video and 8 is audio.
  EXPECT_EQ(OruTest::CountSequenceHeaders(tags, 9), 1u);
  EXPECT_GE(OruTest::CountSequenceHeaders(tags, 8), 1u); // the server adds one of its own
  if (c.input == Input_e::UNITS) {
    // One timeline: the A/V relation of the source, not the arrival delay.
    double const sourceOffset = OruTest::StreamStartTime(source, "a") - OruTest::StreamStartTime(source, "v");
    double const offset = OruTest::StreamStartTime(recording, "a") - OruTest::StreamStartTime(recording, "v");
    // A timeline built from arrival times would be off by the 300 ms of delay, far outside this
    // tolerance of 45 ms.
    EXPECT_NEAR(offset, sourceOffset, 0.045);
  }
  std::vector<std::string> const lines = m_log.Lines();
  // These lines belong to failed sends, reconnections and republishing. Their absence shows that
  // the frames arrived in one go and not through a recovery.
  EXPECT_EQ(CountContaining(lines, "Send AVPacket failed!"), 0u);
  EXPECT_EQ(CountContaining(lines, "Reinit output"), 0u);
  EXPECT_EQ(CountContaining(lines, "RePublish"), 0u);
  EXPECT_EQ(CountContaining(lines, "out of order"), 0u);
  ExpectNoSecret(lines);
  ExpectNoSecret(m_ffmpegLog.Lines());
}

INSTANTIATE_TEST_SUITE_P(Paths, PublishTest,
                         ::testing::Values(PublishCase_t{"TsToServer", Input_e::TS, Target_e::SERVER},
                                           PublishCase_t{"UnitsToServer", Input_e::UNITS, Target_e::SERVER},
                                           PublishCase_t{"UnitsToFile", Input_e::UNITS, Target_e::FILE}),
                         [](auto const& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------- republishing

struct RePublishCase_t {
  char const* name;
  // Changes a unit (its time in ms since the start is given); false drops it.
  std::function<bool(OruTest::SourceUnit_t&, int64_t)> edit;
  char const* line;      // the line that must appear once or more
  bool republishes;      // "RePublish to" follows
  bool changesAudioInfo; // a second, different PutAudioInfo at 0.8 s
  bool checkRecording;   // the stream keeps its form, so the recording shows the republish
};

// Moves both times by the same amount, so the distance between presentation and decoding time
// stays. 4000 ms are 108000000 ticks; a negative value moves the unit back.
void Shift(OruTest::SourceUnit_t& unit, int64_t ms) {
  Oru::Pcr const shift(ms * 27000);
  unit.unit.SetPts(unit.unit.GetPts() + shift);
  if (unit.unit.GetDts().IsValid()) {
    unit.unit.SetDts(unit.unit.GetDts() + shift);
  }
}

class RePublishTest : public RtmpServerTest, public ::testing::WithParamInterface<RePublishCase_t> {};

TEST_P(RePublishTest, StreamChanges) {
  RePublishCase_t const& c = GetParam();
  Oru::AudioCodecInfo_t audioInfo;
  std::vector<OruTest::SourceUnit_t> const units = OruTest::LoadUnits(OruTest::AvTsFixture(), &audioInfo);
  ASSERT_FALSE(units.empty());
  // The origin for the times given to `edit`, so that the cases can speak of 1500 ms whatever time
  // the fixture starts at.
  int64_t const first = units.front().unit.GetPts().GetValue() / 27000;
  {
    FfmpegRtmpOutput output;
    output.Configure({Url(c.name), "", "", ""});
    output.PutVideoInfo(AvcInfo());
    output.PutAudioInfo(audioInfo);
    bool changed = false;
    FeedUnits(output, units, 0, [&](OruTest::SourceUnit_t& unit) {
      // Taken before the edit shifts the unit, so it keeps following the source's own timeline.
      int64_t const at = unit.unit.GetPts().GetValue() / 27000 - first;
      // `changed` limits this to one change; without it each unit after 800 ms would bring
      // another.
      if (c.changesAudioInfo && !changed && at >= 800) {
        Oru::AudioCodecInfo_t other = audioInfo;
        other.sampleRate = 44100;
        output.PutAudioInfo(other);
        // Two calls in a row, each differing from the one before. The output gets a codec change
        // to react to, while the audio frames sent afterwards still match their description.
        output.PutAudioInfo(audioInfo); // and back: the stream itself did not change
        changed = true;
      }
      return c.edit == nullptr || c.edit(unit, at);
    });
    if (c.republishes) {
      // The republish does not happen inside the send calls but on the output's monitor, hence the
      // wait.
      EXPECT_TRUE(WaitFor([&] { return CountContaining(m_log.Lines(), "RePublish to") > 0; }, 3000));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1200)); // two monitor rounds
    }
    if (c.checkRecording) {
      EXPECT_TRUE(output.Flush(5000));
    }
  }
  std::vector<std::string> const lines = m_log.Lines();
  // At least one, because a change may be noticed more than once before the republish takes
  // effect.
  EXPECT_GE(CountContaining(lines, c.line), 1u) << c.line;
  EXPECT_EQ(CountContaining(lines, "RePublish to") > 0, c.republishes);
  if (c.republishes) {
    // Server, port and application remain readable in the log, while the stream name and the query
    // are each replaced by asterisks.
    std::string const expected =
        "RePublish to rtmp://127.0.0.1:" + std::to_string(m_server.GetPort()) + "/live/***?***";
    EXPECT_GE(m_log.Count(expected), 1u);
  }
  EXPECT_EQ(CountContaining(lines, "Reinit output"), 0u);
  ExpectNoSecret(lines);
  ExpectNoSecret(m_ffmpegLog.Lines());
  // Where the shifted audio spoils the A/V relation for the whole run, only the log is judged.
  if (!c.checkRecording) {
    return;
  }
  std::string const recording = Recording(c.name);
  WaitForRecording(recording);
  std::vector<OruTest::FlvTag_t> const tags = OruTest::ReadFlvTags(recording);
  ASSERT_FALSE(tags.empty());
  if (c.republishes) {
    // The new stream is published after the republish.
    EXPECT_GT(tags.back().timestamp, 3000u) << tags.size() << " tags";
  } else {
    // A second video header would show that the stream had been started anew, which a rollback
    // must not cause.
    EXPECT_EQ(OruTest::CountSequenceHeaders(tags, 9), 1u);
  }
  uint32_t lastVideo = 0;
  for (OruTest::FlvTag_t const& tag : tags) {
    // Sequence headers are left out since they carry no picture, and republished streams because
    // they may begin a new timeline.
    if (tag.type == 9 && !tag.sequenceHeader && !c.republishes) {
      EXPECT_GE(tag.timestamp, lastVideo) << "a rollback continues the timeline";
      lastVideo = tag.timestamp;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, RePublishTest,
    ::testing::Values(RePublishCase_t{"ForwardJump",
                                      [](OruTest::SourceUnit_t& unit, int64_t at) {
                                        // Holds for each unit from 1500 ms on, audio and video
                                        // alike, so the stream jumps once and then runs on evenly:
                                        // 1500 becomes 5500 and 1540 becomes 5540.
                                        if (at >= 1500) {
                                          Shift(unit, 4000);
                                        }
                                        return true;
                                      },
                                      "Video timestamp jump, re-publish", true, false, true},
                      RePublishCase_t{"Rollback",
                                      [](OruTest::SourceUnit_t& unit, int64_t at) {
                                        // A unit at 1500 ms goes to 3500 ms before the start,
                                        // earlier than anything sent so far.
                                        if (at >= 1500) {
                                          Shift(unit, -5000);
                                        }
                                        return true;
                                      },
                                      "Video timestamp rollback detected!", false, false, true},
                      RePublishCase_t{"AudioAhead",
                                      [](OruTest::SourceUnit_t& unit, int64_t) {
                                        // Only audio moves, and from the first unit on, so it
                                        // leads the video by 4 s all the time and no single jump
                                        // occurs.
                                        if (!unit.video) {
                                          Shift(unit, 4000);
                                        }
                                        return true;
                                      },
                                      "Maybe the video stream changed , re-publish", true, false, false},
                      RePublishCase_t{"AudioInfoChange", nullptr, "Audio Codec Changed, re-publish", true, true, true}),
    [](auto const& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------- server restart

TEST_F(RtmpServerTest, PublishingResumesAfterTheServerRestarts) {
  std::string const source = OruTest::BroadcastTsFixture();
  ASSERT_FALSE(source.empty());
  std::string const recording = Recording("Restart");
  FfmpegRtmpOutput output;
  output.Configure({Url("Restart"), "", "", ""});
  // Feeding runs on its own thread, so the server can be stopped and started in the middle of the
  // stream.
  std::thread feeder([&] { OruTest::FeedTs(output, source, 4.0); });
  ASSERT_TRUE(WaitFor([&] { return output.GetStatus() == Oru::RTMP_CONNECTION_STATE_CONNECTED; }, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  m_server.Stop();
  // Measured with the server down, when the recording can no longer grow.
  size_t const before = OruTest::ReadFile(recording).size();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  ASSERT_TRUE(m_server.Start());
  feeder.join();
  EXPECT_TRUE(output.Flush(5000));
  WaitForRecording(recording);
  // The server records to the same path after its restart. The margin of 10000 bytes asks for more
  // than a few headers.
  EXPECT_GT(OruTest::ReadFile(recording).size(), before + 10000) << "publishing resumed";
  std::vector<std::string> const lines = m_log.Lines();
  EXPECT_GE(CountContaining(lines, "Reinit output"), 1u);
  // Feeding goes on during the outage of 700 ms, so an output that reconnected for each packet it
  // could not send would log far more lines.
  EXPECT_LE(CountContaining(lines, "Reinit output"), 3u) << "one reconnection per outage, not per packet";
  EXPECT_EQ(CountContaining(lines, "Send AVPacket failed!"), 0u);
  ExpectNoSecret(lines);
  ExpectNoSecret(m_ffmpegLog.Lines());
}

// ---------------------------------------------------------------- destruction

// A socket that accepts connections at the kernel level and never answers.
class SilentListener {
public:
  // The port is left at zero, so the system picks a free one, and getsockname reads it back.
  // accept is never called: the kernel completes connections from the backlog, so a client
  // connects and then waits for an RTMP answer that does not come.
  SilentListener() {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
    listen(m_fd, 8);
    m_port = ntohs(address.sin_port);
  }
  ~SilentListener() { close(m_fd); }
  int GetPort() const { return m_port; }

private:
  int m_fd = -1;
  int m_port = 0;
};

// What the output is busy with when it is destroyed: sending, retrying after a refusal, waiting
// for an answer, or republishing.
enum class Peer_e { CONNECTED, REFUSED, SILENT, REPUBLISHING };

struct DestroyCase_t {
  char const* name;
  Peer_e peer;
};

class DestroyTest : public RtmpServerTest, public ::testing::WithParamInterface<DestroyCase_t> {};

TEST_P(DestroyTest, ReturnsWithinHalfASecond) {
  DestroyCase_t const& c = GetParam();
  SilentListener silent;
  std::string url = Url(c.name);
  if (c.peer == Peer_e::REFUSED) {
    // Nothing listens on a free port, so connecting fails at once and the output spends its time
    // between attempts.
    url = "rtmp://127.0.0.1:" + std::to_string(OruTest::FindFreeLoopbackPort()) + "/live/" + KEY;
  } else if (c.peer == Peer_e::SILENT) {
    // Here connecting succeeds and the handshake hangs, so only an interruption from the output's
    // side can end the wait in time.
    url = "rtmp://127.0.0.1:" + std::to_string(silent.GetPort()) + "/live/" + KEY;
  }
  std::vector<uint8_t> const ts = OruTest::ReadFile(OruTest::BroadcastTsFixture());
  ASSERT_FALSE(ts.empty());
  auto output = std::make_unique<FfmpegRtmpOutput>();
  output->Configure({url, "", "", ""});
  Oru::AudioCodecInfo_t info;
  info.codec = Oru::AudioCodecInfo_t::CODEC_AAC;
  // Has to differ from the 44100 set further down, or the republishing case would see no change.
  info.sampleRate = 48000;
  output->PutAudioInfo(info);
  // A third of the stream is pushed without pacing, enough for the output to begin its set-up; no
  // more follows while it is destroyed.
  for (size_t offset = 0; offset + 188 <= ts.size() / 3; offset += 188) {
    output->SendPacket(Oru::TsPacket(ts.data() + offset));
  }
  if (c.peer == Peer_e::CONNECTED) {
    ASSERT_TRUE(WaitFor([&] { return output->GetStatus() == Oru::RTMP_CONNECTION_STATE_CONNECTED; }, 5000));
  } else if (c.peer == Peer_e::REPUBLISHING) {
    // The output must be connected first, as the changed audio info is meant to interrupt a
    // running publication.
    ASSERT_TRUE(WaitFor([&] { return output->GetStatus() == Oru::RTMP_CONNECTION_STATE_CONNECTED; }, 5000));
    info.sampleRate = 44100;
    output->PutAudioInfo(info);
    std::this_thread::sleep_for(std::chrono::milliseconds(600)); // the monitor is in its republish
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // in the set-up or its back-off
    EXPECT_NE(output->GetStatus(), Oru::RTMP_CONNECTION_STATE_CONNECTED);
    // Configuring again is not held up by the server either.
    auto const start = Clock::now();
    // The URL is the same, so what is timed is how fast the current attempt can be abandoned.
    output->Configure({url, "", "", ""});
    EXPECT_LT(ElapsedMs(start), 500);
    // Lets the new attempt get under way, so that the destruction below meets it in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  auto const start = Clock::now();
  // Only the destruction is timed. It must return within 500 ms whatever the peer is doing.
  output.reset();
  EXPECT_LT(ElapsedMs(start), 500);
  // Read after the output is gone, so lines logged during its destruction are searched as well.
  ExpectNoSecret(m_log.Lines());
}

INSTANTIATE_TEST_SUITE_P(Peers, DestroyTest,
                         ::testing::Values(DestroyCase_t{"Connected", Peer_e::CONNECTED},
                                           DestroyCase_t{"Refused", Peer_e::REFUSED},
                                           DestroyCase_t{"Silent", Peer_e::SILENT},
                                           DestroyCase_t{"Republishing", Peer_e::REPUBLISHING}),
                         [](auto const& param) { return std::string(param.param.name); });

// Waiting for the end of an output that never connected must not report
// everything as written.
TEST(FfmpegRtmpOutputTest, AFlushOfAnOutputThatNeverConnectedFails) {
  // This is a plain TEST without the server fixture, so it also runs where nginx is not installed.
  std::vector<uint8_t> const ts = OruTest::ReadFile(OruTest::BroadcastTsFixture());
  ASSERT_FALSE(ts.empty());
  FfmpegRtmpOutput output;
  output.Configure(
      {"rtmp://127.0.0.1:" + std::to_string(OruTest::FindFreeLoopbackPort()) + "/live/" + KEY, "", "", ""});
  for (size_t offset = 0; offset + 188 <= ts.size() / 3; offset += 188) {
    output.SendPacket(Oru::TsPacket(ts.data() + offset));
  }
  // False is required whether the wait gives up early or uses its full 5 s.
  EXPECT_FALSE(output.Flush(5000));
  EXPECT_NE(output.GetStatus(), Oru::RTMP_CONNECTION_STATE_CONNECTED);
}

// ---------------------------------------------------------------- units the tags cannot hold

TEST(FfmpegRtmpOutputTest, UnitsLargerThanTheirTagBufferAreDroppedWithOneLine) {
  Oru::AudioCodecInfo_t audioInfo;
  std::vector<OruTest::SourceUnit_t> const units = OruTest::LoadUnits(OruTest::AvTsFixture(), &audioInfo);
  ASSERT_FALSE(units.empty());
  std::string const path = OruTest::FixtureDirectory() + "/rtmp_output_oversized.flv";
  Tz::CLogCapture log;
  FfmpegRtmpOutput output;
  // A local file as target keeps network trouble out of a test that is only about sizes.
  output.Configure({path, "", "", ""});
  output.PutVideoInfo(AvcInfo());
  output.PutAudioInfo(audioInfo);
  output.SendVideoAu(Oru::AvcAu(units.front().unit)); // the first key frame, with SPS and PPS
  // A key frame slice of 6 MiB and a 1.5 MiB audio unit.
  std::vector<unsigned char> video(6 << 20, 0x5A);
  // An Annex B start code, 00 00 00 01, followed by 0x65, whose low five bits give NAL unit type
  // 5, an IDR slice.
  video[0] = video[1] = video[2] = 0;
  video[3] = 1;
  video[4] = 0x65;
  // 40 ms after the first key frame, an ordinary step, so the unit is not taken for a timestamp
  // jump.
  Oru::Pcr const time(units.front().unit.GetPts().GetValue() + 27000 * 40);
  output.SendVideoAu(Oru::AvcAu(Tz::CSlice<unsigned char>(video.data(), video.size()), time, time));
  // 3 << 19 is 1572864 bytes, or 1.5 MiB.
  std::vector<unsigned char> audio(3 << 19, 0x21);
  output.SendAudioAu(Oru::AccessUnit(Tz::CSlice<unsigned char>(audio.data(), audio.size()), time, time));
  // Each line appears once and with the full size: a unit that does not fit is dropped whole, not
  // cut.
  EXPECT_EQ(log.Count("FfmpegRtmpOutput: Video access unit of 6291456 bytes does not fit into a tag, dropped"), 1u);
  EXPECT_EQ(log.Count("FfmpegRtmpOutput: Audio access unit of 1572864 bytes does not fit into a tag, dropped"), 1u);
}

TEST(FfmpegRtmpOutputTest, IsRegisteredUnderFfmpeg) {
  InitializePlugin();
  // The output is asked for by name, as a host does, so this covers the registration and not just
  // the class.
  std::unique_ptr<Oru::RtmpOutput> output = Oru::PluginFactory<Oru::RtmpOutput>::Instance().Create("ffmpeg");
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(output->GetStatus(), Oru::RTMP_CONNECTION_STATE_IDLE);
}

// ---------------------------------------------------------------- reconnection timing (not in the default run)

// 20 server restarts during publishing; prints the time from the server's
// return to the first new bytes in its recording.
TEST_F(RtmpServerTest, DISABLED_ReconnectionTime) {
  std::string const source = OruTest::BroadcastTsFixture();
  std::vector<uint8_t> const ts = OruTest::ReadFile(source);
  std::string const recording = Recording("Timing");
  FfmpegRtmpOutput output;
  output.Configure({Url("Timing"), "", "", ""});
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    while (feeding.load()) {
      OruTest::FeedTs(output, source, 4.0); // loops: the rollback re-anchors, the muxer drops the overlap
    }
  });
  std::vector<int64_t> times;
  ASSERT_TRUE(WaitFor([&] { return output.GetStatus() == Oru::RTMP_CONNECTION_STATE_CONNECTED; }, 5000));
  for (int trial = 0; trial < 20; ++trial) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    m_server.Stop();
    // Varies the outage so that the server returns at different points of the output's retry
    // rhythm: 500 ms in trial 0, 597 in trial 1, and 576 in trial 8, where 776 % 700 leaves 76.
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + 97 * trial % 700));
    // Taken while the server is down, so any growth afterwards comes from the resumed stream.
    size_t const before = OruTest::ReadFile(recording).size();
    ASSERT_TRUE(m_server.Start());
    auto const start = Clock::now();
    // A trial without new bytes within 10 s adds no time; it shows only in the printed number of
    // trials.
    if (WaitFor([&] { return OruTest::ReadFile(recording).size() > before; }, 10000)) {
      times.push_back(ElapsedMs(start));
    }
  }
  feeding.store(false);
  // The feeder uses `output` and may be in the middle of a pass, so it has to finish before the
  // output is destroyed.
  feeder.join();
  // The percentiles below are read by position and the maximum from the end, so the times must be
  // in order.
  std::sort(times.begin(), times.end());
  ASSERT_FALSE(times.empty());
  // With all 20 times, p50 is the element at index 10 and p95 the one at index 19, which is then
  // the same as the maximum.
  std::printf("reconnection: %zu of 20 trials, p50 %lld ms, p95 %lld ms, max %lld ms\n", times.size(),
              static_cast<long long>(times[times.size() / 2]),
              static_cast<long long>(times[std::min(times.size() - 1, times.size() * 95 / 100)]),
              static_cast<long long>(times.back()));
}

} // namespace
