/*
 * Runs one input through decoding, deinterlacing, optional subtitle overlay, scaling and encoding
 * to one output, with sound on a parallel path that meets the pictures again in the interleaver.
 * Each stage's callback records its output and hands it to the next stage, so data moves on the
 * components' threads. Start builds and connects the chain, Poll watches for errors and the end,
 * and Finish drains it. Decoders are created only once the input has described its streams. m_lock
 * guards the routes, the error and the notices; feeding a component happens outside it.
 */
#include "tools/Channel.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "Oru/AacDecoder.h"
#include "Oru/AdtsDecoder.h"
#include "Oru/AvcDecoder.h"
#include "Oru/HevcDecoder.h"
#include "Oru/HlsContainer.h"
#include "Oru/LoasDecoder.h"
#include "Oru/Mpeg2AudioDecoder.h"
#include "Oru/Mpeg2VideoDecoder.h"
#include "Oru/Picture.h"
#include "Oru/Sound.h"
#include "tools/ComponentSource.h"
#include "tools/LogSafeUrl.h"

namespace OruHost {

namespace {

// Stream types of the containers' program maps.
bool IsVideoType(uint32_t type) { return type == 12 || type == 13 || type == 14; }
bool IsAudioType(uint32_t type) { return type >= 1 && type <= 5; }

// DVB subtitles: a PES data field (data_identifier 0x20, stream id 0, then
// segments) or its segments alone, as a demultiplexer hands them out (sync
// byte 0x0F, then a segment type of the subtitling standard).
bool LooksLikeDvbSubtitle(Oru::AccessUnit const& unit) {
  uint8_t const* data = unit.GetData().GetData();
  // The size is tested first in both forms, so a short or empty unit is never read past its end.
  if (unit.GetSize() >= 3 && data[0] == 0x20 && data[1] == 0x00 && (data[2] == 0x0F || data[2] == 0xFF)) {
    return true;
  }
  return unit.GetSize() >= 2 && data[0] == 0x0F && ((data[1] >= 0x10 && data[1] <= 0x17) || data[1] == 0x80);
}

} // namespace

bool Channel::IsHlsUrl(std::string const& url) {
  // Query and fragment are cut off first, so "list.m3u8?x=1" still counts as a playlist.
  std::string const path = url.substr(0, url.find_first_of("?#"));
  return path.size() >= 5 && path.compare(path.size() - 5, 5, ".m3u8") == 0;
}

bool Channel::IsRtspUrl(std::string const& url) {
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  return url.rfind("rtsp://", 0) == 0 || url.rfind("rtsps://", 0) == 0;
}

// The configuration is moved into m_config, so the later initializers read the member and not the
// emptied parameter; m_config must therefore be declared before them. An input that is not a file
// is handled by m_replay like a looped one.
Channel::Channel(Config_t config)
    : m_config(std::move(config)), m_inputCounter(IsRtspUrl(m_config.input)  ? "RtspInput"
                                                  : IsHlsUrl(m_config.input) ? "HlsContainer"
                                                                             : "UrlContainer"),
      m_sheet(m_config.sheetEvery), m_replay(m_config.loop || !m_config.fileInput) {}

Channel::~Channel() {
  // The input first (it feeds the decoders), then each stage before the one
  // it calls into; the output last.
  StopInput();
  // Resetting is harmless for stages that were never created, as after a Start that failed early.
  m_input.reset();
  m_rtsp.reset();
  m_hls.reset();
  m_videoDecoder.reset();
  m_audioDecoder.reset();
  m_deinterlacer.reset();
  m_overlay.reset();
  m_scaler.reset();
  m_converter.reset();
  m_videoEncoder.reset();
  m_audioEncoder.reset();
  m_jpegEncoder.reset();
  m_interleaver.reset();
  m_sink.reset();
}

// Cheap checks come first, then creation, configuration and the output, and the input starts last,
// so no unit can meet a chain that is half connected. After a failure the parts already made stay
// until the destructor.
bool Channel::Start(std::string& error) {
  m_started = Clock_t::now();
  if (m_config.fileInput && access(m_config.input.c_str(), R_OK) != 0) {
    error = "cannot open input " + m_config.input + ": " + std::strerror(errno);
    return false;
  }
  if (!m_config.captions.empty() && !m_captions.Load(m_config.captions, error)) {
    return false;
  }
  if (!m_config.discard && m_config.output.find("://") == std::string::npos) {
    // An FLV file: its directory must take it.
    std::string const slash = m_config.output.substr(0, m_config.output.rfind('/') + 1);
    // Without a slash, rfind gives npos and adding 1 wraps to 0, so "a.flv" yields an empty prefix
    // and the current directory; "out/a.flv" yields "out/".
    std::string const directory = slash.empty() ? "." : slash;
    if (access(directory.c_str(), W_OK) != 0) {
      error = "cannot write output " + m_config.output + ": " + std::strerror(errno);
      return false;
    }
  }
  // Every component the chain needs, before anything flows.
  if (IsRtsp()) {
    m_rtsp = ComponentSource::Create<Oru::RtspInput>(error);
  } else if (IsHls()) {
    m_hls = ComponentSource::Create<Oru::HlsContainer>(error);
  } else {
    m_input = ComponentSource::Create<Oru::UrlContainer>(error);
  }
  m_deinterlacer = ComponentSource::Create<Oru::PictureDeinterlacer>(error);
  if (m_config.subtitles) {
    m_overlay = ComponentSource::Create<Oru::SubtitleOverlay>(error);
  }
  m_scaler = ComponentSource::Create<Oru::PictureScaler>(error);
  m_videoEncoder = ComponentSource::Create<Oru::AvcEncoder>(error);
  m_jpegEncoder = ComponentSource::Create<Oru::JpegEncoder>(error);
  m_converter = ComponentSource::Create<Oru::SoundSampleRateConverter>(error);
  m_audioEncoder = ComponentSource::Create<Oru::AacEncoder>(error);
  if (m_config.discard) {
    m_sink = std::make_unique<DiscardSink>();
  } else {
    m_sink = MakeRtmpSink(error);
  }
  // One check covers all the creations above, as they share the error text. The caller must pass
  // it in empty, or Start fails here.
  if (!error.empty()) {
    return false;
  }
  // Holds a reference to the sink, so it is created after it and destroyed before it.
  m_interleaver = std::make_unique<AvInterleaver>(*m_sink);

  m_jpegEncoder->Configure(Oru::VideoEncoder::VideoEncoderConfig_t());
  Oru::VideoEncoder::VideoEncoderConfig_t video;
  video.threadCount = m_config.threads;
  video.bitRate = 3000000;
  video.maxBitRate = 4500000;
  video.gopSize = 100;
  video.displayAspectNum = 16;
  video.displayAspectDen = 9;
  m_videoEncoder->Configure(video);
  m_videoEncoder->Subscribe(Tz::MakeMemberFunctor<&Channel::OnVideoUnit>(this));
  m_videoEncoder->SubscribeDelay(Tz::MakeMemberFunctor<&Channel::OnEncoderDelay>(this));

  Oru::PictureInfo_t::PixelFormat_t format;
  format.format = Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P;
  m_scaler->ConfigureOutput(OUTPUT_WIDTH, OUTPUT_HEIGHT, format, Oru::PictureScaler::SCALING_MODE_LETTERBOX);
  m_scaler->Subscribe(Tz::MakeMemberFunctor<&Channel::OnScaled>(this));
  // Without subtitles there is no overlay, and OnDeinterlaced passes its pictures straight on.
  if (m_overlay) {
    Oru::SubtitleOverlayInfo_t info;
    info.subtitleType = Oru::SubtitleOverlayInfo_t::SUBTITLE_TYPE_DVB;
    m_overlay->SetSubtitleInfo(info);
    m_overlay->Subscribe(Tz::MakeMemberFunctor<&Channel::OnOverlaid>(this));
  }
  m_deinterlacer->Subscribe(Tz::MakeMemberFunctor<&Channel::OnDeinterlaced>(this));

  Oru::AudioEncoder::Config_t audio;
  audio.profile = Oru::AudioEncoder::PROFILE_AAC_LC;
  audio.channelConfig = Oru::AudioCodecInfo_t::CHANNEL_CONFIG_STEREO;
  audio.sampleRate = OUTPUT_RATE;
  audio.bitRate = 128000;
  m_audioEncoder->Configure(audio);
  m_audioEncoder->Subscribe(Tz::MakeMemberFunctor<&Channel::OnAudioUnit>(this));
  m_converter->ConfigureOutput(OUTPUT_RATE);
  m_converter->Subscribe(Tz::MakeMemberFunctor<&Channel::OnResampled>(this));

  if (!m_config.discard && !m_sink->Open(m_config.output, error)) {
    return false;
  }
  if (m_rtsp) {
    // Kept as members because StopInput must unsubscribe with the same functors.
    m_onRtspVideo = Tz::MakeMemberFunctor<&Channel::OnRtspVideo>(this);
    m_onRtspAudio = Tz::MakeMemberFunctor<&Channel::OnRtspAudio>(this);
    m_rtsp->SubscribeVideo(m_onRtspVideo);
    m_rtsp->SubscribeAudio(m_onRtspAudio);
    Oru::RtspInputConfig_t config;
    config.url = m_config.input;
    config.transport = m_config.rtspUdp ? Oru::RtspInputConfig_t::TRANSPORT_UDP : Oru::RtspInputConfig_t::TRANSPORT_TCP;
    config.timeout = 5000;
    m_rtsp->Configure(config);
    m_rtsp->Start();
    m_inputStarted = true;
    return true;
  }
  m_onMap = Tz::MakeMemberFunctor<&Channel::OnProgramMap>(this);
  m_onAu = Tz::MakeMemberFunctor<&Channel::OnAu>(this);
  if (m_hls) {
    m_hls->SubscribeProgramMap(m_onMap);
    m_hls->SubscribeAu(m_onAu);
    m_hlsConfig.mode = 0;
    m_hlsConfig.url = m_config.input;
    m_hlsConfig.profile = m_config.hlsProfile;
    // A key in the configuration alone switches the key type from 0 to 1.
    m_hlsConfig.keyType = m_config.hlsKey.empty() ? 0 : 1;
    m_hlsConfig.key = m_config.hlsKey;
    m_hlsConfig.timeout = 5000;
    // m_hlsConfig is kept because Poll may fill in a profile and configure the container again.
    m_hls->Configure(m_hlsConfig);
    m_hls->Start();
    m_inputStarted = true;
    return true;
  }
  m_input->SubscribeProgramMap(m_onMap);
  m_input->SubscribeAu(m_onAu);
  m_input->Start();
  m_inputStarted = true;
  // This container gets its address after Start, unlike the other two inputs, which are configured
  // before it.
  m_input->SetUrl(m_config.input);
  return true;
}

void Channel::Fail(std::string const& error) {
  std::lock_guard<std::mutex> lock(m_lock);
  // The first error wins; later ones are often only its consequences.
  if (m_error.empty()) {
    m_error = error;
  }
}

void Channel::StopInput() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Finish and the destructor both come here, so the second call must do nothing. An input that
    // was created but never started is left alone too.
    if (m_inputStopped || (!m_input && !m_rtsp && !m_hls) || !m_inputStarted) {
      return;
    }
    m_inputStopped = true;
  }
  // The lock has been released by now: the input's callbacks take m_lock, and a Stop that waits
  // for a running callback would deadlock if it were held here.
  if (m_hls) {
    m_hls->Stop();
    m_hls->UnsubscribeAu(m_onAu);
    m_hls->UnsubscribeProgramMap(m_onMap);
    return;
  }
  if (m_rtsp) {
    m_rtsp->Stop(); // no unit comes once this returns
    m_rtsp->UnsubscribeVideo(m_onRtspVideo);
    m_rtsp->UnsubscribeAudio(m_onRtspAudio);
    return;
  }
  m_input->Stop();
  m_input->UnsubscribeAu(m_onAu);
  m_input->UnsubscribeProgramMap(m_onMap);
}

