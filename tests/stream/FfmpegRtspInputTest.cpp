// The RTSP input against GStreamer's RTSP server on loopback (started by
// each test, stopped at its end), and its pure descriptions and decisions.

#include "stream/FfmpegRtspInput.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/parseutils.h>
}

#include "Fixture.h"
#include "Oru/AudioAccessUnit.h"
#include "Oru/Picture.h"
#include "Oru/Sound.h"
#include "Oru/VideoAccessUnit.h"
#include "RtspTestServer.h"
#include "Tz/MyPrintf.h"
#include "audio/FfmpegAacDecoder.h"
#include "common/FfmpegLogRouting.h"
#include "video/FfmpegAvcDecoder.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using OruTest::RtspTestServer;
using OruTest::TcpListener;

// Measured on the steady clock, so the limits checked against it are not moved by a wall-clock
// adjustment.
double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Polls every 10 ms, so the predicate runs many times and must not change what it checks. The last
// call after the deadline catches a condition that came true during the final sleep, and gives a
// zero time-out one try. The wait can overrun by one sleep plus the time of the predicate.
template <class Predicate> bool WaitFor(Predicate predicate, std::chrono::milliseconds timeout) {
  auto const deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (predicate()) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

// The time-out is in milliseconds, as in the configuration; the option rows below show it reaching
// FFmpeg in microseconds. Transport 1 asks for UDP, 0 and 2 for TCP.
Oru::RtspInputConfig_t MakeConfig(std::string const& url, uint32_t transport, uint32_t timeout = 5000) {
  Oru::RtspInputConfig_t config;
  config.url = url;
  config.transport = transport;
  config.timeout = timeout;
  return config;
}

// What an input delivered, with the time each unit came.
class Sink {
public:
  struct Video_t {
    Oru::VideoCodecInfo_t info;
    Oru::AccessUnit unit;
    Clock::time_point arrival;
  };
  // Keeps no arrival time: the waits in these tests look at video only, and audio is checked after
  // the session ends.
  struct Audio_t {
    Oru::AudioCodecInfo_t info;
    Oru::AccessUnit unit;
  };

  // The functors are bound to this object, so the sink has to outlive the input's deliveries. The
  // tests declare the sink before the input for that reason: locals are destroyed in reverse
  // order, the input first. Attach comes before Start so that no early unit is missed.
  void Attach(FfmpegRtspInput& input) {
    input.SubscribeVideo(Tz::MakeMemberFunctor<&Sink::OnVideo>(this));
    input.SubscribeAudio(Tz::MakeMemberFunctor<&Sink::OnAudio>(this));
  }

  // Called on the input's reading thread while the test thread polls, hence the lock. The arrival
  // time is taken with the lock held, so times in the vector never go backwards.
  void OnVideo(Oru::VideoCodecInfo_t const& info, Oru::AccessUnit const& unit) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_video.push_back({info, unit, Clock::now()});
  }
  void OnAudio(Oru::AudioCodecInfo_t const& info, Oru::AccessUnit const& unit) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_audio.push_back({info, unit});
  }

  // Returns a copy made under the lock, so a test can walk the units while deliveries go on. Later
  // units do not appear in it.
  std::vector<Video_t> Video() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_video;
  }
  std::vector<Audio_t> Audio() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_audio;
  }
  size_t VideoCount() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_video.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_video.clear();
    m_audio.clear();
  }
  // Waits for a video unit that arrived after `since` and satisfies `predicate`.
  template <class Predicate>
  bool WaitForVideo(Clock::time_point since, std::chrono::milliseconds timeout, Predicate predicate,
                    Clock::time_point* arrival = nullptr) const {
    // Every poll scans the units from the oldest on, so the match reported is the earliest one
    // that fits. The predicate runs with the sink's lock held and must not call back into the
    // sink: the mutex is not recursive. A default-constructed `since` is the clock's epoch and
    // accepts units already stored.
    return WaitFor(
        [&] {
          std::lock_guard<std::mutex> guard(m_lock);
          for (auto const& video : m_video) {
            if (video.arrival >= since && predicate(video)) {
              // Written on a match only; after a time-out the caller's variable keeps its old
              // value.
              if (arrival != nullptr) {
                *arrival = video.arrival;
              }
              return true;
            }
          }
          return false;
        },
        timeout);
  }

private:
  mutable std::mutex m_lock;
  std::vector<Video_t> m_video;
  std::vector<Audio_t> m_audio;
};

// The predicate for waits where the arrival of a unit is all that matters.
bool Any(Sink::Video_t const&) { return true; }

// Index of the unit holding the `skip`-th H.264 NAL unit of `type` after the
// first one (0: the first), or the unit count.
size_t FindUnitWithNal(std::vector<Sink::Video_t> const& video, int type, int skip) {
  for (size_t i = 0; i < video.size(); ++i) {
    unsigned char const* data = video[i].unit.GetData().GetData();
    uint64_t const size = video[i].unit.GetSize();
    // Written as j + 3 < size rather than j < size - 3, because the size is unsigned and a unit of
    // fewer than three bytes would wrap to a huge bound. It also keeps the header byte after the
    // start code in range.
    for (uint64_t j = 0; j + 3 < size; ++j) {
      // The three-byte pattern also matches the tail of a four-byte start code. The low five bits
      // of the next byte are the NAL unit type: 0x65 & 0x1F is 5, a slice of an IDR picture.
      if (data[j] == 0 && data[j + 1] == 0 && data[j + 2] == 1 && (data[j + 3] & 0x1F) == type) {
        // Each access unit is counted once, thanks to the break below: a key picture cut into
        // several slices holds several NAL units of type 5. With skip 1 the first key picture
        // lowers the counter to 0 and the second one is returned.
        if (skip-- == 0) {
          return i;
        }
        break;
      }
    }
  }
  return video.size();
}

// User and system time of the whole process, summed over its threads, so a spinning reading thread
// shows up here although the test thread sleeps.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// ---- Options and decisions ----

struct OptionRow_t {
  uint32_t transport;
  uint32_t timeoutMs;
  char const* expectedTransport;
  char const* expectedTimeout;
};

class ConnectOptionsTest : public ::testing::TestWithParam<OptionRow_t> {};

// Looks at the dictionary handed to FFmpeg without opening anything. The entries are asserted
// first because av_dict_get returns null for a missing key, which must not be dereferenced. The
// final count makes an additional option fail the test too.
TEST_P(ConnectOptionsTest, TransportAndTimeOut) {
  OptionRow_t const& row = GetParam();
  Oru::RtspInputConfig_t config;
  config.transport = row.transport;
  config.timeout = row.timeoutMs;
  Ffmpeg::DictionaryPtr const options = FfmpegRtspInput::MakeConnectOptions(config);
  AVDictionaryEntry const* transport = av_dict_get(options.get(), "rtsp_transport", nullptr, 0);
  AVDictionaryEntry const* timeout = av_dict_get(options.get(), "timeout", nullptr, 0);
  ASSERT_NE(transport, nullptr);
  ASSERT_NE(timeout, nullptr);
  EXPECT_STREQ(transport->value, row.expectedTransport);
  EXPECT_STREQ(timeout->value, row.expectedTimeout);
  EXPECT_EQ(av_dict_count(options.get()), 2);
}

