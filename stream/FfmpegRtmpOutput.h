#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "Oru/AvcAu.h"
#include "Oru/AvcDataExtractor.h"
#include "Oru/FlvMuxer.h"
#include "Oru/RtmpOutput.h"
#include "Tz/CSlice.h"
#include "Tz/CThread.h"
#include "stream/FfmpegMemReader.h"

// Publishes a transport stream (SendPacket) or H.264 and AAC access units
// (packaged into FLV here) to an RTMP server, or into a local FLV file. The
// bytes go through an FfmpegMemReader, whose worker demultiplexes them and
// hands the packets to this component, which writes them into libavformat's
// "flv" muxer. The monitor "ORU-RTMP-MONITOR" republishes when timestamps
// jump or the codec descriptions change.
class FfmpegRtmpOutput : public Oru::RtmpOutput {
public:
  static constexpr uint64_t VIDEO_BUFFER_SIZE = 5242880;
  static constexpr uint64_t AUDIO_BUFFER_SIZE = 1048576;
  static constexpr uint64_t HEADER_BUFFER_SIZE = 128;
  static constexpr int64_t MAX_TIMESTAMP_GAP_MS = 3000;
  static constexpr unsigned long MONITOR_PERIOD_MS = 500;
  // FLV time of the first unit: room for the other stream to start a little
  // earlier in the source (FLV times cannot be negative).
  static constexpr int64_t TIMELINE_LEAD_MS = 1000;
  // Longest time one connection, write or close may block on the server.
  static constexpr int64_t IO_TIMEOUT_US = 3000000;
  static constexpr unsigned long RECONNECT_FIRST_WAIT_MS = 100;
  static constexpr unsigned long RECONNECT_MAX_WAIT_MS = 1000;

  FfmpegRtmpOutput();
  ~FfmpegRtmpOutput() override;

  void SendPacket(Oru::TsPacket const& packet) override;
  void SendVideoAu(Oru::AccessUnit const& unit) override;
  void SendAudioAu(Oru::AccessUnit const& unit) override;
  void PutVideoInfo(Oru::VideoCodecInfo_t const& info) override;
  void PutAudioInfo(Oru::AudioCodecInfo_t const& info) override;
  void Configure(Oru::RtmpOutputConfig_t config) override;
  Oru::RtmpConnectionState_e GetStatus() override { return m_connectionState.load(); }
  bool Flush(unsigned long timeoutMs) override;

  // The MPEG-4 AudioSpecificConfig fields for a description.
  static void GetAudioSpecifConfig(Oru::AudioCodecInfo_t const& info, Oru::FlvMuxer::AudioSpecificConfig_t& config);
  // True for write errors that mean the connection is gone.
  static bool IsConnectionLost(int error);

private:
  struct StreamClock_t {
    bool anchored = false;
    int64_t ptsBase = 0;   // source time (ms) that maps to localBase
    int64_t localBase = 0; // FLV time (ms) of ptsBase
    int64_t last = 0;      // last FLV time returned
    int64_t lastSource = 0;
    int64_t frameMs = 0; // last positive step of the source time
    bool haveLast = false;
    uint64_t tagCount = 0;
  };

  // Reader handlers (worker thread).
  bool SendAvPacket(AVFormatContext const* input, AVPacket& packet, bool& restart);
  void SetConnectionState(Oru::RtmpConnectionState_e state);
  bool InitializeOutputContext(AVFormatContext const* input);
  void InitAuFlvMuxerState();
  void EndOfStream(AVFormatContext const* input);

  void CloseOutput();
  bool Reconnect(AVFormatContext const* input);
  static int OutputInterrupt(void* opaque);
  void ArmIoDeadline();