// Called from OnAu with m_lock held. Takes the first video and the first audio stream in ascending
// program number, which need not belong to the same program. Missing video is an error, missing
// audio is not.
bool Channel::ChooseStreams(std::map<unsigned int, Oru::Program> const& programs, std::string& error) {
  for (auto const& [number, program] : programs) {
    std::string line = "Channel " + std::to_string(m_config.index) + ": program " + std::to_string(number) + " (kind " +
                       std::to_string(program.kind) + "):";
    for (Oru::Program::Stream_t const& stream : program.streams) {
      line += " pid " + std::to_string(stream.pid) + " type " + std::to_string(stream.type) +
              (&stream == &program.streams.back() ? "" : ",");
    }
    m_notices.push_back(line); // m_lock is held
  }
  Route_t video, audio;
  unsigned videoStream = 0, audioStream = 0;
  for (auto const& [number, program] : programs) {
    for (Oru::Program::Stream_t const& stream : program.streams) {
      // Once a kind is set, further streams of that kind are passed over; they get no route here.
      if (video.kind == Kind_e::NONE && IsVideoType(stream.type)) {
        video.kind = Kind_e::VIDEO;
        // IsVideoType lets only 12, 13 and 14 through, so the last branch can only be 14.
        video.video.codec = stream.type == 12   ? Oru::VideoCodecInfo_t::CODEC_AVC
                            : stream.type == 13 ? Oru::VideoCodecInfo_t::CODEC_HEVC
                                                : Oru::VideoCodecInfo_t::CODEC_MPEG2;
        videoStream = stream.pid;
      } else if (audio.kind == Kind_e::NONE && IsAudioType(stream.type)) {
        audio.kind = Kind_e::AUDIO;
        audio.audio.codec = stream.type == 5                       ? Oru::AudioCodecInfo_t::CODEC_AAC_LATM
                            : stream.type == 3 || stream.type == 4 ? Oru::AudioCodecInfo_t::CODEC_AAC_ADTS
                                                                   : Oru::AudioCodecInfo_t::CODEC_MPEG_AUDIO;
        audioStream = stream.pid;
      }
    }
  }
  if (video.kind == Kind_e::NONE) {
    error = "input " + LogSafeUrl(m_config.input) + " has no video stream the chain decodes";
    return false;
  }
  if (!AddVideoRoute(videoStream, video.video, error)) {
    return false;
  }
  bool const ok = audio.kind == Kind_e::NONE || AddAudioRoute(audioStream, audio.audio, error);
  // The decoder is null both when there is no audio stream and when its codec is not handled. The
  // interleaver then sends pictures at once instead of holding them for sound.
  m_interleaver->ExpectAudio(m_audioDecoder != nullptr);
  return ok;
}