// Milliseconds become a decimal string of microseconds: 250 gives "250000". A time-out of 0 is
// replaced by five seconds. In the last row 4294967 ms becomes 4294967000, above the largest
// signed 32-bit value of 2147483647, so the product needs a wider type. Transports 0 and 2 both
// select TCP.
INSTANTIATE_TEST_SUITE_P(Rows, ConnectOptionsTest,
                         ::testing::Values(OptionRow_t{1, 5000, "udp", "5000000"},
                                           OptionRow_t{0, 5000, "tcp", "5000000"}, OptionRow_t{2, 250, "tcp", "250000"},
                                           // 0 would wait for ever on a silent server.
                                           OptionRow_t{1, 0, "udp", "5000000"},
                                           // Beyond 32 bits once in microseconds.
                                           OptionRow_t{0, 4294967, "tcp", "4294967000"}));

// The rate of the running session, the rate a probe found, and whether the difference is worth a
// reconnection.
struct RateRow_t {
  AVRational stored;
  AVRational probed;
  bool changed;
};

class FrameRateChangeTest : public ::testing::TestWithParam<RateRow_t> {};

TEST_P(FrameRateChangeTest, ChangedBeyondFivePercent) {
  RateRow_t const& row = GetParam();
  EXPECT_EQ(FfmpegRtspInput::IsFrameRateChanged(row.stored, row.probed), row.changed)
      << row.stored.num << "/" << row.stored.den << " -> " << row.probed.num << "/" << row.probed.den;
}

// The comparison is by value: 30000/1001 is about 29.97, 0.1 % from 30, while 25 to 30 is 20 %. An
// unknown probed rate is never a change in these rows, so a poor probe does not break a working
// session. Unknown stored rates differ: 0/1 counts as changed once a rate is probed, 25/0 does
// not.
INSTANTIATE_TEST_SUITE_P(Rows, FrameRateChangeTest,
                         ::testing::Values(RateRow_t{{25, 1}, {25, 1}, false}, RateRow_t{{25, 1}, {30, 1}, true},
                                           RateRow_t{{25, 1}, {51, 2}, false},       // 2 %
                                           RateRow_t{{30000, 1001}, {30, 1}, false}, // same rate, other terms
                                           RateRow_t{{25, 1}, {50, 1}, true}, RateRow_t{{50, 1}, {25, 1}, true},
                                           RateRow_t{{0, 1}, {25, 1}, true}, // nothing stored, a rate probed
                                           RateRow_t{{0, 1}, {0, 1}, false},
                                           RateRow_t{{25, 1}, {0, 1}, false}, // the probe does not know
                                           RateRow_t{{25, 1}, {0, 0}, false}, RateRow_t{{25, 0}, {25, 1}, false}));

// A context whose streams are described by hand, as FFmpeg describes an RTSP session.
struct FakeSession_t {
  // Owns the streams added below. The pointers the two Add methods return are valid only as long
  // as this session lives.
  Ffmpeg::FormatContextPtr context{avformat_alloc_context()};

  // Sets r_frame_rate only; avg_frame_rate stays unset, so a test that needs the average has to
  // fill it in itself. The default time base is the 90 kHz clock that RTP uses for video.
  AVStream* AddVideo(AVCodecID codec, int width, int height, AVRational rate, AVRational timeBase = {1, 90000}) {
    AVStream* stream = avformat_new_stream(context.get(), nullptr);
    stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    stream->codecpar->codec_id = codec;
    stream->codecpar->width = width;
    stream->codecpar->height = height;
    stream->r_frame_rate = rate;
    stream->time_base = timeBase;
    return stream;
  }
  AVStream* AddAudio(AVCodecID codec, int rate, uint64_t mask, int extradataSize) {
    AVStream* stream = avformat_new_stream(context.get(), nullptr);
    stream->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    stream->codecpar->codec_id = codec;
    stream->codecpar->sample_rate = rate;
    // A mask of 0 leaves the channel layout undescribed, as for a stream whose channels are not
    // known.
    if (mask != 0) {
      av_channel_layout_from_mask(&stream->codecpar->ch_layout, mask);
    }
    if (extradataSize > 0) {
      // Allocated with FFmpeg's allocator because the context frees it together with the stream.
      // FFmpeg requires zeroed padding behind the data, as its readers may run past the end;
      // extradata_size leaves the padding out.
      stream->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(extradataSize + AV_INPUT_BUFFER_PADDING_SIZE));
      stream->codecpar->extradata_size = extradataSize;
    }
    // One tick per sample; the fallback to 1 avoids a zero denominator when the rate is unknown.
    stream->time_base = {1, rate > 0 ? rate : 1};
    return stream;
  }
};

// Compares the whole description, not just the codec, so a field that should have kept its default
// also fails the row. A video codec outside the three known ones is reported as CODEC_OTHER and
// still carries its size and rate.
TEST(RtspDescriptions, VideoCodecsAndPictureDescription) {
  struct Row_t {
    AVCodecID codec;
    Oru::VideoCodecInfo_t::Codec_e expected;
  } const rows[] = {{AV_CODEC_ID_MPEG2VIDEO, Oru::VideoCodecInfo_t::CODEC_MPEG2},
                    {AV_CODEC_ID_H264, Oru::VideoCodecInfo_t::CODEC_AVC},
                    {AV_CODEC_ID_HEVC, Oru::VideoCodecInfo_t::CODEC_HEVC},
                    {AV_CODEC_ID_MJPEG, Oru::VideoCodecInfo_t::CODEC_OTHER}};
  for (auto const& row : rows) {
    FakeSession_t session;
    AVStream const* stream = session.AddVideo(row.codec, 1920, 1080, {25, 1});
    Oru::VideoCodecInfo_t const info = FfmpegRtspInput::GetVideoCodecInfo(stream);
    Oru::VideoCodecInfo_t expected;
    expected.codec = row.expected;
    expected.picture.width = 1920;
    expected.picture.height = 1080;
    expected.picture.frameRateNum = 25;
    expected.picture.frameRateDen = 1;
    EXPECT_EQ(info, expected) << avcodec_get_name(row.codec);
  }
}

// 90000 frames a second on a time base of 1/90000 is one frame per tick, which says nothing about
// the real rate. It has to count as unknown (0/1) until avg_frame_rate offers a value, here 25/1,
// which the codec description then takes over as well.
TEST(RtspDescriptions, OneFramePerTickIsNoFrameRate) {
  FakeSession_t session;
  AVStream* stream = session.AddVideo(AV_CODEC_ID_H264, 640, 360, {90000, 1});
  EXPECT_EQ(av_cmp_q(FfmpegRtspInput::GetStreamFrameRate(stream), AVRational{0, 1}), 0);
  stream->avg_frame_rate = {25, 1};
  EXPECT_EQ(av_cmp_q(FfmpegRtspInput::GetStreamFrameRate(stream), AVRational{25, 1}), 0);
  Oru::VideoCodecInfo_t const info = FfmpegRtspInput::GetVideoCodecInfo(stream);
  EXPECT_EQ(info.picture.frameRateNum, 25);
  EXPECT_EQ(info.picture.frameRateDen, 1);
}

