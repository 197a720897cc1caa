/*
 * Publishes H.264 and AAC through FFmpeg's FLV muxer, normally to an RTMP server. Transport stream
 * packets go straight into the memory reader, while access units are first packed into FLV tags
 * under m_flvLock and then pushed into the same reader. The reader's worker demultiplexes those
 * bytes and calls back to open the output, write packets and finish the stream, so the output
 * context is that thread's while the reader runs. A monitor thread restarts the reader when a
 * re-publish is requested. Whoever stops or starts the reader holds m_controlLock.
 */
#include "stream/FfmpegRtmpOutput.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <thread>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

#include "Tz/MyPrintf.h"
#include "Tz/Time.h"
#include "common/FfmpegPtr.h"
#include "stream/RedactRtmpUrl.h"

namespace {

using Self = FfmpegRtmpOutput;

std::string ErrorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(error, text, sizeof(text));
  return text;
}

int64_t NowUs() { return static_cast<int64_t>(Tz::Time::GetTicks1M()); }

} // namespace

FfmpegRtmpOutput::FfmpegRtmpOutput()
    : m_videoBuffer(Tz::CSlice<unsigned char>::Allocate(VIDEO_BUFFER_SIZE)),
      m_audioBuffer(Tz::CSlice<unsigned char>::Allocate(AUDIO_BUFFER_SIZE)),
      m_headerBuffer(Tz::CSlice<unsigned char>::Allocate(HEADER_BUFFER_SIZE)) {
  // The callbacks are in place before the monitor runs, because from then on another thread may
  // work with the reader.
  m_reader.Subscribe(FfmpegMemReader::PacketFunctor_t(
      &Tz::INTERNAL::CMemberFunctorFactory3<Self, bool, AVFormatContext const*, AVPacket&,
                                            bool&>::Wrapper<&Self::SendAvPacket>,
      this));
  m_reader.SubscribeSetConnectionState(FfmpegMemReader::ConnectionStateFunctor_t(
      &Tz::INTERNAL::CMemberFunctorFactory1<Self, void, Oru::RtmpConnectionState_e>::Wrapper<&Self::SetConnectionState>,
      this));
  m_reader.SubscribeInitializeOutputContext(FfmpegMemReader::OutputContextFunctor_t(
      &Tz::INTERNAL::CMemberFunctorFactory1<Self, bool,
                                            AVFormatContext const*>::Wrapper<&Self::InitializeOutputContext>,
      this));
  m_reader.SubscribeInitializeFlvMuxerState(FfmpegMemReader::FlvMuxerStateFunctor_t(
      &Tz::INTERNAL::CMemberFunctorFactory0<Self, void>::Wrapper<&Self::InitAuFlvMuxerState>, this));
  m_reader.SubscribeEndOfStream(FfmpegMemReader::EndOfStreamFunctor_t(
      &Tz::INTERNAL::CMemberFunctorFactory1<Self, void, AVFormatContext const*>::Wrapper<&Self::EndOfStream>, this));
  InitAuFlvMuxerState();
  m_monitor = std::make_unique<Tz::CThread>(
      Tz::CFunctor<bool()>(&Tz::INTERNAL::CMemberFunctorFactory0<Self, bool>::Wrapper<&Self::RePublishMonitor>, this),
      "ORU-RTMP-MONITOR", Tz::CThread::GetPriority(), Tz::CThread::GetPolicy());
  m_monitor->Run();
}

FfmpegRtmpOutput::~FfmpegRtmpOutput() {
  // Set first so that Reconnect, StartReader and blocked output I/O give up early. The monitor
  // goes before the reader because it could start the reader again, and the output is closed last
  // because the worker writes to it.
  m_destroying.store(true);
  m_monitor->Cancel();
  m_monitor.reset();
  {
    std::lock_guard<std::mutex> guard(m_controlLock);
    m_reader.Stop();
  }
  CloseOutput();
  m_reader.Unsubscribe(FfmpegMemReader::PacketFunctor_t(
      &Tz::INTERNAL::CMemberFunctorFactory3<Self, bool, AVFormatContext const*, AVPacket&,
                                            bool&>::Wrapper<&Self::SendAvPacket>,
      this));
  m_reader.UnsubscribeSetConnectionState(FfmpegMemReader::ConnectionStateFunctor_t(
      &Tz::INTERNAL::CMemberFunctorFactory1<Self, void, Oru::RtmpConnectionState_e>::Wrapper<&Self::SetConnectionState>,
      this));
  m_reader.UnsubscribeInitialzeOutputContext(FfmpegMemReader::OutputContextFunctor_t(
      &Tz::INTERNAL::CMemberFunctorFactory1<Self, bool,
                                            AVFormatContext const*>::Wrapper<&Self::InitializeOutputContext>,
      this));
  m_reader.UnsubscribeInitializeFlvMuxerState(FfmpegMemReader::FlvMuxerStateFunctor_t(
      &Tz::INTERNAL::CMemberFunctorFactory0<Self, void>::Wrapper<&Self::InitAuFlvMuxerState>, this));
  m_reader.UnsubscribeEndOfStream(FfmpegMemReader::EndOfStreamFunctor_t(
      &Tz::INTERNAL::CMemberFunctorFactory1<Self, void, AVFormatContext const*>::Wrapper<&Self::EndOfStream>, this));
  if (m_avcExtractor != nullptr) {
    m_avcExtractor->Unsubscribe(Oru::AvcDataExtractor::Functor_t(
        &Tz::INTERNAL::CMemberFunctorFactory1<Self, void, Oru::VideoCodecInfo_t const&>::Wrapper<&Self::VideoCodecInfo>,
        this));
    m_avcExtractor.reset();
  }
  std::lock_guard<std::mutex> guard(m_flushLock);
  // A waiting Flush wakes here, sees m_destroying and returns false unless its ticket was already
  // completed.
  m_flushDone.notify_all();
}