// Both callers hold m_lock. The route is entered last, after the decoder is configured and
// subscribed, because the route is what makes Route() feed it.
bool Channel::AddVideoRoute(unsigned int stream, Oru::VideoCodecInfo_t const& info, std::string& error) {
  switch (info.codec) {
  case Oru::VideoCodecInfo_t::CODEC_AVC:
    m_videoDecoder = ComponentSource::Create<Oru::AvcDecoder>(error);
    break;
  case Oru::VideoCodecInfo_t::CODEC_HEVC:
    m_videoDecoder = ComponentSource::Create<Oru::HevcDecoder>(error);
    break;
  case Oru::VideoCodecInfo_t::CODEC_MPEG2:
    m_videoDecoder = ComponentSource::Create<Oru::Mpeg2VideoDecoder>(error);
    break;
  default:
    error = "input " + LogSafeUrl(m_config.input) + " has no video stream the chain decodes";
    return false;
  }
  if (!m_videoDecoder) {
    return false;
  }
  Oru::VideoDecoder::Config_t config;
  config.threadCount = m_config.threads;
  m_videoDecoder->Configure(config);
  m_videoDecoder->Subscribe(Tz::MakeMemberFunctor<&Channel::OnDecodedPicture>(this));
  m_videoDecoder->SubscribeDroppedFrames(Tz::MakeMemberFunctor<&Channel::OnVideoDropped>(this));
  m_videoDecoder->SubscribeDelay(Tz::MakeMemberFunctor<&Channel::OnVideoDelay>(this));
  Route_t route;
  route.kind = Kind_e::VIDEO;
  route.video = info;
  m_routes[stream] = route;
  return true;
}