// For AAC the extradata decides: with a two-byte configuration the stream is CODEC_AAC, without
// one CODEC_AAC_ADTS. MPEG layers 1 and 2 share one value. Opus gives CODEC_NONE, yet the sample
// rate and channels are filled in all the same.
TEST(RtspDescriptions, AudioCodecsAndDescription) {
  struct Row_t {
    AVCodecID codec;
    int extradataSize;
    Oru::AudioCodecInfo_t::Codec_e expected;
  } const rows[] = {{AV_CODEC_ID_AAC, 2, Oru::AudioCodecInfo_t::CODEC_AAC},
                    {AV_CODEC_ID_AAC, 0, Oru::AudioCodecInfo_t::CODEC_AAC_ADTS},
                    {AV_CODEC_ID_AAC_LATM, 0, Oru::AudioCodecInfo_t::CODEC_AAC_LATM},
                    {AV_CODEC_ID_MP1, 0, Oru::AudioCodecInfo_t::CODEC_MPEG_AUDIO},
                    {AV_CODEC_ID_MP2, 0, Oru::AudioCodecInfo_t::CODEC_MPEG_AUDIO},
                    {AV_CODEC_ID_AC3, 0, Oru::AudioCodecInfo_t::CODEC_AC3},
                    {AV_CODEC_ID_EAC3, 0, Oru::AudioCodecInfo_t::CODEC_EAC3},
                    {AV_CODEC_ID_OPUS, 0, Oru::AudioCodecInfo_t::CODEC_NONE}};
  for (auto const& row : rows) {
    FakeSession_t session;
    AVStream const* stream = session.AddAudio(row.codec, 48000, AV_CH_LAYOUT_5POINT1_BACK, row.extradataSize);
    Oru::AudioCodecInfo_t const info = FfmpegRtspInput::GetAudioCodecInfo(stream);
    Oru::AudioCodecInfo_t expected;
    expected.codec = row.expected;
    expected.sampleRate = 48000;
    expected.channelConfig = Oru::AudioCodecInfo_t::CHANNEL_CONFIG_5_1;
    expected.bitsPerSample = Oru::AudioCodecInfo_t::BITS_PER_SAMPLE_32;
    EXPECT_EQ(info, expected) << avcodec_get_name(row.codec) << " extradata " << row.extradataSize;
  }
}

// The second stream of each kind differs from the first in every value checked, so a description
// that took the last stream, or mixed the two, would fail. Audio comes first in the context to
// show that the order of the kinds does not matter.
TEST(RtspDescriptions, OnlyTheFirstVideoAndAudioStreamsCount) {
  FakeSession_t session;
  session.AddAudio(AV_CODEC_ID_AAC, 44100, AV_CH_LAYOUT_STEREO, 2);
  session.AddVideo(AV_CODEC_ID_H264, 1280, 720, {50, 1});
  session.AddVideo(AV_CODEC_ID_HEVC, 320, 240, {25, 1});
  session.AddAudio(AV_CODEC_ID_MP2, 32000, AV_CH_LAYOUT_MONO, 0);
  FfmpegRtspInput::StreamInfo_t const info = FfmpegRtspInput::GetStreamInfo(session.context.get());
  EXPECT_TRUE(info.hasVideo);
  EXPECT_EQ(info.videoCodec, Oru::VideoCodecInfo_t::CODEC_AVC);
  EXPECT_EQ(info.width, 1280);
  EXPECT_EQ(info.height, 720);
  EXPECT_EQ(av_cmp_q(info.frameRate, AVRational{50, 1}), 0);
  EXPECT_TRUE(info.hasAudio);
  EXPECT_EQ(info.audioCodec, Oru::AudioCodecInfo_t::CODEC_AAC);
  EXPECT_EQ(info.sampleRate, 44100);
  EXPECT_EQ(info.channelConfig, Oru::AudioCodecInfo_t::CHANNEL_CONFIG_STEREO);
}

// Starts from one complete description and changes one aspect per row. A known value that differs
// calls for a reconnection; a value the probe could not determine (zero size, rate or channel
// count, or no streams at all) does not.
TEST(RtspDescriptions, ProbeChangesThatReconnect) {
  FfmpegRtspInput::StreamInfo_t stored;
  stored.hasVideo = true;
  stored.videoCodec = Oru::VideoCodecInfo_t::CODEC_AVC;
  stored.width = 1920;
  stored.height = 1080;
  stored.frameRate = {25, 1};
  stored.hasAudio = true;
  stored.audioCodec = Oru::AudioCodecInfo_t::CODEC_AAC;
  stored.sampleRate = 48000;
  stored.channelCount = 2;
  stored.channelConfig = Oru::AudioCodecInfo_t::CHANNEL_CONFIG_STEREO;

  using Info_t = FfmpegRtspInput::StreamInfo_t;
  struct Row_t {
    char const* name;
    // A plain function pointer is enough since the lambdas capture nothing; a lambda with captures
    // would not convert.
    void (*change)(Info_t&);
    bool changed;
  } const rows[] = {
      {"same", [](Info_t&) {}, false},
      {"size", [](Info_t& i) { i.width = 1280, i.height = 720; }, true},
      {"codec", [](Info_t& i) { i.videoCodec = Oru::VideoCodecInfo_t::CODEC_HEVC; }, true},
      {"rate 30",
       [](Info_t& i) {
         i.frameRate = {30, 1};
       },
       true},
      {"rate 25.5",
       [](Info_t& i) {
         i.frameRate = {51, 2};
       },
       false},
      {"no size", [](Info_t& i) { i.width = 0, i.height = 0; }, false},
      {"no rate",
       [](Info_t& i) {
         i.frameRate = {0, 1};
       },
       false},
      {"audio rate", [](Info_t& i) { i.sampleRate = 44100; }, true},
      {"audio layout", [](Info_t& i) { i.channelConfig = Oru::AudioCodecInfo_t::CHANNEL_CONFIG_MONO; }, true},
      {"audio codec", [](Info_t& i) { i.audioCodec = Oru::AudioCodecInfo_t::CODEC_AAC_LATM; }, true},
      {"no audio rate", [](Info_t& i) { i.sampleRate = 0; }, false},
      {"no channels",
       [](Info_t& i) { i.channelCount = 0, i.channelConfig = Oru::AudioCodecInfo_t::CHANNEL_CONFIG_MONO; }, false},
      {"no streams", [](Info_t& i) { i.hasVideo = false, i.hasAudio = false, i.width = 1; }, false},
  };
  // The "no channels" and "no streams" rows also alter a value that would otherwise count, the
  // layout and the width. They show that the missing count or stream makes that value irrelevant.
  // Each row starts from a fresh copy, so changes do not add up.
  for (auto const& row : rows) {
    Info_t probed = stored;
    row.change(probed);
    EXPECT_EQ(FfmpegRtspInput::IsStreamInfoChanged(stored, probed), row.changed) << row.name;
  }
}

