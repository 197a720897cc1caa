#pragma once

// One live channel: the chain of plug-in components from the input to the
// output, every one obtained from the framework's factories.
//
//   URL container (or RTSP input) -> video decoder -> deinterlacer -> subtitle overlay ->
//   scaler (1280x720, letterboxed) -> AVC encoder (captions by time) -+
//                 -> audio decoder -> sample-rate converter (48 kHz) ->  +-> interleaver -> RTMP output
//                    raw AAC encoder ------------------------------------+
//
// The input's thread feeds the video and audio decoders; each component
// hands its output to the next on its own thread. Pictures also feed the
// contact sheet.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Oru/AacEncoder.h"
#include "Oru/AudioAccessUnit.h"
#include "Oru/AudioDecoder.h"
#include "Oru/AvcEncoder.h"
#include "Oru/HlsContainer.h"
#include "Oru/HlsInputConfig.h"
#include "Oru/JpegEncoder.h"
#include "Oru/PictureDeinterlacer.h"
#include "Oru/PictureScaler.h"
#include "Oru/Program.h"
#include "Oru/RtspInput.h"
#include "Oru/SoundSampleRateConverter.h"
#include "Oru/SubtitleOverlay.h"
#include "Oru/UrlContainer.h"
#include "Oru/VideoAccessUnit.h"
#include "Oru/VideoDecoder.h"
#include "tools/AvInterleaver.h"
#include "tools/CaptionTrack.h"
#include "tools/ChannelProgress.h"
#include "tools/ContactSheet.h"
#include "tools/OutputSink.h"
#include "tools/ReplayWatch.h"
#include "tools/StageCounter.h"
#include "tools/SubtitleFeed.h"

namespace OruHost {

class Channel {
public:
  struct Config_t {
    unsigned index = 0;
    std::string input;
    std::string output;   // FLV path or rtmp:// URL
    std::string sheet;    // contact sheet path; empty for none
    std::string captions; // caption file; empty for none
    bool discard = false;
    bool loop = false;
    bool subtitles = true;
    bool fileInput = false; // the input ends at the end of the file
    bool rtspUdp = false;   // an rtsp:// input over UDP rather than TCP
    std::string hlsProfile; // the variant of an HLS master playlist to play; empty: the first listed
    std::string hlsKey;     // AES-128 key of an encrypted HLS stream
    unsigned threads = 4;
    double sheetEvery = 2.0;
    double duration = 0;
    double openTimeout = 10;
    double connectTimeout = 5;
  };

  static constexpr unsigned long OUTPUT_WIDTH = 1280;
  static constexpr unsigned long OUTPUT_HEIGHT = 720;
  static constexpr uint32_t OUTPUT_RATE = 48000;
  static constexpr unsigned long FLUSH_TIMEOUT_MS = 5000;
  // A file is read faster than real time; the input waits while its video
  // runs further ahead of the encoder's output than the decoder's and the
  // encoder's delays and a margin (at least MAX_LEAD_TICKS), so that the
  // chain holds little when it is told to stop.
  static constexpr int64_t MAX_LEAD_TICKS = 3 * Oru::Pcr::BASE_FREQUENCY / 2;
  static constexpr int64_t LEAD_MARGIN_TICKS = Oru::Pcr::BASE_FREQUENCY;
  // It waits at most this long for one unit; a chain that gives nothing in
  // that time needs more input, and the input no longer waits.
  static constexpr long MAX_INPUT_WAIT_MS = 2000;

  explicit Channel(Config_t config);
  ~Channel();
  Channel(Channel const&) = delete;
  Channel& operator=(Channel const&) = delete;

  // Creates the components and starts the input; false with `error` set
  // (one line naming what failed).
  bool Start(std::string& error);
  // Checks the run; false once the channel has ended (input over, or a
  // failure, in which case `error` is set).
  bool Poll(std::string& error);
  // Stops the input and drains the chain to the output; writes the contact
  // sheet. False with `error` set when the output or the sheet failed.
  bool Finish(std::string& error);

  using Progress_t = ChannelProgress_t;
  Progress_t GetProgress() const;
  // Lines for the host to print (the program map the streams were chosen from).
  std::vector<std::string> TakeNotices();
  std::string const& GetSheetPath() const { return m_config.sheet; }
  size_t GetSheetTileCount() const { return m_sheet.GetTileCount(); }
  unsigned GetIndex() const { return m_config.index; }
  // The files the output wrote (a file output).
  std::vector<std::string> GetOutputFiles() const { return m_sink ? m_sink->GetFiles() : std::vector<std::string>(); }

private:
  enum class Kind_e { NONE, VIDEO, AUDIO, SUBTITLE };
  struct Route_t {
    Kind_e kind = Kind_e::NONE;
    Oru::VideoCodecInfo_t video;
    Oru::AudioCodecInfo_t audio;
  };

  // Streams of an RTSP input, which delivers no program map.
  static constexpr unsigned int RTSP_VIDEO_STREAM = 0;
  static constexpr unsigned int RTSP_AUDIO_STREAM = 1;
  // An HLS playlist (".m3u8") goes through the HLS container.
  bool IsHls() const { return IsHlsUrl(m_config.input); }
  static bool IsHlsUrl(std::string const& url);
  static bool IsRtspUrl(std::string const& url);
  bool IsRtsp() const { return IsRtspUrl(m_config.input); }