bool Channel::AddAudioRoute(unsigned int stream, Oru::AudioCodecInfo_t const& info, std::string& error) {
  switch (info.codec) {
  // Reached only from RTSP, as ChooseStreams picks among the ADTS, LATM and MPEG codecs.
  case Oru::AudioCodecInfo_t::CODEC_AAC:
    m_audioDecoder = ComponentSource::Create<Oru::AacDecoder>(error);
    break;
  case Oru::AudioCodecInfo_t::CODEC_AAC_ADTS:
    m_audioDecoder = ComponentSource::Create<Oru::AdtsDecoder>(error);
    break;
  case Oru::AudioCodecInfo_t::CODEC_AAC_LATM:
    m_audioDecoder = ComponentSource::Create<Oru::LoasDecoder>(error);
    break;
  case Oru::AudioCodecInfo_t::CODEC_MPEG_AUDIO:
    m_audioDecoder = ComponentSource::Create<Oru::Mpeg2AudioDecoder>(error);
    break;
  default:
    return true; // an audio codec the chain does not decode: pictures only
  }
  if (!m_audioDecoder) {
    return false;
  }
  m_audioDecoder->Subscribe(Tz::MakeMemberFunctor<&Channel::OnDecodedSound>(this));
  Route_t route;
  route.kind = Kind_e::AUDIO;
  route.audio = info;
  m_routes[stream] = route;
  return true;
}