// ---------------------------------------------------------------- host side

void FfmpegRtmpOutput::Configure(Oru::RtmpOutputConfig_t config) {
  // The old reader is stopped before the URL changes, so no running cycle opens the new target
  // with old input. An empty URL leaves the output stopped. Lock order is m_controlLock, then
  // m_configLock.
  std::lock_guard<std::mutex> guard(m_controlLock);
  m_reader.Stop();
  {
    std::lock_guard<std::mutex> configGuard(m_configLock);
    m_url = config.url;
    m_interface = config.interface;
    m_reserved1 = config.reserved1;
    m_reserved2 = config.reserved2;
    m_configured = !m_url.empty();
  }
  if (!config.url.empty()) {
    StartReader();
  }
}

// Called with m_controlLock held and the reader stopped. The new cycle announces its reset by
// raising m_flvResets, which needs only m_flvLock, so waiting here does not block it. The wait
// ends after about half a second even without a reset.
void FfmpegRtmpOutput::StartReader() {
  // The worker begins each cycle with a fresh FLV state; units packaged
  // before that would be thrown away with the old state, so wait for it.
  uint64_t const resets = m_flvResets.load();
  m_reader.Start();
  for (int i = 0; i < 500 && m_flvResets.load() == resets && !m_destroying.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string FfmpegRtmpOutput::GetUrl() const {
  std::lock_guard<std::mutex> guard(m_configLock);
  return m_url;
}

void FfmpegRtmpOutput::SendPacket(Oru::TsPacket const& packet) {
  if (packet.GetData().GetSize() != Oru::TsPacket::SIZE) {
    return;
  }
  m_reader.PutBuffer(packet.GetData());
}

void FfmpegRtmpOutput::SendVideoAu(Oru::AccessUnit const& unit) {
  if (unit.IsEmpty()) {
    return;
  }
  // Tells InitAuFlvMuxerState that the FIFO holds FLV made here, which it may throw away. Nothing
  // here sets it back.
  m_auMode.store(true);
  std::lock_guard<std::mutex> guard(m_flvLock);
  if (auto const* avc = dynamic_cast<Oru::AvcAu const*>(&unit)) {
    ProcessAvcAu(*avc);
  } else {
    ProcessAvcAu(Oru::AvcAu(unit)); // byte-stream units of any other type
  }
}

void FfmpegRtmpOutput::SendAudioAu(Oru::AccessUnit const& unit) {
  if (unit.IsEmpty()) {
    return;
  }
  m_auMode.store(true);
  std::lock_guard<std::mutex> guard(m_flvLock);
  ProcessAacAu(unit);
}

void FfmpegRtmpOutput::PutVideoInfo(Oru::VideoCodecInfo_t const& info) {
  std::lock_guard<std::mutex> guard(m_flvLock);
  SetVideoCodec(info.codec);
}

void FfmpegRtmpOutput::PutAudioInfo(Oru::AudioCodecInfo_t const& info) {
  std::lock_guard<std::mutex> guard(m_flvLock);
  // A sample rate of 0 means that no audio description has arrived yet, so the first one is stored
  // without a re-publish. A later one that differs needs a new stream, because the AAC sequence
  // header already sent would no longer match.
  if (info != m_audioInfo && m_audioInfo.sampleRate != 0) {
    RequestRePublish();
    Tz::MyPrintf("Audio Codec Changed, re-publish");
  }
  m_audioInfo = info;
}

void FfmpegRtmpOutput::SetVideoCodec(Oru::VideoCodecInfo_t::Codec_e codec) {
  // The extractor is created once, on the first report of AVC; other codecs and repeated reports
  // change nothing.
  if (codec != Oru::VideoCodecInfo_t::CODEC_AVC || m_currentVideoCodec == Oru::VideoCodecInfo_t::CODEC_AVC) {
    return;
  }
  m_avcExtractor = std::make_unique<Oru::AvcDataExtractor>();
  m_avcExtractor->Subscribe(Oru::AvcDataExtractor::Functor_t(
      &Tz::INTERNAL::CMemberFunctorFactory1<Self, void, Oru::VideoCodecInfo_t const&>::Wrapper<&Self::VideoCodecInfo>,
      this));
  m_currentVideoCodec = Oru::VideoCodecInfo_t::CODEC_AVC;
}

void FfmpegRtmpOutput::VideoCodecInfo(Oru::VideoCodecInfo_t const& info) {
  // A width or height of 0 marks the first description, which is only remembered.
  if (info != m_videoInfo && m_videoInfo.picture.width != 0 && m_videoInfo.picture.height != 0) {
    RequestRePublish();
    Tz::MyPrintf("Video Codec Changed, re-publish");
  }
  m_videoInfo = info;
}

// Asks the reader to finish what is queued and waits for EndOfStream to report. Each call takes a
// ticket: the third call waits until m_flushCompleted reaches 3, and one end of stream answers all
// tickets issued so far. The result is false on a time-out, on destruction, when the reader is not
// running or when the trailer was not written.
bool FfmpegRtmpOutput::Flush(unsigned long timeoutMs) {
  if (!m_reader.IsRunning() || m_destroying.load()) {
    return false;
  }
  std::unique_lock<std::mutex> guard(m_flushLock);
  uint64_t const ticket = ++m_flushRequested;
  m_reader.RequestEndOfInput();
  return m_flushDone.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_flushCompleted >= ticket || m_destroying.load(); }) &&
         m_flushCompleted >= ticket && m_flushWritten;
}