  // Input thread.
  void OnRtspVideo(Oru::VideoCodecInfo_t const& info, Oru::AccessUnit const& unit);
  void OnRtspAudio(Oru::AudioCodecInfo_t const& info, Oru::AccessUnit const& unit);
  void OnRtspUnit(bool video, Oru::VideoCodecInfo_t const* videoInfo, Oru::AudioCodecInfo_t const* audioInfo,
                  Oru::AccessUnit const& unit);
  // With m_lock held: the decoder of the stream and its route.
  bool AddVideoRoute(unsigned int stream, Oru::VideoCodecInfo_t const& info, std::string& error);
  bool AddAudioRoute(unsigned int stream, Oru::AudioCodecInfo_t const& info, std::string& error);
  void OnProgramMap(std::map<unsigned int, Oru::Program> const& programs);
  void OnAu(unsigned int program, unsigned int stream, Oru::AccessUnit const& unit);
  void Route(unsigned int stream, Oru::AccessUnit unit);
  bool ChooseStreams(std::map<unsigned int, Oru::Program> const& programs, std::string& error);
  // Component threads.
  void OnDecodedPicture(Oru::Picture const& picture);
  void OnDeinterlaced(Oru::Picture const& picture);
  void OnOverlaid(Oru::Picture const& picture);
  void OnScaled(Oru::Picture const& picture);
  void OnVideoUnit(Oru::VideoAccessUnit const& unit);
  void OnDecodedSound(Oru::Sound const& sound);
  void OnResampled(Oru::Sound const& sound);
  void OnAudioUnit(Oru::AudioAccessUnit const& unit);
  void OnVideoDropped();
  void WaitForTheChain(Oru::Pcr const& pts);
  void OnVideoDelay(Oru::Pcr const& delay);
  void OnEncoderDelay(Oru::Pcr const& delay);
  void Fail(std::string const& error);
  void StopInput();

  Config_t const m_config;
  using Clock_t = std::chrono::steady_clock;
  Clock_t::time_point m_started;

  StageCounter m_inputCounter; // named after the input component
  StageCounter m_videoDecoderCounter{"VideoDecoder"};
  StageCounter m_deinterlacerCounter{"PictureDeinterlacer"};
  StageCounter m_overlayCounter{"SubtitleOverlay"};
  StageCounter m_scalerCounter{"PictureScaler"};
  StageCounter m_videoEncoderCounter{"AvcEncoder"};
  StageCounter m_audioDecoderCounter{"AudioDecoder"};
  StageCounter m_converterCounter{"SoundSampleRateConverter"};
  StageCounter m_audioEncoderCounter{"AacEncoder"};

  ContactSheet m_sheet;
  CaptionTrack m_captions;
  SubtitleFeed m_subtitleFeed;
  ReplayWatch m_replay;

  // Output side first: it outlives every component that feeds it.
  std::unique_ptr<OutputSink> m_sink;
  std::unique_ptr<AvInterleaver> m_interleaver;
  std::unique_ptr<Oru::JpegEncoder> m_jpegEncoder;
  std::unique_ptr<Oru::AvcEncoder> m_videoEncoder;
  std::unique_ptr<Oru::AacEncoder> m_audioEncoder;
  std::unique_ptr<Oru::SoundSampleRateConverter> m_converter;
  std::unique_ptr<Oru::PictureScaler> m_scaler;
  std::unique_ptr<Oru::SubtitleOverlay> m_overlay;
  std::unique_ptr<Oru::PictureDeinterlacer> m_deinterlacer;
  std::unique_ptr<Oru::VideoDecoder> m_videoDecoder;
  std::unique_ptr<Oru::AudioDecoder> m_audioDecoder;
  std::unique_ptr<Oru::UrlContainer> m_input;
  std::unique_ptr<Oru::RtspInput> m_rtsp;   // instead of the URL container for rtsp:// inputs
  std::unique_ptr<Oru::HlsContainer> m_hls; // and for HLS playlists
  Oru::HlsInputConfig_t m_hlsConfig;        // main thread

  Oru::UrlContainer::ProgramMapFunctor_t m_onMap;
  Oru::UrlContainer::AuFunctor_t m_onAu;
  Oru::RtspInput::VideoFunctor_t m_onRtspVideo;
  Oru::RtspInput::AudioFunctor_t m_onRtspAudio;

  mutable std::mutex m_lock; // guards the fields below
  std::string m_error;
  bool m_rtspVideoKnown = false;
  bool m_rtspAudioKnown = false;
  std::vector<std::string> m_notices;
  bool m_mapSeen = false;
  uint64_t m_maps = 0;
  std::map<unsigned int, Oru::Program> m_pendingMap; // from the map thread, taken by the input thread
  bool m_mapPending = false;
  std::map<unsigned int, Route_t> m_routes;
  std::deque<std::pair<unsigned int, Oru::AccessUnit>> m_early; // units before the map
  int64_t m_firstTime = INT64_MIN;
  bool m_inputStopped = false;
  bool m_durationReached = false;
  bool m_everConnected = false;
  bool m_connected = false;
  uint64_t m_outputReconnects = 0;
  Clock_t::time_point m_firstSent;
  bool m_sending = false;

  std::atomic<bool> m_ending{false};
  std::atomic<int64_t> m_decoderDelay{0}; // 90 kHz
  std::atomic<int64_t> m_encoderDelay{0};
  std::atomic<bool> m_leadUnbounded{false};
  std::atomic<int64_t> m_lastVideoOut{INT64_MIN}; // latest time out of the video encoder
  bool m_inputStarted = false;                    // set by Start before any callback
};

} // namespace OruHost