// Exactly one of the two descriptions is set, matching the video flag. The first unit of each
// stream builds its decoder; later units go straight to Route().
void Channel::OnRtspUnit(bool video, Oru::VideoCodecInfo_t const* videoInfo, Oru::AudioCodecInfo_t const* audioInfo,
                         Oru::AccessUnit const& unit) {
  if (m_ending) {
    return;
  }
  unsigned int const stream = video ? RTSP_VIDEO_STREAM : RTSP_AUDIO_STREAM;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Ends the wait for streams, so the opening timeout in Poll no longer applies.
    m_mapSeen = true;
    bool& known = video ? m_rtspVideoKnown : m_rtspAudioKnown;
    if (!known) {
      // The streams are set up from their first unit's description.
      known = true;
      char line[160];
      if (video) {
        std::snprintf(line, sizeof(line), "Channel %u: rtsp video %lldx%lld at %lld/%lld, codec value %d",
                      m_config.index, static_cast<long long>(videoInfo->picture.width),
                      static_cast<long long>(videoInfo->picture.height),
                      static_cast<long long>(videoInfo->picture.frameRateNum),
                      static_cast<long long>(videoInfo->picture.frameRateDen), videoInfo->codec);
      } else {
        std::snprintf(line, sizeof(line), "Channel %u: rtsp audio at %u Hz, channel configuration %d, codec value %d",
                      m_config.index, audioInfo->sampleRate, audioInfo->channelConfig, audioInfo->codec);
      }
      m_notices.push_back(line);
      std::string error;
      bool const added = video ? AddVideoRoute(stream, *videoInfo, error) : AddAudioRoute(stream, *audioInfo, error);
      if (!added) {
        // An error already recorded is kept. Setting m_ending makes later units return at the top,
        // and Poll then reports the error.
        if (m_error.empty()) {
          m_error = error;
        }
        m_ending = true;
        return;
      }
    }
  }
  // Outside the locked block, since Route() locks the same non-recursive mutex itself.
  Route(stream, unit);
}

void Channel::OnRtspVideo(Oru::VideoCodecInfo_t const& info, Oru::AccessUnit const& unit) {
  OnRtspUnit(true, &info, nullptr, unit);
}

void Channel::OnRtspAudio(Oru::AudioCodecInfo_t const& info, Oru::AccessUnit const& unit) {
  OnRtspUnit(false, nullptr, &info, unit);
}

// Only stores the map; OnAu acts on it at the next unit. Until then a newer map replaces the
// stored one, and afterwards maps are merely counted, which GetProgress uses for reconnects.
void Channel::OnProgramMap(std::map<unsigned int, Oru::Program> const& programs) {
  if (programs.empty()) {
    return; // no map yet
  }
  std::lock_guard<std::mutex> lock(m_lock);
  ++m_maps;
  if (!m_mapSeen) {
    m_pendingMap = programs;
    m_mapPending = true;
  }
}

void Channel::OnAu(unsigned int, unsigned int stream, Oru::AccessUnit const& unit) {
  if (m_ending) {
    return;
  }
  std::deque<std::pair<unsigned int, Oru::AccessUnit>> ready;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_mapPending) {
      // The streams are chosen on this thread, which feeds the decoders.
      m_mapPending = false;
      m_mapSeen = true;
      std::string error;
      if (!ChooseStreams(m_pendingMap, error)) {
        if (m_error.empty()) {
          m_error = error;
        }
        m_ending = true;
        return;
      }
      // Units that came before the map are taken out under the lock and routed below, ahead of the
      // current unit, so stream order is kept.
      ready.swap(m_early);
    }
    if (!m_mapSeen) {
      // The store is bounded in case no map ever comes. Units beyond 4096 are recorded as taken in
      // and dropped, so the loss shows in the stage figures.
      if (m_early.size() < 4096) {
        m_early.emplace_back(stream, unit);
      } else {
        m_inputCounter.In(unit.GetPts());
        m_inputCounter.Drop();
      }
      return;
    }
  }
  for (auto& [number, early] : ready) {
    Route(number, std::move(early));
  }
  Route(stream, unit);
}

