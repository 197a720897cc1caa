#pragma once

#include <cstdint>
#include <memory>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/rational.h>
}

#include "Oru/AudioCodecInfo.h"
#include "Oru/RtspInput.h"
#include "Oru/VideoCodecInfo.h"
#include "common/FfmpegPtr.h"

// Pulls an RTSP stream (UDP or TCP) with FFmpeg. Each packet goes through its
// stream's bitstream filter (H.264 and HEVC to Annex B); the packets of one
// presentation time of a video stream are gathered into one access unit (a
// whole picture), and each unit goes to the video or audio subscribers with
// the description of its stream, on the reading thread "ORU-RTSP-INPUT".
// Video units carry a presentation time and no decoding time.
//
// The monitor "ORU-RTSP-MONITOR" runs for the object's whole life, about
// once a second. While started but not connected (the open failed, or a read
// failed) it reconnects on its seventh check, about seven seconds later, and
// every seven seconds while that fails. While connected it opens a short
// probe connection to see whether the source changed its size, codec, frame
// rate (beyond 5 %), audio rate or layout, and reconnects when it did.
//
// Start() opens the connection before it returns (a failed open is retried
// by the monitor); called while started it does nothing. Stop() and the
// destructor abort any FFmpeg call in progress (an open, a
// read, a probe) and return once no subscriber runs any more. A stop by the
// host wins over the monitor: it never restarts a stopped input. Stop(),
// Start() and the destructor may also be called from a subscriber: a stop
// then takes effect when the subscriber returns (nothing more is delivered)
// and the connection is closed on the monitor right after; a start after such
// a stop makes the monitor reconnect instead; a destruction leaves the last
// of the teardown to the monitor, which then ends by itself. Video units are
// delivered when the next picture begins; the one being gathered when the
// input stops is not delivered.
//
// Configure() and the subscriptions may be called at any time; a new
// configuration is used from the next connection on.
class FfmpegRtspInput final : public Oru::RtspInput {
public:
  // A configured time-out of 0 means this many milliseconds.
  static constexpr uint32_t DEFAULT_TIMEOUT_MS = 5000;
  static constexpr unsigned long MONITOR_PERIOD_MS = 1000;
  // Time started but not connected after which the monitor reconnects.
  static constexpr uint32_t MAX_DISCONNECTED_MS = 6000;
  // Relative change of the frame rate a probe must see to reconnect.
  static constexpr double FRAME_RATE_TOLERANCE = 0.05;
  // Stream analysis of a probe connection, in microseconds.
  static constexpr int64_t PROBE_ANALYZE_DURATION_US = 1000000;

  // What a connection shows of its first video and its first audio stream.
  // Zero sizes, rates and channel counts are unknown.
  struct StreamInfo_t {
    bool hasVideo = false;
    Oru::VideoCodecInfo_t::Codec_e videoCodec = Oru::VideoCodecInfo_t::CODEC_OTHER;
    int width = 0;
    int height = 0;
    AVRational frameRate{0, 1};
    bool hasAudio = false;
    Oru::AudioCodecInfo_t::Codec_e audioCodec = Oru::AudioCodecInfo_t::CODEC_NONE;
    int sampleRate = 0;
    int channelCount = 0;
    Oru::AudioCodecInfo_t::ChannelConfig_e channelConfig = Oru::AudioCodecInfo_t::CHANNEL_CONFIG_NONE;
  };

  FfmpegRtspInput();
  ~FfmpegRtspInput() override;

  void Start() override;
  void Stop() override;
  void Configure(Oru::RtspInputConfig_t const& config) override;
  uint64_t SubscribeVideo(VideoFunctor_t const& functor) override;
  uint64_t UnsubscribeVideo(VideoFunctor_t const& functor) override;
  uint64_t SubscribeAudio(AudioFunctor_t const& functor) override;
  uint64_t UnsubscribeAudio(AudioFunctor_t const& functor) override;

  bool IsConnected() const;
  bool IsRunning() const;
  // Connections opened so far (the first and every reconnection).
  uint64_t GetConnectionCount() const;

  // The options of a connection: "rtsp_transport" and "timeout" (in
  // microseconds; 0 ms counts as DEFAULT_TIMEOUT_MS).
  static Ffmpeg::DictionaryPtr MakeConnectOptions(Oru::RtspInputConfig_t const& config);
  static StreamInfo_t GetStreamInfo(AVFormatContext const* context);
  // Whether a probe shows a changed source; what it does not know (no size,
  // no rate, no audio rate or channels, a missing stream) is unchanged.
  static bool IsStreamInfoChanged(StreamInfo_t const& stored, StreamInfo_t const& probed);
  static bool IsFrameRateChanged(AVRational stored, AVRational probed);
  // The stream's frame rate, {0, 1} when unknown: FFmpeg's fallback of one
  // picture per time-base tick is no rate.
  static AVRational GetStreamFrameRate(AVStream const* stream);
  static Oru::VideoCodecInfo_t GetVideoCodecInfo(AVStream const* stream);
  static Oru::AudioCodecInfo_t GetAudioCodecInfo(AVStream const* stream);
  static Oru::VideoCodecInfo_t::Codec_e TranslateVideoCodec(AVCodecID codec);
  static Oru::AudioCodecInfo_t::Codec_e TranslateAudioCodec(AVCodecParameters const* parameters);

private:
  class Core;
  std::shared_ptr<Core> m_core;
};