// ---------------------------------------------------------------- FLV packaging

void FfmpegRtmpOutput::ResetFlvStateLocked() {
  // Needs m_flvLock. The parameter sets and the audio description are kept on purpose: the next
  // stream can then build its sequence headers even if the source does not repeat them.
  m_flvHeaderSent = false;
  m_videoSequenceHeaderSent = false;
  m_aacSequenceHeaderSent = false;
  m_resetPending = false;
  m_videoLength = 0;
  m_audioLength = 0;
  m_headerLength = 0;
  m_videoClock = StreamClock_t{};
  m_audioClock = StreamClock_t{};
  m_timelineAnchored = false;
  m_timelineSource = 0;
  m_timelineLocal = 0;
  m_flvStateReady.store(true);
}

// Runs at the start of every reader cycle, and also from the constructor and the monitor. In
// transport stream mode the FIFO is left alone, since its bytes stay readable across cycles.
void FfmpegRtmpOutput::InitAuFlvMuxerState() {
  std::lock_guard<std::mutex> guard(m_flvLock);
  if (m_auMode.load()) {
    // A new FLV byte stream starts: whatever of the old one is still queued
    // would be read as garbage in front of the new header.
    m_reader.GetReadBufferFifo().Reset();
  }
  ResetFlvStateLocked();
  // Raised after the reset is complete, because StartReader takes the change as permission to
  // return and let units in.
  m_flvResets.fetch_add(1);
}

int64_t FfmpegRtmpOutput::GetLocalTimestamp() const {
  // Microseconds since InitFlvHeader, divided down to milliseconds.
  return (static_cast<int64_t>(Tz::Time::GetTicks1M()) - static_cast<int64_t>(m_localClockStartUs)) / 1000;
}

void FfmpegRtmpOutput::InitFlvHeader() {
  // The local clock restarts with each FLV header, so tag times begin near zero in every new
  // stream.
  m_localClockStartUs = Tz::Time::GetTicks1M();
  uint32_t length = 0;
  m_flvMuxer.GenerateFlvHeader(true, true, m_headerBuffer.GetData(), length);
  uint32_t sizeLength = 0;
  // FLV expects a previous-tag size in front of the first tag too, and there it is 0.
  m_flvMuxer.GeneratePreviousTagSize(0, m_headerBuffer.GetData() + length, sizeLength);
  m_headerLength = length + sizeLength;
  m_reader.PutBuffer(m_headerBuffer.Sub(0, m_headerLength));
}

// Queues one finished tag followed by its size field. The buffer needs four spare bytes behind the
// tag, which is why the generators are given the buffer size less 4: a tag of 1000 bytes gets its
// size at offset 1000, and 1004 bytes are queued.
bool FfmpegRtmpOutput::PushTag(Tz::CSlice<unsigned char> const& buffer, uint32_t length) {
  uint32_t sizeLength = 0;
  m_flvMuxer.GeneratePreviousTagSize(length, buffer.GetData() + length, sizeLength);
  if (m_reader.PutBuffer(buffer.Sub(0, length + sizeLength))) {
    return true;
  }
  // The FIFO overflowed and was emptied: this FLV stream is cut. Start a new
  // one, from a fresh header, once the reader has dropped the old input.
  Tz::MyPrintf("FfmpegRtmpOutput: Output queue full, restarting the FLV stream");
  // From here on units are dropped until the reader's next cycle calls InitAuFlvMuxerState, which
  // clears the flag.
  m_resetPending = true;
  m_reader.RequestRestart();
  return false;
}