// Finds or creates the route of a stream, applies the end conditions, then feeds the matching
// component. The route is copied under the lock, so a decoder that blocks does not hold up the
// other users of m_lock.
void Channel::Route(unsigned int stream, Oru::AccessUnit unit) {
  Route_t route;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_routes.find(stream);
    if (found == m_routes.end()) {
      // Streams outside the map: the first DVB subtitle stream is burnt in.
      bool const subtitle = LooksLikeDvbSubtitle(unit);
      bool taken = false;
      // At most one stream becomes the subtitle stream; another that looks alike gets NONE.
      for (auto const& [number, known] : m_routes) {
        taken = taken || known.kind == Kind_e::SUBTITLE;
      }
      Route_t added;
      added.kind = subtitle && !taken ? Kind_e::SUBTITLE : Kind_e::NONE;
      // The decision rests on the stream's first unit and is stored, so a stream that starts with
      // something else stays ignored.
      found = m_routes.emplace(stream, added).first;
    }
    route = found->second;
  }
  if (route.kind == Kind_e::NONE) {
    return;
  }
  if (!m_replay.Admit(stream, unit)) {
    return; // after the end of a file input
  }
  // The duration counts from the first valid video time, not from zero: with 10 seconds and a
  // first time of 500000, the limit is reached at 1400000.
  if (m_config.duration > 0 && route.kind == Kind_e::VIDEO && unit.GetPts().IsValid()) {
    std::lock_guard<std::mutex> lock(m_lock);
    int64_t const time = unit.GetPts().GetBase();
    // INT64_MIN stands for "no time yet", since 0 is a valid time.
    if (m_firstTime == INT64_MIN) {
      m_firstTime = time;
    }
    if (static_cast<double>(time - m_firstTime) >= m_config.duration * Oru::Pcr::BASE_FREQUENCY) {
      m_durationReached = true;
    }
  }
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Tested for each kind of stream, so sound and subtitles stop with the pictures. The unit that
    // reached the limit is not fed either.
    if (m_durationReached) {
      return;
    }
  }
  // In: a unit of a stream the chain takes; out: once the next component
  // has taken it (the wait for room in its queue is the latency).
  m_inputCounter.In(unit.GetPts());
  switch (route.kind) {
  case Kind_e::VIDEO:
    // Waits before the decoder's counter starts, so the delay is charged to the input stage and
    // not to the decoder.
    WaitForTheChain(unit.GetPts());
    m_videoDecoderCounter.In(unit.GetPts());
    m_videoDecoder->PutAu(Oru::VideoAccessUnit(unit, route.video));
    break;
  case Kind_e::AUDIO:
    m_audioDecoderCounter.In(unit.GetPts());
    m_audioDecoder->PutAu(Oru::AudioAccessUnit(unit, route.audio));
    break;
  case Kind_e::SUBTITLE:
    if (m_overlay) {
      // Only stored here; OnDeinterlaced takes the units out when a picture of their time comes.
      m_subtitleFeed.Add(unit);
    }
    break;
  default:
    break;
  }
  m_inputCounter.Out(unit.GetPts());
}

void Channel::OnVideoDropped() { m_videoDecoderCounter.Drop(); }

// The finished stage is closed before the next one is opened, so time spent blocked in the next
// stage's call is charged to that stage. The other callbacks keep the same order.
void Channel::OnDecodedPicture(Oru::Picture const& picture) {
  m_videoDecoderCounter.Out(picture.GetPts());
  m_deinterlacerCounter.In(picture.GetPts());
  m_deinterlacer->PutPicture(picture);
}

void Channel::OnDeinterlaced(Oru::Picture const& picture) {
  m_deinterlacerCounter.Out(picture.GetPts());
  if (!m_overlay) {
    // Called directly in place of the overlay's callback; it skips the overlay counter because
    // m_overlay is null.
    OnOverlaid(picture);
    return;
  }
  // Due subtitles go in before the picture, so they can already show on it.
  for (Oru::AccessUnit const& unit : m_subtitleFeed.TakeDue(picture.GetPts())) {
    m_overlay->PutSubtitle(Oru::SubtitlePesData_t{unit});
  }
  m_overlayCounter.In(picture.GetPts());
  m_overlay->OverlayPicture(picture);
}

void Channel::OnOverlaid(Oru::Picture const& picture) {
  if (m_overlay) {
    m_overlayCounter.Out(picture.GetPts());
  }
  m_scalerCounter.In(picture.GetPts());
  m_scaler->PutPicture(picture);
}

void Channel::OnScaled(Oru::Picture const& picture) {
  m_scalerCounter.Out(picture.GetPts());
  m_sheet.Offer(picture);
  // Captions must reach the encoder before the picture they belong to, as PutPicture may start
  // encoding it.
  for (Oru::CcPacket_t const& packet : m_captions.TakeDue(picture.GetPts())) {
    m_videoEncoder->ReceiveCc(packet);
  }
  m_videoEncoderCounter.In(picture.GetPts());
  m_videoEncoder->PutPicture(picture);
}