// ---- Against the server ----

class RtspInputTest : public ::testing::Test {
protected:
  // GoogleTest runs this once for each suite derived from this fixture, so in a full run the
  // routing is installed repeatedly in one process. The error level matters to the tests that
  // count captured lines: warnings and information from FFmpeg would otherwise be among them.
  static void SetUpTestSuite() {
    av_log_set_level(AV_LOG_ERROR);
    RouteFfmpegLog();
  }
};

// `seconds` is the length of the window in media time, not the running time of the test. `name`
// becomes part of the test's name, so it may hold only letters, digits and underscores.
struct SessionRow_t {
  char const* name;
  uint32_t transport;
  int width;
  int height;
  bool sliced;
  int seconds;
  bool inBandParameterSets = true;
};

class RtspSessionTest : public RtspInputTest, public ::testing::WithParamInterface<SessionRow_t> {};

// Units of a session: whole pictures with a start code, a presentation time
// and no decoding time, at the source's rate and size; they decode through
// the plug-in's own decoders without a single error line.
TEST_P(RtspSessionTest, UnitsDecodeAtTheSourceRate) {
  SessionRow_t const& row = GetParam();
  RtspTestServer::Options_t options;
  options.width = row.width;
  options.height = row.height;
  options.sliced = row.sliced;
  options.inBandParameterSets = row.inBandParameterSets;
  RtspTestServer server(options);
  ASSERT_TRUE(server.IsListening());

  Sink sink;
  auto input = std::make_unique<FfmpegRtspInput>();
  sink.Attach(*input);
  input->Configure(MakeConfig(server.GetUrl(), row.transport));
  input->Start();
  // Start opens the session before it returns, so the connection can be checked without waiting.
  ASSERT_TRUE(input->IsConnected());
  // Enough units for the window, counted by their own times.
  int const expected = row.seconds * 25;
  // The ten spare units make sure the window is complete: for 10 s the test wants 250 units and
  // waits for 260. The time limit allows ten seconds more than the media lasts.
  ASSERT_TRUE(WaitFor([&] { return sink.VideoCount() >= static_cast<size_t>(expected + 10); },
                      std::chrono::seconds(row.seconds + 10)));
  // Has to be read before the input is destroyed on the next line. Destroying it ends the
  // deliveries, so the two copies taken afterwards are final and cannot miss a late unit.
  uint64_t const bytes = input->GetByteCount();
  input.reset();
  std::vector<Sink::Video_t> const video = sink.Video();
  std::vector<Sink::Audio_t> const audio = sink.Audio();
  EXPECT_GT(bytes, 0u);

  Oru::VideoCodecInfo_t expectedInfo;
  expectedInfo.codec = Oru::VideoCodecInfo_t::CODEC_AVC;
  expectedInfo.picture.width = row.width;
  expectedInfo.picture.height = row.height;
  expectedInfo.picture.frameRateNum = 25;
  expectedInfo.picture.frameRateDen = 1;
  std::set<int64_t> times;
  Oru::Pcr first;
  int inWindow = 0;
  for (size_t i = 0; i < video.size(); ++i) {
    Oru::AccessUnit const& unit = video[i].unit;
    // Asserted, not just expected, because the start code check reads the first four bytes.
    ASSERT_GE(unit.GetSize(), 4u);
    unsigned char const* data = unit.GetData().GetData();
    EXPECT_TRUE(data[0] == 0 && data[1] == 0 && (data[2] == 1 || (data[2] == 0 && data[3] == 1))) << "unit " << i;
    EXPECT_FALSE(unit.GetDts().IsValid()) << "unit " << i;
    EXPECT_EQ(video[i].info, expectedInfo) << "unit " << i;
    // A unit without a time is tolerated in first place only, and it takes no part in the window
    // count, which starts at the first valid time.
    if (!unit.GetPts().IsValid()) {
      EXPECT_EQ(i, 0u) << "only the first unit may come without a time";
      continue;
    }
    // Insertion fails on a time already seen, which is how a picture delivered in two pieces would
    // show.
    EXPECT_TRUE(times.insert(unit.GetPts().GetValue()).second) << "two units of one time: unit " << i;
    if (!first.IsValid()) {
      first = unit.GetPts();
    }
    // The window is half open: a unit exactly `seconds` after the first one is outside, so 10 s at
    // 25 pictures a second make 250 and not 251. Counting by presentation time keeps network
    // jitter out of the result.
    if (unit.GetPts().GetValue() - first.GetValue() < int64_t{row.seconds} * Oru::Pcr::CLOCK_FREQUENCY) {
      ++inWindow;
    }
  }
  // Two per cent, but at least one unit: 5 of 250 for the ten-second rows, and 1.5 of 75, so
  // effectively one unit, for the three-second rows.
  EXPECT_NEAR(inWindow, expected, std::max(1.0, expected * 0.02));

  ASSERT_FALSE(audio.empty());
  Oru::AudioCodecInfo_t expectedAudio;
  expectedAudio.codec = Oru::AudioCodecInfo_t::CODEC_AAC;
  expectedAudio.sampleRate = 48000;
  expectedAudio.channelConfig = Oru::AudioCodecInfo_t::CHANNEL_CONFIG_STEREO;
  expectedAudio.bitsPerSample = Oru::AudioCodecInfo_t::BITS_PER_SAMPLE_32;
  for (auto const& unit : audio) {
    EXPECT_EQ(unit.info, expectedAudio);
  }

  // Decoding: one picture per unit (a picture split into slices is still
  // one), also for a decoder that joins at a later key picture.
  Tz::CLogCapture log;
  // The second join point is the unit with the second IDR picture. If the session held only one,
  // the search returns the unit count and the assertion in the loop reports it.
  size_t const joins[] = {0, FindUnitWithNal(video, 5, 1)};
  for (size_t const start : joins) {
    ASSERT_LT(start, video.size());
    // Declared outside the decoder's block, so the counters outlive the decoder that writes to
    // them. They are atomic because the decoder is set to use several threads.
    std::atomic<uint64_t> pictures{0};
    std::atomic<int64_t> width{0};
    {
      FfmpegAvcDecoder decoder;
      Oru::VideoDecoder::Config_t config;
      config.threadCount = 4;
      decoder.Configure(config);
      decoder.Subscribe(Tz::CFunctor<void(Oru::Picture const&)>::FromCallable([&](Oru::Picture const& picture) {
        ++pictures;
        width = picture.GetWidth();
      }));
      for (size_t i = start; i < video.size(); ++i) {
        decoder.PutAu(Oru::VideoAccessUnit(video[i].unit, video[i].info));
      }
      // A decoder may still hold pictures after the last unit; draining brings them out before the
      // count is compared.
      decoder.Drain();
    }
    EXPECT_EQ(pictures.load(), video.size() - start) << "from unit " << start;
    EXPECT_EQ(width.load(), row.width) << "from unit " << start;
  }

  std::atomic<uint64_t> samples{0};
  {
    FfmpegAacDecoder decoder;
    decoder.Subscribe(Tz::CFunctor<void(Oru::Sound const&)>::FromCallable(
        [&](Oru::Sound const& sound) { samples += sound.GetSampleCount(); }));
    for (auto const& unit : audio) {
      decoder.PutAu(Oru::AudioAccessUnit(unit.unit, unit.info));
    }
    decoder.Drain();
  }
  // An AAC frame holds 1024 samples per channel, so each audio unit has to be exactly one whole
  // frame.
  EXPECT_EQ(samples.load(), audio.size() * 1024);
  // The capture began after the session had ended, so it covers the two video passes and the audio
  // pass. One complaint from a decoder, for instance about a missing parameter set or slice, fails
  // the test.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{});
}