// Maps a source time in milliseconds to a tag time. Sharing one base keeps audio and video
// aligned: if video anchors 5000 to local time 300, audio at 5040 becomes 5040 - 5000 + 300 = 340.
// Each stream copies the base into its own clock, so a later correction moves that stream alone.
int64_t FfmpegRtmpOutput::GetStreamTimestamp(StreamClock_t& clock, int64_t ms, char const* name) {
  if (!m_timelineAnchored) {
    // One base for both streams: the first unit of either, at the local time it arrived.
    m_timelineAnchored = true;
    m_timelineSource = ms;
    m_timelineLocal = GetLocalTimestamp() + TIMELINE_LEAD_MS;
  }
  if (!clock.anchored) {
    clock.anchored = true;
    clock.ptsBase = m_timelineSource;
    clock.localBase = m_timelineLocal;
  }
  int64_t t = ms - clock.ptsBase + clock.localBase;
  if (clock.haveLast) {
    int64_t const step = ms - clock.lastSource;
    if (step < -MAX_TIMESTAMP_GAP_MS) {
      // The source went back in time: continue after the last tag.
      Tz::MyPrintf("%s timestamp rollback detected!", name);
      // With a last tag at 8000 and a frame step of 40, a source that falls back to 100 is mapped
      // to 8040, and its next unit at 140 to 8080. Smaller steps back keep the old base.
      clock.ptsBase = ms;
      clock.localBase = clock.last + std::max<int64_t>(clock.frameMs, 1);
      t = clock.localBase;
    } else {
      if (t - clock.last > MAX_TIMESTAMP_GAP_MS) {
        RequestRePublish();
        Tz::MyPrintf("%s timestamp jump, re-publish", name);
      }
      // Only plausible steps are learned as the frame duration, because a pause or a step back
      // would spoil the value used after a rollback.
      if (step > 0 && step < 1000) {
        clock.frameMs = step;
      }
    }
  }
  // A unit older than the one that set the base can come out negative, but the tag time is passed
  // on as an unsigned number.
  if (t < 0) {
    t = 0;
  }
  clock.lastSource = ms;
  clock.last = t;
  clock.haveLast = true;
  return t;
}

// Packs one H.264 access unit into a video tag; the caller holds m_flvLock. Nothing is sent until
// a key frame with known parameter sets allows the sequence header, which must precede the first
// frame.
void FfmpegRtmpOutput::ProcessAvcAu(Oru::AvcAu const& unit) {
  if (m_resetPending) {
    return;
  }
  if (m_avcExtractor != nullptr) {
    m_avcExtractor->PutAu(unit);
  }
  if (!m_flvHeaderSent) {
    InitFlvHeader();
    m_flvHeaderSent = true;
  }
  std::vector<Oru::AvcNal> frames;
  bool keyFrame = false;
  for (uint64_t i = 0; i < unit.GetNalCount(); ++i) {
    Oru::AvcNal const nal = unit.GetNalByIndex(i);
    Tz::CSlice<unsigned char> const& data = nal.GetData();
    // The parameter sets (7 and 8) are kept out of the frame tag because FLV carries them in the
    // sequence header. An IDR slice (5) marks a key frame; other slices (1), SEI (6) and
    // delimiters (9) are passed on, and the remaining types are left out.
    switch (nal.GetUnitType()) {
    case 7:
      m_sps.assign(data.begin(), data.end());
      break;
    case 8:
      m_pps.assign(data.begin(), data.end());
      break;
    case 5:
      keyFrame = true;
      frames.push_back(nal);
      break;
    case 1:
    case 6:
    case 9:
      frames.push_back(nal);
      break;
    default:
      break;
    }
  }
  if (!m_videoSequenceHeaderSent) {
    // A stream starts at a key frame whose parameter sets are known.
    if (!keyFrame || m_sps.empty() || m_pps.empty() || m_sps.size() > 0xFFFF || m_pps.size() > 0xFFFF) {
      return;
    }
    if (m_flvMuxer.GenerateAvcSequenceHeader(m_sps.data(), static_cast<uint16_t>(m_sps.size()), m_pps.data(),
                                             static_cast<uint16_t>(m_pps.size()), 0, m_videoBuffer.GetData(),
                                             VIDEO_BUFFER_SIZE - 4, m_videoLength) != 0) {
      return;
    }
    if (!PushTag(m_videoBuffer, m_videoLength)) {
      return;
    }
    // Set only after the header is queued, so a failed attempt is repeated at a later key frame.
    m_videoSequenceHeaderSent = true;
  }
  if (frames.empty() || !unit.GetPts().IsValid()) {
    return;
  }
  // Checked before the timestamp is computed, so a dropped unit leaves the video clock untouched.
  if (Oru::FlvMuxer::GetAvcTagSize(frames) + Oru::FlvMuxer::PREVIOUS_TAG_SIZE_SIZE > VIDEO_BUFFER_SIZE) {
    Tz::MyPrintf("FfmpegRtmpOutput: Video access unit of %" PRIu64 " bytes does not fit into a tag, dropped",
                 unit.GetSize());
    return;
  }
  // Unit times count 27000 ticks per millisecond: 2700000 becomes 100 ms. Without a decoding time
  // the presentation time serves for both.
  int64_t const ptsMs = unit.GetPts().GetValue() / 27000;
  int64_t const dtsMs = unit.GetDts().IsValid() ? unit.GetDts().GetValue() / 27000 : ptsMs;
  int64_t const timestamp = GetVideoTimestamp(dtsMs);
  // FLV stores the decoding time in the tag and the distance to presentation beside it: 140 and
  // 100 give 40. The upper limit is the largest value of a signed 24-bit field.
  int32_t const composition = static_cast<int32_t>(std::clamp<int64_t>(ptsMs - dtsMs, 0, 0x7FFFFF));
  if (m_flvMuxer.GenerateAvcMultiNALU(frames, keyFrame, static_cast<uint32_t>(timestamp), composition,
                                      m_videoBuffer.GetData(), VIDEO_BUFFER_SIZE - 4, m_videoLength) != 0) {
    return;
  }
  if (PushTag(m_videoBuffer, m_videoLength)) {
    ++m_videoClock.tagCount;
  }
}