// Slows the input so that it does not run too far ahead of the encoded pictures, which would pile
// up between the stages. It runs on the thread that delivers the input, so waiting here holds back
// that thread's further units too.
void Channel::WaitForTheChain(Oru::Pcr const& pts) {
  if (!pts.IsValid() || m_leadUnbounded) {
    return;
  }
  int64_t const time = pts.GetBase();
  // Remembered to tell, at the deadline, whether any progress was made during the wait.
  int64_t const out = m_lastVideoOut;
  if (out == INT64_MIN) {
    return; // nothing out yet: the encoder's delay is not known
  }
  // The chain's own delay (decoder and encoder, as they publish it) and a margin.
  int64_t const lead = std::max<int64_t>(MAX_LEAD_TICKS, m_decoderDelay + m_encoderDelay + LEAD_MARGIN_TICKS);
  Clock_t::time_point const deadline = Clock_t::now() + std::chrono::milliseconds(MAX_INPUT_WAIT_MS);
  // The output time is read anew in each round, as the encoder's thread advances it. Setting
  // m_ending breaks the wait, so stopping is not held up.
  while (!m_ending && time - m_lastVideoOut > lead) {
    if (Clock_t::now() > deadline) {
      // The chain gives nothing more without more input: no more waiting.
      if (m_lastVideoOut == out) {
        m_leadUnbounded = true;
      }
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// A delay that is not valid counts as 0, leaving the lower bound and the margin in
// WaitForTheChain.
void Channel::OnVideoDelay(Oru::Pcr const& delay) { m_decoderDelay = delay.IsValid() ? delay.GetBase() : 0; }

void Channel::OnEncoderDelay(Oru::Pcr const& delay) { m_encoderDelay = delay.IsValid() ? delay.GetBase() : 0; }

void Channel::OnVideoUnit(Oru::VideoAccessUnit const& unit) {
  if (unit.GetPts().IsValid()) {
    int64_t const time = unit.GetPts().GetBase();
    int64_t last = m_lastVideoOut;
    // Keeps the highest time, since units leave in decoding order and their presentation times can
    // step back: 3600, 14400, 7200 leaves 14400. A failed exchange reloads last, so a higher value
    // stored meanwhile is not overwritten.
    while (time > last && !m_lastVideoOut.compare_exchange_weak(last, time)) {
    }
  }
  m_videoEncoderCounter.Out(unit.GetPts());
  m_interleaver->PutVideo(unit);
}

void Channel::OnDecodedSound(Oru::Sound const& sound) {
  m_audioDecoderCounter.Out(sound.GetPts());
  m_converterCounter.In(sound.GetPts());
  m_converter->PutSound(sound);
}

void Channel::OnResampled(Oru::Sound const& sound) {
  m_converterCounter.Out(sound.GetPts());
  m_audioEncoderCounter.In(sound.GetPts());
  m_audioEncoder->PutSound(sound);
}

void Channel::OnAudioUnit(Oru::AudioAccessUnit const& unit) {
  m_audioEncoderCounter.Out(unit.GetPts());
  // The video encoder's callback puts units in from its own side; the interleaver locks
  // internally, so none is needed here.
  m_interleaver->PutAudio(unit);
}

// Returns false both on failure and at a normal end; only a failure writes the error text, so the
// caller tells them apart by it. Timeouts and reconnects are noticed only here, so it has to be
// called regularly.
bool Channel::Poll(std::string& error) {
  Clock_t::time_point const now = Clock_t::now();
  if (m_sink) {
    m_sink->Poll();
  }
  bool hlsEnded = false;
  if (m_hls && !m_ending) {
    // A master playlist lists its profiles first: the first one plays
    // unless one was asked for.
    Oru::HlsStatus_t const status = m_hls->GetStatus();
    // Once a profile is set this branch is not taken again, so the container is configured at most
    // once from here.
    if (status.status == 4 && m_hlsConfig.profile.empty()) {
      std::vector<Oru::HlsInputProfile_t> const profiles = m_hls->GetProfileList();
      if (!profiles.empty()) {
        m_hlsConfig.profile = profiles.front().url;
        m_hls->Configure(m_hlsConfig);
      }
    }
    hlsEnded = status.status == 7; // end of a stream that ends
  }
  bool const connected = m_sink && m_sink->IsConnected();
  bool const sending = m_sink && (m_sink->GetPictureCount() + m_sink->GetSoundCount()) > 0;
  // Locked only after the calls to the sink and the container, so the input callbacks are not
  // blocked meanwhile.
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_error.empty()) {
    error = m_error;
    return false;
  }
  if (!m_mapSeen && now - m_started > std::chrono::duration<double>(m_config.openTimeout)) {
    error = "cannot open input " + LogSafeUrl(m_config.input) + ": no streams within " +
            std::to_string(static_cast<int>(m_config.openTimeout)) + " s";
    m_error = error;
    return false;
  }
  // The connection timeout counts from the first poll that sees something sent, not from Start, so
  // a slow input does not use it up.
  if (sending && !m_sending) {
    m_sending = true;
    m_firstSent = now;
  }
  // Counts a return after an earlier connection: polls seeing up, down, up give 1. The first
  // connection is not a reconnect, and a break between two polls goes unseen.
  if (connected && !m_connected && m_everConnected) {
    ++m_outputReconnects;
  }
  m_everConnected = m_everConnected || connected;
  m_connected = connected;
  if (!m_config.discard && m_sending && !m_everConnected &&
      now - m_firstSent > std::chrono::duration<double>(m_config.connectTimeout)) {
    error = "output refused: " + LogSafeUrl(m_config.output) + " did not connect";
    m_error = error;
    return false;
  }
  return !m_durationReached && !m_replay.HasEnded() && !hlsEnded;
}

// Ends the chain from the input to the output: whatever is still inside a stage is pushed on
// before the next stage is drained. Start must have succeeded, since the stages are used without a
// null check except those that are optional.
bool Channel::Finish(std::string& error) {
  // Set before the input is stopped: it releases a callback waiting in WaitForTheChain, which
  // could otherwise delay Stop until that wait's deadline.
  m_ending = true;
  StopInput();
  bool failed = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // An error recorded earlier is not copied out here, as Poll reports it; it only suppresses the
    // output checks below.
    failed = !m_error.empty();
  }
  // Both paths drain at once.
  std::thread video([this] {
    if (m_videoDecoder) {
      m_videoDecoder->Drain();
    }
    m_deinterlacer->Drain();
    if (m_overlay) {
      m_overlay->Drain();
    }
    m_scaler->Drain();
    m_videoEncoder->Drain();
  });
  if (m_audioDecoder) {
    m_audioDecoder->Drain();
  }
  m_converter->Drain();
  m_audioEncoder->Drain();
  video.join();
  // Only after the join have both encoders delivered everything, so the remaining units can be
  // sent in time order.
  m_interleaver->Flush();
  bool ok = true;
  bool connected = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    connected = m_everConnected;
  }
  // Asked again because the connection may have come up after the last Poll.
  connected = connected || m_sink->IsConnected();
  if (!failed && !m_config.discard && !connected && m_sink->GetPictureCount() + m_sink->GetSoundCount() > 0) {
    // A short input can end before the connection timeout.
    error = "output refused: " + LogSafeUrl(m_config.output) + " did not connect";
    ok = false;
    failed = true;
  }
  if (!failed && !m_config.discard) {
    // Waits a bounded time for the output; on a timeout the contact sheet below is still written.
    if (!m_sink->Flush(FLUSH_TIMEOUT_MS)) {
      error = "output " + LogSafeUrl(m_config.output) + " did not finish writing within " +
              std::to_string(FLUSH_TIMEOUT_MS / 1000) + " s";
      ok = false;
    }
  }
  if (!m_config.sheet.empty() && m_sheet.GetTileCount() > 0) {
    std::string sheetError;
    if (!m_sheet.Write(*m_jpegEncoder, m_config.sheet, sheetError)) {
      // An output error set above is kept; the sheet's error fills the text only if it is empty,
      // but the result is false either way.
      if (error.empty()) {
        error = sheetError;
      }
      ok = false;
    }
  }
  return ok;
}