// Between them the rows cover all three transport values, one and several slices per picture, and
// a picture size that spreads over many packets.
INSTANTIATE_TEST_SUITE_P(Rows, RtspSessionTest,
                         ::testing::Values(SessionRow_t{"Tcp", 0, 640, 360, false, 10},
                                           SessionRow_t{"UdpSliced", 1, 640, 360, true, 10},
                                           SessionRow_t{"TcpFullHdSliced", 2, 1920, 1080, true, 3},
                                           // Key pictures get the session description's parameter sets.
                                           SessionRow_t{"TcpParameterSetsOutOfBand", 0, 640, 360, false, 3, false}),
                         [](::testing::TestParamInfo<SessionRow_t> const& rowInfo) { return rowInfo.param.name; });

// `serverProtocols` is what the server permits, `transport` what the client is configured for;
// `connects` says whether the two agree.
struct TransportRow_t {
  char const* name;
  char const* serverProtocols;
  uint32_t transport;
  bool connects;
};

class RtspTransportTest : public RtspInputTest, public ::testing::WithParamInterface<TransportRow_t> {};

// A server that allows one lower transport only serves the client that asks for it.
TEST_P(RtspTransportTest, TheConfiguredTransportIsAskedFor) {
  TransportRow_t const& row = GetParam();
  RtspTestServer::Options_t options;
  options.protocols = row.serverProtocols;
  options.audio = false;
  RtspTestServer server(options);
  ASSERT_TRUE(server.IsListening());
  Sink sink;
  FfmpegRtspInput input;
  sink.Attach(input);
  input.Configure(MakeConfig(server.GetUrl(), row.transport));
  input.Start();
  // A refused transport leaves the input running but not connected: it is still started and goes
  // on trying, which the last check of this test confirms. The refused rows wait just one second,
  // since there the proof is that nothing comes.
  EXPECT_EQ(input.IsConnected(), row.connects);
  EXPECT_EQ(sink.WaitForVideo(Clock::time_point(), row.connects ? 5000ms : 1000ms, Any), row.connects);
  EXPECT_TRUE(input.IsRunning());
}

INSTANTIATE_TEST_SUITE_P(Rows, RtspTransportTest,
                         ::testing::Values(TransportRow_t{"TcpServerTcpClient", "tcp", 0, true},
                                           TransportRow_t{"TcpServerUdpClient", "tcp", 1, false},
                                           TransportRow_t{"UdpServerUdpClient", "udp", 1, true},
                                           TransportRow_t{"UdpServerTcpClient", "udp", 2, false}),
                         [](::testing::TestParamInfo<TransportRow_t> const& rowInfo) { return rowInfo.param.name; });

// A `timeoutMs` of 0 is passed on as it is, to show in a live session that the input puts its own
// limit in its place.
struct ReconnectRow_t {
  char const* name;
  uint32_t transport;
  uint32_t timeoutMs;
};

class RtspReconnectTest : public RtspInputTest, public ::testing::WithParamInterface<ReconnectRow_t> {};