void FfmpegRtmpOutput::GetAudioSpecifConfig(Oru::AudioCodecInfo_t const& info,
                                            Oru::FlvMuxer::AudioSpecificConfig_t& config) {
  config.objectType = info.codec == Oru::AudioCodecInfo_t::CODEC_AAC_MAIN ? 1 : 2;
  static constexpr uint32_t RATES[] = {96000, 88200, 64000, 48000, 44100, 32000,
                                       24000, 22050, 16000, 12000, 11025, 8000};
  // The index follows the MPEG-4 table of sampling rates, so the order of RATES matters: 44100
  // gives 4. A rate that is not listed keeps index 3, which stands for 48000.
  config.samplingFrequencyIndex = 3;
  for (uint8_t i = 0; i < sizeof(RATES) / sizeof(RATES[0]); ++i) {
    if (RATES[i] == info.sampleRate) {
      config.samplingFrequencyIndex = i;
      break;
    }
  }
  config.channelConfiguration = info.channelConfig == Oru::AudioCodecInfo_t::CHANNEL_CONFIG_MONO ? 1 : 2;
}

// Packs one AAC access unit into an audio tag; the caller holds m_flvLock. Units are dropped until
// PutAudioInfo has named an AAC codec, because the sequence header is built from that description.
void FfmpegRtmpOutput::ProcessAacAu(Oru::AccessUnit const& unit) {
  if (m_resetPending || (m_audioInfo.codec != Oru::AudioCodecInfo_t::CODEC_AAC &&
                         m_audioInfo.codec != Oru::AudioCodecInfo_t::CODEC_AAC_MAIN)) {
    return;
  }
  if (!unit.GetPts().IsValid()) {
    return;
  }
  if (!m_flvHeaderSent) {
    InitFlvHeader();
    m_flvHeaderSent = true;
  }
  Oru::FlvMuxer::AudioSpecificConfig_t config;
  GetAudioSpecifConfig(m_audioInfo, config);
  if (!m_aacSequenceHeaderSent) {
    if (m_flvMuxer.GenerateAacSequenceHeader(0, config, m_audioBuffer.GetData(), AUDIO_BUFFER_SIZE - 4,
                                             m_audioLength) != 0 ||
        !PushTag(m_audioBuffer, m_audioLength)) {
      return;
    }
    m_aacSequenceHeaderSent = true;
  }
  // The 2 counts the bytes between the tag header and the AAC data: the audio format byte and the
  // AAC packet type.
  if (unit.GetSize() + Oru::FlvMuxer::TAG_HEADER_SIZE + 2 + Oru::FlvMuxer::PREVIOUS_TAG_SIZE_SIZE > AUDIO_BUFFER_SIZE) {
    Tz::MyPrintf("FfmpegRtmpOutput: Audio access unit of %" PRIu64 " bytes does not fit into a tag, dropped",
                 unit.GetSize());
    return;
  }
  int64_t const timestamp = GetAudioTimestamp(unit.GetPts().GetValue() / 27000);
  if (m_flvMuxer.GenerateAacRaw(unit.GetData().GetData(), static_cast<uint32_t>(unit.GetSize()), config,
                                static_cast<uint32_t>(timestamp), m_audioBuffer.GetData(), AUDIO_BUFFER_SIZE - 4,
                                m_audioLength) != 0) {
    return;
  }
  if (PushTag(m_audioBuffer, m_audioLength)) {
    ++m_audioClock.tagCount;
  }
}

// ---------------------------------------------------------------- monitor

void FfmpegRtmpOutput::CheckAudioAndVideoTimestamp() {
  std::lock_guard<std::mutex> guard(m_flvLock);
  // Comparing makes sense only once both streams have sent a tag with a time above 0; a stream
  // with audio alone or video alone is left in peace.
  if (!m_videoClock.haveLast || !m_audioClock.haveLast || m_videoClock.last == 0 || m_audioClock.last == 0) {
    return;
  }
  // Both clocks share one base, so a large distance means that one stream stalled or jumped. The
  // stream that lags behind is the one named in the message.
  if (m_audioClock.last - m_videoClock.last > MAX_TIMESTAMP_GAP_MS) {
    Tz::MyPrintf("Maybe the video stream changed , re-publish");
    RequestRePublish();
  } else if (m_videoClock.last - m_audioClock.last > MAX_TIMESTAMP_GAP_MS) {
    Tz::MyPrintf("Maybe the audio stream changed, re-publish");
    RequestRePublish();
  }
}