std::vector<std::string> Channel::TakeNotices() {
  std::lock_guard<std::mutex> lock(m_lock);
  std::vector<std::string> notices;
  // Swapping empties the list under the lock, so each notice is handed out once.
  notices.swap(m_notices);
  return notices;
}

Channel::Progress_t Channel::GetProgress() const {
  Progress_t progress;
  if (m_sink) {
    progress.pictures = m_sink->GetPictureCount();
    progress.sounds = m_sink->GetSoundCount();
    progress.bytes = m_sink->GetByteCount();
    progress.mediaSeconds = static_cast<double>(m_sink->GetSpanTicks()) / Oru::Pcr::BASE_FREQUENCY;
  }
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // For an input that is not a file, each program map after the first counts as an input
    // reconnect: three maps add 2. The test for more than one also keeps the subtraction from
    // going below zero.
    progress.reconnects = m_outputReconnects + (m_maps > 1 && !m_config.fileInput ? m_maps - 1 : 0);
  }
  for (StageCounter const* counter :
       {&m_inputCounter, &m_videoDecoderCounter, &m_deinterlacerCounter, &m_overlayCounter, &m_scalerCounter,
        &m_videoEncoderCounter, &m_audioDecoderCounter, &m_converterCounter, &m_audioEncoderCounter}) {
    // The overlay counter exists even without subtitles, so it is left out here instead of being
    // shown as an idle stage.
    if (counter == &m_overlayCounter && !m_config.subtitles) {
      continue;
    }
    progress.stages.push_back(counter->Snapshot());
  }
  if (m_sink) {
    progress.stages.push_back(m_sink->GetCounter().Snapshot());
  }
  return progress;
}

} // namespace OruHost