// The server goes and comes back: the session is gone, the input waits
// (without burning a core) and the monitor reconnects.
TEST_P(RtspReconnectTest, TheMonitorReconnectsToAReturningServer) {
  ReconnectRow_t const& row = GetParam();
  RtspTestServer::Options_t options;
  options.audio = false;
  auto server = std::make_unique<RtspTestServer>(options);
  ASSERT_TRUE(server->IsListening());
  // The first server chose a port itself; its successor must listen on the same one, because the
  // input keeps the URL it was configured with.
  options.port = server->GetPort();

  Sink sink;
  FfmpegRtspInput input;
  sink.Attach(input);
  input.Configure(MakeConfig(server->GetUrl(), row.transport, row.timeoutMs));
  input.Start();
  ASSERT_TRUE(sink.WaitForVideo(Clock::time_point(), 5000ms, Any));

  server->Kill();
  auto const gone = Clock::now();
  // A time-out of 0 would leave a UDP read waiting for ever.
  ASSERT_TRUE(WaitFor([&] { return !input.IsConnected(); }, 8000ms));
  // The five-second read time-out, given or substituted for 0, plus a margin.
  EXPECT_LT(SecondsSince(gone), 6.5);
  // A thread that looped on the read error would use up to two seconds of processor time during
  // the two-second sleep, well above the limit of 0.5. The measurement starts after the loss was
  // noticed, so receiving video is not part of it.
  double const cpuBefore = ProcessCpuSeconds();
  std::this_thread::sleep_for(2000ms);
  EXPECT_LT(ProcessCpuSeconds() - cpuBefore, 0.5) << "the reading thread spins after a read error";
  EXPECT_TRUE(input.IsRunning());

  // The new server is constructed before the old object is destroyed by the assignment, so Kill
  // must already have released the port.
  server = std::make_unique<RtspTestServer>(options);
  ASSERT_TRUE(server->IsListening());
  // Taken once the server listens. Units of the first session arrived earlier and so cannot
  // satisfy the wait below.
  auto const back = Clock::now();
  Clock::time_point arrival;
  ASSERT_TRUE(sink.WaitForVideo(back, 12000ms, Any, &arrival));
  std::printf("first unit %.2f s after the server came back\n", std::chrono::duration<double>(arrival - back).count());
  EXPECT_TRUE(input.IsConnected());
  // The first connection and the one successful reconnection. Attempts that failed while the
  // server was away are not counted.
  EXPECT_EQ(input.GetConnectionCount(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Rows, RtspReconnectTest,
                         ::testing::Values(ReconnectRow_t{"Tcp", 0, 5000}, ReconnectRow_t{"UdpWithoutTimeOut", 1, 0}),
                         [](::testing::TestParamInfo<ReconnectRow_t> const& rowInfo) { return rowInfo.param.name; });

// The source starts at 640x360 and 25/1; each row gives the new values and whether the probe
// should act on them. The rate is a string because the server takes it that way.
struct ChangeRow_t {
  char const* name;
  int width;
  int height;
  char const* rate;
  bool reconnects;
};

class RtspChangedSourceTest : public RtspInputTest, public ::testing::WithParamInterface<ChangeRow_t> {};

// New sessions get new parameters: the probe sees them and the input reconnects.
TEST_P(RtspChangedSourceTest, AProbeReconnectsOnAChange) {
  ChangeRow_t const& row = GetParam();
  RtspTestServer::Options_t options;
  options.audio = false;
  RtspTestServer server(options);
  ASSERT_TRUE(server.IsListening());
  Sink sink;
  FfmpegRtspInput input;
  sink.Attach(input);
  input.Configure(MakeConfig(server.GetUrl(), 0));
  input.Start();
  ASSERT_TRUE(sink.WaitForVideo(Clock::time_point(), 5000ms, Any));
  // The same text is parsed into a fraction for the comparison with the delivered units, so the
  // row has to state the rate only once.
  AVRational rate{0, 1};
  ASSERT_GE(av_parse_video_rate(&rate, row.rate), 0);
  ASSERT_TRUE(server.SetVideo(row.width, row.height, row.rate));
  auto const changed = Clock::now();
  if (row.reconnects) {
    Clock::time_point arrival;
    // Units of the old session keep coming until the input reconnects, so a late arrival alone
    // proves nothing; the unit has to carry the new size and rate. The rates are compared as
    // values, since equal fractions may be written in different terms.
    ASSERT_TRUE(sink.WaitForVideo(
        changed, 8000ms,
        [&](Sink::Video_t const& v) {
          return v.info.picture.width == row.width &&
                 av_cmp_q(AVRational{static_cast<int>(v.info.picture.frameRateNum),
                                     static_cast<int>(v.info.picture.frameRateDen)},
                          rate) == 0;
        },
        &arrival));
    std::printf("new parameters %.2f s after the change\n", std::chrono::duration<double>(arrival - changed).count());
    // A probe (about a second) every two seconds, then the new connection.
    EXPECT_LT(std::chrono::duration<double>(arrival - changed).count(), 6.0);
    EXPECT_EQ(input.GetConnectionCount(), 2u);
  } else {
    // Several probes' worth.
    std::this_thread::sleep_for(5000ms);
    EXPECT_EQ(input.GetConnectionCount(), 1u);
    EXPECT_TRUE(input.IsConnected());
  }
}

// 25 to 30 is a change of 20 %; 25 to 25.5 is 2 % and stays under the limit, so that session must
// go on undisturbed.
INSTANTIATE_TEST_SUITE_P(Rows, RtspChangedSourceTest,
                         ::testing::Values(ChangeRow_t{"Size", 320, 180, "25/1", true},
                                           ChangeRow_t{"Rate30", 640, 360, "30/1", true},
                                           ChangeRow_t{"Rate25point5", 640, 360, "51/2", false}),
                         [](::testing::TestParamInfo<ChangeRow_t> const& rowInfo) { return rowInfo.param.name; });

// A source that never answers: Start returns after the time-out with no
// reading thread; the monitor tries again about every seven seconds; a stop
// by the host aborts the monitor's attempt in progress and nothing restarts.
TEST_F(RtspInputTest, AnUnansweringSourceIsRetriedEverySevenSecondsUntilTheHostStops) {
  TcpListener listener(TcpListener::HOLD);
  ASSERT_GT(listener.GetPort(), 0);
  Sink sink;
  FfmpegRtspInput input;
  sink.Attach(input);
  input.Configure(MakeConfig("rtsp://127.0.0.1:" + std::to_string(listener.GetPort()) + "/test", 0, 1000));
  auto const started = Clock::now();
  input.Start();
  // The configured time-out is 1000 ms, and Start blocks for it because the listener accepts the
  // connection but says nothing.
  EXPECT_NEAR(SecondsSince(started), 1.0, 0.5);
  EXPECT_FALSE(input.IsConnected());
  EXPECT_TRUE(input.IsRunning());

  // The first connection comes from Start, the next two from the monitor. At the longest period
  // allowed below, 9.5 s, they take 19 s, which fits the limit.
  ASSERT_TRUE(listener.WaitForConnections(3, 20000ms));
  std::vector<Clock::time_point> const times = listener.GetConnectionTimes();
  for (size_t i = 1; i < times.size(); ++i) {
    double const period = std::chrono::duration<double>(times[i] - times[i - 1]).count();
    EXPECT_GT(period, 5.5) << "attempt " << i;
    EXPECT_LT(period, 9.5) << "attempt " << i;
  }
  // The third attempt is waiting for its answer now.
  std::this_thread::sleep_for(200ms);
  auto const stopping = Clock::now();
  input.Stop();
  // Of the one-second time-out about 0.8 s is left at this point, so a stop that merely waited for
  // the attempt to expire would exceed the limit.
  EXPECT_LT(SecondsSince(stopping), 0.5);
  EXPECT_FALSE(input.IsRunning());
  // Longer than the retry period of about seven seconds, so a monitor still at work would show up
  // as a fourth connection.
  std::this_thread::sleep_for(8500ms);
  EXPECT_EQ(listener.GetConnectionTimes().size(), 3u) << "the monitor restarted a stopped input";
  EXPECT_EQ(sink.VideoCount(), 0u);
  EXPECT_EQ(input.GetConnectionCount(), 0u);
}

// A stop from another thread aborts a Start that is still opening.
TEST_F(RtspInputTest, AStopAbortsAnOpenInProgress) {
  TcpListener listener(TcpListener::HOLD);
  FfmpegRtspInput input;
  input.Configure(MakeConfig("rtsp://127.0.0.1:" + std::to_string(listener.GetPort()) + "/test", 0, 5000));
  // Start blocks for up to five seconds here, so it needs a thread of its own. The wait for the
  // connection makes sure that it has reached the network before it is stopped.
  std::thread starter([&] { input.Start(); });
  ASSERT_TRUE(listener.WaitForConnections(1, 3000ms));
  std::this_thread::sleep_for(100ms);
  auto const stopping = Clock::now();
  input.Stop();
  // Taken before the join, so it covers the stop alone. The checks after the join show that the
  // aborted Start did not leave the input running.
  double const stopTime = SecondsSince(stopping);
  starter.join();
  EXPECT_LT(stopTime, 0.5);
  EXPECT_FALSE(input.IsRunning());
  EXPECT_FALSE(input.IsConnected());
}

// The monitor reconnects a changed source while a subscriber holds the
// reading thread; the host stops meanwhile. The stop wins: the monitor does
// not open the source again afterwards.
TEST_F(RtspInputTest, AStopByTheHostWinsOverAReconnectInProgress) {
  RtspTestServer::Options_t options;
  options.audio = false;
  RtspTestServer server(options);
  ASSERT_TRUE(server.IsListening());
  FfmpegRtspInput input;
  std::atomic<bool> block{false};
  std::atomic<int> units{0};
  input.SubscribeVideo(
      FfmpegRtspInput::VideoFunctor_t::FromCallable([&](Oru::VideoCodecInfo_t const&, Oru::AccessUnit const&) {
        ++units;
        // The exchange clears the flag, so a single delivery sleeps and later units pass at once.
        if (block.exchange(false)) {
          std::this_thread::sleep_for(3000ms);
        }
      }));
  input.Configure(MakeConfig(server.GetUrl(), 0));
  input.Start();
  ASSERT_TRUE(WaitFor([&] { return units.load() > 0; }, 5000ms));
  ASSERT_TRUE(server.SetVideo(320, 180, "25/1"));
  // Set after the source has changed. The next unit then holds the reading thread for three
  // seconds, and the stop after 2.5 s falls inside that hold.
  block = true;
  std::this_thread::sleep_for(2500ms); // the probe has seen the change; the reconnection waits for the subscriber
  input.Stop();
  EXPECT_FALSE(input.IsRunning());
  // Long enough for the subscriber to return and for another two-second probe interval to pass. A
  // monitor that resumed its reconnection would then raise the connection count to 2.
  std::this_thread::sleep_for(3000ms);
  EXPECT_FALSE(input.IsRunning());
  EXPECT_FALSE(input.IsConnected());
  EXPECT_EQ(input.GetConnectionCount(), 1u);
}

// The state in which the input is destroyed: streaming, waiting on a silent server, disconnected,
// or in the middle of opening a connection to a silent server.
struct TeardownRow_t {
  char const* name;
  enum Phase_e { CONNECTED, FROZEN, SERVER_GONE, RECONNECTING_TO_FROZEN } phase;
};

class RtspTeardownTest : public RtspInputTest, public ::testing::WithParamInterface<TeardownRow_t> {};

// Destruction takes well under a second whatever the server does.
TEST_P(RtspTeardownTest, DestructionIsQuick) {
  TeardownRow_t const& row = GetParam();
  RtspTestServer::Options_t options;
  options.audio = false;
  RtspTestServer server(options);
  ASSERT_TRUE(server.IsListening());
  Sink sink;
  auto input = std::make_unique<FfmpegRtspInput>();
  sink.Attach(*input);
  // A time-out of 1.5 s, three times the limit for the destruction, so waiting for a blocked call
  // to expire would be noticed.
  input->Configure(MakeConfig(server.GetUrl(), 0, 1500));
  input->Start();
  ASSERT_TRUE(sink.WaitForVideo(Clock::time_point(), 5000ms, Any));
  switch (row.phase) {
  case TeardownRow_t::CONNECTED:
    std::this_thread::sleep_for(1500ms); // a probe or two
    break;
  case TeardownRow_t::FROZEN:
    server.Freeze();
    std::this_thread::sleep_for(1500ms); // the read and the probe wait for answers
    break;
  case TeardownRow_t::SERVER_GONE:
    server.Kill();
    ASSERT_TRUE(WaitFor([&] { return !input->IsConnected(); }, 5000ms));
    std::this_thread::sleep_for(1500ms);
    break;
  // The longest way to its phase: the read must fail first, then the monitor must start an
  // attempt. An attempt begun about seven seconds after the loss lasts until about 8.5 s, so at
  // 7.8 s it should be in progress.
  case TeardownRow_t::RECONNECTING_TO_FROZEN:
    server.Freeze();
    // FFmpeg gives up on a silent TCP session after about twice the time-out.
    ASSERT_TRUE(WaitFor([&] { return !input->IsConnected(); }, 10000ms));
    // The monitor's seventh check opens anew, which waits up to the time-out.
    std::this_thread::sleep_for(7800ms);
    break;
  }
  auto const destroying = Clock::now();
  input.reset();
  EXPECT_LT(SecondsSince(destroying), 0.5);
  // Counted after the destructor has returned; an unchanged count 200 ms later shows that no
  // thread is still delivering to the sink.
  size_t const delivered = sink.VideoCount();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sink.VideoCount(), delivered);
}

INSTANTIATE_TEST_SUITE_P(Rows, RtspTeardownTest,
                         ::testing::Values(TeardownRow_t{"Connected", TeardownRow_t::CONNECTED},
                                           TeardownRow_t{"ServerFrozen", TeardownRow_t::FROZEN},
                                           TeardownRow_t{"ServerGone", TeardownRow_t::SERVER_GONE},
                                           TeardownRow_t{"ReconnectingToFrozenServer",
                                                         TeardownRow_t::RECONNECTING_TO_FROZEN}),
                         [](::testing::TestParamInfo<TeardownRow_t> const& rowInfo) { return rowInfo.param.name; });

// Calls made by a subscriber on the reading thread.
TEST_F(RtspInputTest, AStopFromASubscriberEndsDeliveryWhenItReturns) {
  RtspTestServer::Options_t options;
  RtspTestServer server(options);
  ASSERT_TRUE(server.IsListening());
  FfmpegRtspInput input;
  std::atomic<int> calls{0};
  std::atomic<int> after{0};
  std::atomic<bool> stopped{false};
  // One generic lambda serves both kinds, as the type of the codec description is left open. Video
  // and audio therefore share the counter, and the tenth unit of either kind triggers the stop.
  auto const subscriber = [&](auto const&, Oru::AccessUnit const&) {
    if (stopped) {
      ++after;
      return;
    }
    if (++calls == 10) {
      // Runs on the reading thread, which cannot wait for its own end. Stop has to return here and
      // let the thread leave once the subscriber is done. The flag is set after it, so whatever is
      // delivered from then on is counted in `after`.
      input.Stop();
      stopped = true;
    }
  };
  input.SubscribeVideo(FfmpegRtspInput::VideoFunctor_t::FromCallable(subscriber));
  input.SubscribeAudio(FfmpegRtspInput::AudioFunctor_t::FromCallable(subscriber));
  // A second video subscriber comes after the stopping one within one delivery.
  input.SubscribeVideo(FfmpegRtspInput::VideoFunctor_t::FromCallable(
      [&](Oru::VideoCodecInfo_t const&, Oru::AccessUnit const&) { after += stopped ? 1 : 0; }));
  input.Configure(MakeConfig(server.GetUrl(), 0));
  input.Start();
  ASSERT_TRUE(WaitFor([&] { return stopped.load(); }, 5000ms));
  // Waits instead of checking at once, because the test thread can see the flag while the
  // subscriber is still returning.
  ASSERT_TRUE(WaitFor([&] { return !input.IsRunning(); }, 2000ms));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(after.load(), 0);
  EXPECT_FALSE(input.IsRunning());
  EXPECT_EQ(input.GetConnectionCount(), 1u);

  // Started again from the host, it delivers again.
  stopped = false;
  // Far below 10, so the counter cannot reach the value that stops the input again. The wait below
  // is met by the sixth new unit, at -999994. Both variables are reset before Start, or the first
  // units would be taken for deliveries after a stop.
  calls = -1000000;
  input.Start();
  EXPECT_TRUE(input.IsConnected());
  EXPECT_TRUE(WaitFor([&] { return calls.load() > -1000000 + 5; }, 5000ms));
}

// The subscriber destroys the input that is calling it, once over TCP and once over UDP. The
// lambda goes on using its captures after the destructor returns, so the functor being run must
// outlive the input.
TEST_F(RtspInputTest, DestroyingFromASubscriberIsSafe) {
  RtspTestServer::Options_t options;
  RtspTestServer server(options);
  ASSERT_TRUE(server.IsListening());
  for (uint32_t transport : {0u, 1u}) {
    std::mutex lock;
    std::condition_variable done;
    std::unique_ptr<FfmpegRtspInput> input = std::make_unique<FfmpegRtspInput>();
    std::atomic<int> calls{0};
    bool destroyed = false;
    input->SubscribeVideo(
        FfmpegRtspInput::VideoFunctor_t::FromCallable([&](Oru::VideoCodecInfo_t const&, Oru::AccessUnit const&) {
          if (++calls == 5) {
            // The pointer is moved out under the lock, but the destruction happens without it, so
            // the destructor never runs while this mutex is held.
            std::unique_ptr<FfmpegRtspInput> gone;
            {
              std::lock_guard<std::mutex> guard(lock);
              gone = std::move(input);
            }
            gone.reset();
            std::lock_guard<std::mutex> guard(lock);
            destroyed = true;
            done.notify_all();
          }
        }));
    input->Configure(MakeConfig(server.GetUrl(), transport));
    input->Start();
    std::unique_lock<std::mutex> guard(lock);
    // The flag is guarded by the lock and checked before waiting, so a notification sent before
    // the test gets here is not lost. The test then gives up the lock and watches for a sixth
    // call.
    ASSERT_TRUE(done.wait_for(guard, 10s, [&] { return destroyed; }));
    guard.unlock();
    // The reading thread and the monitor leave by themselves; nothing more comes.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(calls.load(), 5);
  }
}

// No credentials of the URL in any line FFmpeg logs at the plug-in's level.
TEST_F(RtspInputTest, CredentialsAreNeverLogged) {
  RtspTestServer::Options_t options;
  options.audio = false;
  RtspTestServer server(options);
  ASSERT_TRUE(server.IsListening());
  // Three cases follow: a path the server does not have, a port nobody listens on, and a session
  // that opens. The first two make FFmpeg log an error, the third has to stay silent.
  std::string const secret = "s3cretPw";
  std::vector<std::string> const urls = {
      server.GetUrl("/nothing-here", "viewer:" + secret),
      "rtsp://viewer:" + secret + "@127.0.0.1:" + std::to_string(OruTest::GetClosedPort()) + "/test",
      server.GetUrl("/test", "viewer:" + secret),
  };
  Tz::CLogCapture log;
  for (std::string const& url : urls) {
    FfmpegRtspInput input;
    input.Configure(MakeConfig(url, 0, 1000));
    input.Start();
    input.Stop();
  }
  // FFmpeg's own lines of the two failures come through, without the pair.
  EXPECT_EQ(log.Count("[rtsp] method DESCRIBE failed: 404Not Found"), 1u);
  // One line for each failed open. Stop follows Start at once, so the monitor gets no chance to
  // retry and add more.
  EXPECT_EQ(log.Lines().size(), 2u);
  for (std::string const& line : log.Lines()) {
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
    // Basic authentication sends user and password in base64, a form in which the search for the
    // plain password would find nothing.
    EXPECT_EQ(line.find("dmlld2VyOnMzY3JldFB3"), std::string::npos) << line; // base64 of the pair
  }
}

// The sample host takes an rtsp:// input through the plug-in it loads.
TEST_F(RtspInputTest, TheSampleHostPullsAnRtspInput) {
  RtspTestServer::Options_t options;
  RtspTestServer server(options);
  ASSERT_TRUE(server.IsListening());
  std::string output;
  int const status = OruTest::RunProgram({ORU_HOST_PATH, "--plugin", ORU_PLUGIN_PATH, "--sample",
                                          server.GetUrl("/test", "viewer:s3cretPw"), "--seconds", "3"},
                                         &output);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("rtsp: video 640x360 at 25/1, codec value 1"), std::string::npos) << output;
  EXPECT_NE(output.find("video: done:"), std::string::npos) << output;
  EXPECT_NE(output.find("rtsp: audio at 48000 Hz, channel configuration 3, codec value 1"), std::string::npos)
      << output;
  EXPECT_EQ(output.find("s3cretPw"), std::string::npos) << output;
}