// One round of the monitor thread; true asks for another. It looks for drifting streams, then
// carries out a requested re-publish by stopping the reader, clearing the FLV state and starting
// the reader again. This happens here because Stop waits for the worker, which could not wait for
// itself.
bool FfmpegRtmpOutput::RePublishMonitor() {
  CheckAudioAndVideoTimestamp();
  if (!m_rePublish.load()) {
    Tz::CThread::Sleep(MONITOR_PERIOD_MS);
    return true;
  }
  {
    std::lock_guard<std::mutex> guard(m_controlLock);
    m_reader.Stop();
  }
  // Sleeps without m_controlLock, so Configure can step in meanwhile. That is why the URL and
  // m_configured are read afresh below.
  Tz::CThread::Sleep(MONITOR_PERIOD_MS);
  if (Tz::CThread::IsCurrentCancelled()) {
    return false;
  }
  // Also clears both stream clocks; otherwise the next check would find the same gap and ask for
  // another re-publish.
  InitAuFlvMuxerState();
  std::string url;
  {
    std::lock_guard<std::mutex> guard(m_controlLock);
    bool configured = false;
    {
      std::lock_guard<std::mutex> configGuard(m_configLock);
      configured = m_configured;
      url = m_url;
    }
    if (configured) {
      StartReader();
    }
  }
  m_rePublish.store(false);
  Tz::MyPrintf("RePublish to %s", RedactRtmpUrl(url).c_str());
  Tz::CThread::Sleep(MONITOR_PERIOD_MS);
  return true;
}

// ---------------------------------------------------------------- output side (reader's worker)

void FfmpegRtmpOutput::SetConnectionState(Oru::RtmpConnectionState_e state) { m_connectionState.store(state); }

// Has to precede every FFmpeg call that may block on the output. With an expired deadline
// OutputInterrupt would abort the call at once.
void FfmpegRtmpOutput::ArmIoDeadline() { m_ioDeadlineUs.store(NowUs() + IO_TIMEOUT_US); }

// FFmpeg polls this during blocking I/O, and a result of 1 aborts the operation. That bounds a
// hanging connection and lets Stop and the destructor get the worker back.
int FfmpegRtmpOutput::OutputInterrupt(void* opaque) {
  auto const* self = static_cast<FfmpegRtmpOutput const*>(opaque);
  if (self == nullptr || self->m_destroying.load() || !self->m_reader.IsRunning()) {
    return 1;
  }
  return NowUs() > self->m_ioDeadlineUs.load() ? 1 : 0;
}

// Drops the output without a trailer; EndOfStream writes that beforehand when the stream ends
// properly. With m_mappedStreamCount at 0, SendAvPacket turns packets away until a new output is
// set up.
void FfmpegRtmpOutput::CloseOutput() {
  if (m_output != nullptr) {
    ArmIoDeadline();
    // Muxers flagged AVFMT_NOFILE handle their own I/O, so there is no pb opened here to close.
    if ((m_output->oformat->flags & AVFMT_NOFILE) == 0) {
      avio_closep(&m_output->pb);
    }
    avformat_free_context(m_output);
    m_output = nullptr;
  }
  m_mappedStreamCount = 0;
  m_streamMap.clear();
  m_lastDts.clear();
  m_waitKeyFrame.clear();
  m_syntheticClock = 0;
}