  // Access-unit packaging (host thread, FLV lock held).
  void ProcessAvcAu(Oru::AvcAu const& unit);
  void ProcessAacAu(Oru::AccessUnit const& unit);
  void InitFlvHeader();
  bool PushTag(Tz::CSlice<unsigned char> const& buffer, uint32_t length);
  int64_t GetLocalTimestamp() const;
  int64_t GetStreamTimestamp(StreamClock_t& clock, int64_t ms, char const* name);
  int64_t GetVideoTimestamp(int64_t ms) { return GetStreamTimestamp(m_videoClock, ms, "Video"); }
  int64_t GetAudioTimestamp(int64_t ms) { return GetStreamTimestamp(m_audioClock, ms, "Audio"); }
  void ResetFlvStateLocked();
  void SetVideoCodec(Oru::VideoCodecInfo_t::Codec_e codec);
  void VideoCodecInfo(Oru::VideoCodecInfo_t const& info);

  // Monitor thread.
  bool RePublishMonitor();
  void CheckAudioAndVideoTimestamp();
  void RequestRePublish() { m_rePublish.store(true); }

  std::string GetUrl() const;
  // Starts the reader and waits (briefly) until its worker has reset the FLV state.
  void StartReader();

  // Declared first: the reader (and its worker) goes last.
  FfmpegMemReader m_reader;

  // Output side, used only by the reader's worker (and the destructor once
  // the worker has stopped).
  AVFormatContext* m_output = nullptr;
  uint32_t m_mappedStreamCount = 0;
  std::vector<int32_t> m_streamMap;
  std::vector<int64_t> m_lastDts;   // per output stream
  std::vector<bool> m_waitKeyFrame; // per output stream: drop video until a key frame
  uint64_t m_syntheticClock = 0;    // microseconds
  bool m_dropBurst = false;
  bool m_refusedBurst = false;
  std::atomic<int64_t> m_ioDeadlineUs{0};
  std::atomic<bool> m_destroying{false};

  // FLV generation state, guarded by m_flvLock.
  std::mutex m_flvLock;
  std::atomic<bool> m_flvStateReady{false};
  std::atomic<uint64_t> m_flvResets{0};
  bool m_flvHeaderSent = false;
  bool m_videoSequenceHeaderSent = false;
  bool m_aacSequenceHeaderSent = false;
  bool m_resetPending = false; // the reader drops this FLV stream; wait for its reset
  Tz::CSlice<unsigned char> m_videoBuffer;
  Tz::CSlice<unsigned char> m_audioBuffer;
  Tz::CSlice<unsigned char> m_headerBuffer;
  uint32_t m_videoLength = 0;
  uint32_t m_audioLength = 0;
  uint32_t m_headerLength = 0;
  std::vector<unsigned char> m_sps;
  std::vector<unsigned char> m_pps;
  StreamClock_t m_videoClock;
  StreamClock_t m_audioClock;
  bool m_timelineAnchored = false;
  int64_t m_timelineSource = 0;
  int64_t m_timelineLocal = 0;
  uint64_t m_localClockStartUs = 0;
  Oru::VideoCodecInfo_t::Codec_e m_currentVideoCodec = Oru::VideoCodecInfo_t::CODEC_OTHER;
  Oru::VideoCodecInfo_t m_videoInfo;
  Oru::AudioCodecInfo_t m_audioInfo;
  std::unique_ptr<Oru::AvcDataExtractor> m_avcExtractor;
  Oru::FlvMuxer m_flvMuxer;
  std::atomic<bool> m_auMode{false};

  // Configuration; the control lock serialises reader stops and starts.
  std::mutex m_controlLock;
  mutable std::mutex m_configLock;
  std::string m_url;
  std::string m_interface;
  std::string m_reserved1;
  std::string m_reserved2;
  bool m_configured = false;

  std::atomic<bool> m_rePublish{false};
  std::atomic<Oru::RtmpConnectionState_e> m_connectionState{Oru::RTMP_CONNECTION_STATE_IDLE};

  // Flush requests and completions.
  std::mutex m_flushLock;
  std::condition_variable m_flushDone;
  uint64_t m_flushRequested = 0;
  uint64_t m_flushCompleted = 0;
  bool m_flushWritten = false; // the last completed flush ended with the trailer written

  std::unique_ptr<Tz::CThread> m_monitor;
};