// ---- Reconnection timing (a measurement, run by hand) ----
//   test_rtsp --gtest_also_run_disabled_tests --gtest_filter='*ReconnectTiming*'
class RtspReconnectTimingTest : public RtspInputTest, public ::testing::WithParamInterface<uint32_t> {};

// The DISABLED_ prefix keeps it out of normal runs; twenty losses and returns for each transport
// take minutes.
TEST_P(RtspReconnectTimingTest, DISABLED_ReconnectTiming) {
  constexpr int TRIALS = 20;
  RtspTestServer::Options_t options;
  options.audio = false;
  auto server = std::make_unique<RtspTestServer>(options);
  ASSERT_TRUE(server->IsListening());
  options.port = server->GetPort();
  Sink sink;
  FfmpegRtspInput input;
  sink.Attach(input);
  input.Configure(MakeConfig(server->GetUrl(), GetParam()));
  input.Start();
  ASSERT_TRUE(sink.WaitForVideo(Clock::time_point(), 5000ms, Any));
  std::vector<double> delays;
  for (int trial = 0; trial < TRIALS; ++trial) {
    server->Kill();
    ASSERT_TRUE(WaitFor([&] { return !input.IsConnected(); }, 8000ms));
    // Back at another point of the monitor's cycle each time.
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + (trial * 733) % 3000));
    server = std::make_unique<RtspTestServer>(options);
    ASSERT_TRUE(server->IsListening());
    auto const back = Clock::now();
    Clock::time_point arrival;
    ASSERT_TRUE(sink.WaitForVideo(back, 20000ms, Any, &arrival));
    delays.push_back(std::chrono::duration<double>(arrival - back).count());
    std::printf("trial %2d: %.2f s\n", trial + 1, delays.back());
  }
  std::sort(delays.begin(), delays.end());
  // Nearest rank in the sorted list, which is why the sort comes first. With 20 delays p50 is
  // index 10 (0.5 * 19 + 0.5) and p95 index 18 (18.55 cut off), the second largest.
  auto const at = [&](double p) { return delays[static_cast<size_t>(p * (delays.size() - 1) + 0.5)]; };
  std::printf("server back to first unit over %d trials: p50 %.2f s, p95 %.2f s, min %.2f s, max %.2f s\n", TRIALS,
              at(0.5), at(0.95), delays.front(), delays.back());
  // As p95 is the second largest of the 20 delays, a single slow trial does not fail the
  // measurement.
  EXPECT_LT(at(0.95), 9.0);
}

INSTANTIATE_TEST_SUITE_P(Transports, RtspReconnectTimingTest, ::testing::Values(0u, 1u),
                         [](::testing::TestParamInfo<uint32_t> const& rowInfo) {
                           // GoogleTest would otherwise number the two cases; the names tell which
                           // transport a result belongs to.
                           return std::string(rowInfo.param == 1 ? "Udp" : "Tcp");
                         });

} // namespace