// Builds and connects the output for the streams found in the input. It runs on the reader's
// worker, both for a new cycle and for each attempt of Reconnect, so it starts by discarding any
// earlier output. Members are filled in only after the header is written; a failure therefore
// leaves m_output null.
bool FfmpegRtmpOutput::InitializeOutputContext(AVFormatContext const* input) {
  CloseOutput();
  if (input == nullptr) {
    return false;
  }
  std::string url;
  std::string networkInterface;
  {
    std::lock_guard<std::mutex> guard(m_configLock);
    url = m_url;
    networkInterface = m_interface;
  }
  std::string const shownUrl = RedactRtmpUrl(url);
  AVFormatContext* output = nullptr;
  if (avformat_alloc_output_context2(&output, nullptr, "flv", url.c_str()) < 0 || output == nullptr) {
    Tz::MyPrintf("FfmpegRtmpOutput: Could not create the FLV output for %s", shownUrl.c_str());
    return false;
  }
  Ffmpeg::FormatContextPtr owner(output);
  // Maps input to output indexes, with -1 for streams that are not published. An input of data,
  // H.264 and AAC gives -1, 0, 1.
  std::vector<int32_t> map(input->nb_streams, -1);
  bool haveVideo = false;
  bool haveAudio = false;
  int32_t next = 0;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    AVCodecParameters const* parameters = input->streams[i]->codecpar;
    bool publish = false;
    if (parameters->codec_type == AVMEDIA_TYPE_VIDEO && parameters->codec_id == AV_CODEC_ID_H264 && !haveVideo) {
      publish = haveVideo = true;
    } else if (parameters->codec_type == AVMEDIA_TYPE_AUDIO && parameters->codec_id == AV_CODEC_ID_AAC && !haveAudio) {
      publish = haveAudio = true;
    } else if (parameters->codec_type == AVMEDIA_TYPE_SUBTITLE && parameters->codec_id == AV_CODEC_ID_TEXT) {
      publish = true; // the only subtitles FLV carries
    }
    if (!publish) {
      continue;
    }
    AVStream* stream = avformat_new_stream(output, nullptr);
    if (stream == nullptr || avcodec_parameters_copy(stream->codecpar, parameters) < 0) {
      Tz::MyPrintf("FfmpegRtmpOutput: Could not add output stream %u", i);
      return false;
    }
    // The tag copied from the input container may be invalid in FLV; 0 lets the muxer choose its
    // own.
    stream->codecpar->codec_tag = 0;
    map[i] = next++;
  }
  if (next == 0) {
    Tz::MyPrintf("FfmpegRtmpOutput: No stream to publish");
    return false;
  }
  av_dump_format(output, 0, shownUrl.c_str(), 1);
  AVDictionary* rawOptions = nullptr;
  if (!networkInterface.empty()) {
    av_dict_set(&rawOptions, "interface", networkInterface.c_str(), 0);
  }
  if (url.find("://") != std::string::npos && url.rfind("file:", 0) != 0) {
    // A live connection cannot seek back to fill in duration and size.
    av_dict_set(&rawOptions, "flvflags", "no_duration_filesize", 0);
  }
  Ffmpeg::DictionaryPtr options(rawOptions);
  SetConnectionState(Oru::RTMP_CONNECTION_STATE_CONNECTING);
  output->interrupt_callback.callback = &FfmpegRtmpOutput::OutputInterrupt;
  output->interrupt_callback.opaque = this;
  ArmIoDeadline();
  if ((output->oformat->flags & AVFMT_NOFILE) == 0) {
    // FFmpeg replaces the dictionary with the options it did not use, so ownership is given up for
    // the call and the new pointer is taken back afterwards.
    AVDictionary* dict = options.release();
    int const result = avio_open2(&output->pb, url.c_str(), AVIO_FLAG_WRITE, &output->interrupt_callback, &dict);
    options.reset(dict);
    if (result < 0) {
      if (!m_destroying.load() && m_reader.IsRunning()) {
        Tz::MyPrintf("FfmpegRtmpOutput: Could not open %s: %s", shownUrl.c_str(), ErrorText(result).c_str());
      }
      return false;
    }
  }
  AVDictionary* dict = options.release();
  int const result = avformat_write_header(output, &dict);
  options.reset(dict);
  if (result < 0) {
    if (!m_destroying.load() && m_reader.IsRunning()) {
      Tz::MyPrintf("FfmpegRtmpOutput: Could not write the FLV header to %s: %s", shownUrl.c_str(),
                   ErrorText(result).c_str());
    }
    // Freeing the format context does not close its pb, so the connection is closed here by hand.
    if ((output->oformat->flags & AVFMT_NOFILE) == 0) {
      avio_closep(&output->pb);
    }
    return false;
  }
  // Only a context whose header is written is used for packets.
  m_output = owner.release();
  m_mappedStreamCount = input->nb_streams;
  m_streamMap = std::move(map);
  // These two are indexed by output stream, unlike m_streamMap, which is indexed by input stream.
  m_lastDts.assign(static_cast<size_t>(next), AV_NOPTS_VALUE);
  m_waitKeyFrame.assign(static_cast<size_t>(next), false);
  for (unsigned i = 0; i < m_output->nb_streams; ++i) {
    m_waitKeyFrame[i] = m_output->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
  }
  m_dropBurst = false;
  m_refusedBurst = false;
  SetConnectionState(Oru::RTMP_CONNECTION_STATE_CONNECTED);
  return true;
}

// Separates errors that call for a new connection from those that concern a single packet, after
// which the output is kept.
bool FfmpegRtmpOutput::IsConnectionLost(int error) {
  switch (error) {
  case AVERROR(EPIPE):
  case AVERROR(ECONNRESET):
  case AVERROR(ECONNABORTED):
  case AVERROR(ECONNREFUSED):
  case AVERROR(ENOTCONN):
  case AVERROR(ETIMEDOUT):
  case AVERROR(EIO):
  case AVERROR(ENETDOWN):
  case AVERROR(ENETUNREACH):
  case AVERROR(ENETRESET):
  case AVERROR(EHOSTUNREACH):
  case AVERROR(EHOSTDOWN):
  case AVERROR_EOF:
  case AVERROR_EXIT: // the I/O time-out ran out
    return true;
  default:
    return false;
  }
}

// Retries until the output opens or the reader is stopping, doubling the pause up to
// RECONNECT_MAX_WAIT_MS. It blocks the reader's worker, so input piles up in the FIFO meanwhile.
bool FfmpegRtmpOutput::Reconnect(AVFormatContext const* input) {
  unsigned long wait = RECONNECT_FIRST_WAIT_MS;
  while (m_reader.IsRunning() && !m_destroying.load() && !Tz::CThread::IsCurrentCancelled()) {
    if (InitializeOutputContext(input)) {
      return true;
    }
    Tz::CThread::Sleep(wait);
    wait = std::min(wait * 2, RECONNECT_MAX_WAIT_MS);
  }
  return false;
}

// Converts one demultiplexed packet to the output's streams and time base and writes it. Packets
// dropped on purpose also return true, because false makes the reader log a failure and pause.
bool FfmpegRtmpOutput::SendAvPacket(AVFormatContext const* input, AVPacket& packet, bool& restart) {
  if (input == nullptr || packet.stream_index < 0 ||
      static_cast<uint32_t>(packet.stream_index) >= m_mappedStreamCount) {
    restart = true; // a stream appeared: set the output up again
    return false;
  }
  int32_t const outputIndex = m_streamMap[static_cast<size_t>(packet.stream_index)];
  if (outputIndex < 0) {
    return true; // not published
  }
  if (m_output == nullptr && !Reconnect(input)) {
    return true;
  }
  AVStream const* inputStream = input->streams[packet.stream_index];
  AVStream const* outputStream = m_output->streams[outputIndex];
  double const timeBase = av_q2d(inputStream->time_base);
  if (packet.pts == AV_NOPTS_VALUE && timeBase > 0) {
    // Synthetic times on one clock shared by all streams.
    double durationUs = 0;
    AVRational const rate = inputStream->r_frame_rate;
    AVCodecParameters const* parameters = inputStream->codecpar;
    if (rate.num > 0 && rate.den > 0) {
      // At 25 frames per second this is 40000 us, so in a 1/1000 time base successive packets get
      // 0, 40 and 80. AAC with 1024 samples at 48000 Hz gives 21333 us.
      durationUs = std::trunc(1e6 / (static_cast<double>(rate.num) / rate.den));
    } else if (parameters->codec_type == AVMEDIA_TYPE_AUDIO && parameters->frame_size > 0 &&
               parameters->sample_rate > 0) {
      durationUs = std::trunc(1e6 * parameters->frame_size / parameters->sample_rate);
    } else if (packet.duration > 0) {
      durationUs = std::trunc(packet.duration * timeBase * 1e6);
    }
    if (durationUs <= 0) {
      return true; // no way to place it in time
    }
    packet.pts = packet.dts =
        static_cast<int64_t>(std::trunc(static_cast<double>(m_syntheticClock) / (timeBase * 1e6)));
    packet.duration = static_cast<int64_t>(std::trunc(durationUs / (timeBase * 1e6)));
    m_syntheticClock += static_cast<uint64_t>(durationUs);
  }
  packet.stream_index = outputIndex;
  // PASS_MINMAX keeps AV_NOPTS_VALUE as it is instead of scaling it. From 90 kHz to milliseconds,
  // 9000 becomes 100.
  auto const rounding = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
  packet.pts = av_rescale_q_rnd(packet.pts, inputStream->time_base, outputStream->time_base, rounding);
  packet.dts = av_rescale_q_rnd(packet.dts, inputStream->time_base, outputStream->time_base, rounding);
  packet.duration = av_rescale_q(packet.duration, inputStream->time_base, outputStream->time_base);
  packet.pos = -1;
  size_t const slot = static_cast<size_t>(outputIndex);
  if (m_waitKeyFrame[slot]) {
    if ((packet.flags & AV_PKT_FLAG_KEY) == 0) {
      return true; // a (re)connected stream starts at a key frame
    }
    m_waitKeyFrame[slot] = false;
  }
  int64_t const dts = packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
  // Equal decoding times pass, but a step back or a presentation before decoding does not. Only
  // the first packet of a burst is logged.
  if ((m_lastDts[slot] != AV_NOPTS_VALUE && dts != AV_NOPTS_VALUE && dts < m_lastDts[slot]) ||
      (packet.pts != AV_NOPTS_VALUE && packet.dts != AV_NOPTS_VALUE && packet.pts < packet.dts)) {
    if (!m_dropBurst) {
      Tz::MyPrintf("FfmpegRtmpOutput: Timestamps out of order on stream %d, dropping", outputIndex);
      m_dropBurst = true;
    }
    return true;
  }
  m_dropBurst = false;
  ArmIoDeadline();
  // Takes over the packet's data and leaves the packet blank, even on failure. That is why dts was
  // saved beforehand and a failed packet is not sent again.
  int const result = av_interleaved_write_frame(m_output, &packet);
  if (result >= 0) {
    m_lastDts[slot] = dts;
    m_refusedBurst = false;
    return true;
  }
  if (!m_reader.IsRunning() || m_destroying.load()) {
    return true; // stopping: the write was interrupted
  }
  if (IsConnectionLost(result)) {
    Tz::MyPrintf("Reinit output");
    // The lost connection's state is cleared first; after reconnecting, video waits for a key
    // frame again.
    CloseOutput();
    Reconnect(input);
    return true;
  }
  if (!m_refusedBurst) {
    Tz::MyPrintf("FfmpegRtmpOutput: Packet refused: %s", ErrorText(result).c_str());
    m_refusedBurst = true;
  }
  return true;
}

void FfmpegRtmpOutput::EndOfStream(AVFormatContext const* /*input*/) {
  // Only an open output that took its trailer has written what was pushed:
  // one that never connected (or lost its connection at the end) has not.
  bool written = false;
  if (m_output != nullptr) {
    ArmIoDeadline();
    int const result = av_write_trailer(m_output);
    if (result < 0) {
      Tz::MyPrintf("FfmpegRtmpOutput: Could not write the trailer: %s", ErrorText(result).c_str());
    }
    written = result >= 0;
    CloseOutput();
  }
  std::lock_guard<std::mutex> guard(m_flushLock);
  m_flushWritten = written;
  // Completes every ticket issued so far, under the lock that Flush holds while it takes one, so
  // no waiter misses the notification.
  m_flushCompleted = m_flushRequested;
  m_flushDone.notify_all();
}
