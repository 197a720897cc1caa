/*
 * Reads an RTSP source with libavformat and hands its video and audio to subscribers as access
 * units, reconnecting when reading fails or the source's description changes. The state sits in a
 * shared Core used by two threads. The reading thread passes packets through a bitstream filter,
 * gathers video by presentation time and calls the subscribers; the monitor retries a lost
 * connection and probes a live one for changes. Connections open and close under one lock, while
 * atomic flags and a stop counter interrupt blocking libavformat calls. A stop made by a
 * subscriber on the reading thread is left to the monitor, because that thread cannot wait for its
 * own end.
 */
#include "stream/FfmpegRtspInput.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavutil/dict.h>
}

#include "Tz/CThread.h"
#include "Tz/MyPrintf.h"
#include "common/FfmpegConvert.h"

namespace {

// Tells Annex B extradata from the avcC or hvcC form, which starts with a version byte instead of
// a start code and so must not be copied in front of a picture. The sizes are tested before the
// bytes are read, so null data with size 0 gives false.
bool HasStartCode(uint8_t const* data, int size) {
  return (size >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) ||
         (size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1);
}

// Whether an Annex B unit holds a random-access picture and whether it holds
// its parameter sets (the sequence parameter set, for HEVC the video one).
void ScanNalUnits(AVCodecID codec, uint8_t const* data, size_t size, bool* randomAccess, bool* parameterSets) {
  // The flags are only ever raised, so a caller can scan the parts of one picture in turn with the
  // same two variables. The bound i + 3 leaves out a start code that has no header byte behind it.
  // A four-byte start code needs no case of its own: it matches one byte later.
  for (size_t i = 0; i + 3 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) {
      continue;
    }
    uint8_t const header = data[i + 3];
    if (codec == AV_CODEC_ID_H264) {
      // The low five bits hold the H.264 type: 0x65 gives 5, an IDR slice, and 0x67 gives 7, a
      // sequence parameter set.
      int const type = header & 0x1F;
      *randomAccess = *randomAccess || type == 5;
      *parameterSets = *parameterSets || type == 7;
    } else {
      // HEVC keeps the type in the six bits below the top one: 0x40 gives 32, a video parameter
      // set, and 0x26 gives 19, an IDR picture. Types 16 to 21 are the random-access pictures.
      int const type = (header >> 1) & 0x3F;
      *randomAccess = *randomAccess || (type >= 16 && type <= 21);
      *parameterSets = *parameterSets || type == 32;
    }
    // With the loop's own increment this moves four bytes on, past the start code and the header.
    i += 3;
  }
}

// The input whose reading thread is the calling thread, if any.
thread_local void const* t_readingFor = nullptr;

} // namespace

// Everything the threads touch. Both thread bodies hold a reference, so the
// state outlives the component when a subscriber destroys the component on
// the reading thread; the monitor then finishes the teardown.
class FfmpegRtspInput::Core : public std::enable_shared_from_this<Core> {
public:
  explicit Core(Oru::Input& owner) : m_owner(&owner), m_packet(av_packet_alloc()), m_filtered(av_packet_alloc()) {
    avformat_network_init();
  }
  ~Core() {
    // Closed by hand because members are destroyed only after this body, which would be after the
    // network layer is shut down.
    CloseInput();
    avformat_network_deinit();
  }

  // Kept out of the constructor because shared_from_this works only once a shared_ptr owns the
  // Core. The functor's reference and m_monitor hold each other, so Core is not released until
  // Shutdown, or the monitor itself, gives up m_monitor.
  void StartMonitor() {
    m_monitor = std::make_unique<Tz::CThread>(
        Tz::CFunctor<bool()>::FromCallable([self = shared_from_this()] { return self->ReconnectMonitor(); }),
        "ORU-RTSP-MONITOR", Tz::CThread::GetPriority(), Tz::CThread::GetPolicy());
    m_monitor->Run();
  }

  void Start();
  void Stop();
  void Shutdown();

  // An open connection keeps the settings it was opened with. The new ones are read by the next
  // opening and by the monitor's next probe.
  void Configure(Oru::RtspInputConfig_t const& config) {
    std::lock_guard<std::mutex> guard(m_configLock);
    m_config = config;
  }

  // Returns the number of subscribers after the call. Nothing looks for duplicates: a functor
  // added twice is called twice for each unit and has to be removed twice. The list must be one of
  // the two members below, since they are what the lock guards.
  template <class Functor> uint64_t Subscribe(std::list<Functor>& list, Functor const& functor) {
    std::lock_guard<std::mutex> guard(m_subscriberLock);
    list.push_front(functor);
    return list.size();
  }
  template <class Functor> uint64_t Unsubscribe(std::list<Functor>& list, Functor const& functor) {
    std::lock_guard<std::mutex> guard(m_subscriberLock);
    for (auto entry = list.begin(); entry != list.end(); ++entry) {
      if (*entry == functor) {
        list.erase(entry);
        break;
      }
    }
    return list.size();
  }

  std::list<VideoFunctor_t> m_videoSubscribers; // newest first
  std::list<AudioFunctor_t> m_audioSubscribers;
  std::atomic<bool> m_connected{false};
  std::atomic<bool> m_running{false};
  std::atomic<uint64_t> m_connections{0};

private:
  // Gathered packets of one presentation time of a video stream.
  struct Gather_t {
    std::vector<Ffmpeg::PacketPtr> parts;
    int64_t pts = AV_NOPTS_VALUE;
  };

  struct ProbeAbort_t {
    Core* core;
    uint64_t generation;
  };

  static int InterruptConnection(void* opaque) { return static_cast<Core*>(opaque)->IsAborted() ? 1 : 0; }
  // Takes its own copy of the stop counter, because a probe runs without m_lock and beside the
  // open connection. A host stop raises the counter, which no longer equals the copy, and the
  // probe's blocking calls return.
  static int InterruptProbe(void* opaque) {
    auto const* probe = static_cast<ProbeAbort_t const*>(opaque);
    Core const* core = probe->core;
    return core->m_destroyed.load() || core->m_stopGeneration.load() != probe->generation ||
                   Tz::CThread::IsCurrentCancelled()
               ? 1
               : 0;
  }

  // The generations differ once a stop has been requested that the open connection has not seen.
  // This catches a stop whose caller is still waiting for m_lock, before StopLocked can set
  // m_stopped.
  bool IsAborted() const {
    return m_stopped.load() || m_destroyed.load() || m_stopGeneration.load() != m_openGeneration.load();
  }
  // m_deferredRestart counts as well as m_stopped, because StartLocked clears m_stopped. A
  // subscriber's request that arrives while the monitor is already reconnecting would otherwise
  // let units through before the monitor handles it.
  bool IsDeliveryStopped() const { return m_stopped.load() || m_destroyed.load() || m_deferredRestart.load(); }
  bool IsReadingThread() const { return t_readingFor == this; }

  Oru::RtspInputConfig_t GetConfig() {
    std::lock_guard<std::mutex> guard(m_configLock);
    return m_config;
  }

  // Under m_lock.
  void StartLocked(uint64_t generation);
  void StopLocked();
  int OpenInput(Oru::RtspInputConfig_t const& config);
  int ConnectSource(AVFormatContext*& context, Oru::RtspInputConfig_t const& config, bool probe);
  void CloseInput();

  bool InputDataProcess();
  void ProcessAvPacket(AVPacket* packet, AVStream* stream);
  AVBSFContext* GetBsf(AVStream* stream);
  void GatherVideo(AVStream* stream, AVPacket* packet);
  void FlushVideo(AVStream* stream, Gather_t& gather);
  void DeliverVideo(AVStream* stream, Oru::AccessUnit const& unit);
  void DeliverAudio(AVStream* stream, Oru::AccessUnit const& unit);

  bool ReconnectMonitor();
  bool IsStreamInfoChanged();
  void Reconnect();
  void WaitMonitor(unsigned long milliseconds);
  // Notifying under m_wakeLock closes the gap between the monitor's test of its condition and its
  // sleep. Callers set their flag first, so the monitor sees either the flag or the notification.
  void WakeMonitor() {
    std::lock_guard<std::mutex> guard(m_wakeLock);
    m_wake.notify_all();
  }

  Oru::Input* m_owner; // not to be touched once m_destroyed is set

  std::mutex m_configLock;
  Oru::RtspInputConfig_t m_config;
  std::mutex m_subscriberLock;

  std::mutex m_infoLock;
  StreamInfo_t m_stored; // of the open connection

  // Serialises Start, Stop and reconnection; held while a connection opens.
  std::mutex m_lock;
  Ffmpeg::InputFormatContextPtr m_context; // used by the reading thread while it runs
  std::unique_ptr<Tz::CThread> m_input;

  // Reading thread only (and the one that stopped it).
  std::map<int, Ffmpeg::BsfContextPtr> m_filters; // null: the stream's filter could not be prepared
  std::map<int, Gather_t> m_gathers;
  Ffmpeg::PacketPtr m_packet;
  Ffmpeg::PacketPtr m_filtered;
  bool m_readFailed = false;

  // Monitor only.
  std::unique_ptr<Tz::CThread> m_monitor;
  uint32_t m_disconnectedMs = 0;
  std::mutex m_wakeLock;
  std::condition_variable m_wake;

  std::atomic<bool> m_stopped{false};   // aborts the open connection's calls and ends delivery
  std::atomic<bool> m_destroyed{false}; // the component is gone or going
  std::atomic<bool> m_orphaned{false};  // destroyed on the reading thread: the monitor tears down
  std::atomic<bool> m_hostStopped{false};
  std::atomic<bool> m_deferredRestart{false}; // a start or stop from a subscriber, for the monitor
  std::atomic<uint64_t> m_stopGeneration{0};  // counts stop requests
  std::atomic<uint64_t> m_openGeneration{0};  // the stop requests the open connection has seen
};

// ---- Start and stop ----

void FfmpegRtspInput::Core::Start() {
  if (IsReadingThread()) {
    // Undoes a stop made by a subscriber before the monitor carries it out:
    // the monitor then reconnects. Started already, there is nothing to do.
    if (m_deferredRestart) {
      m_hostStopped = false;
      WakeMonitor();
    }
    return;
  }
  std::lock_guard<std::mutex> guard(m_lock);
  m_hostStopped = false;
  if (m_destroyed || m_running) {
    return;
  }
  // The counter is read with the lock held, so earlier stops count as seen and only a later one
  // aborts this opening.
  StartLocked(m_stopGeneration.load());
}

void FfmpegRtspInput::Core::Stop() {
  m_hostStopped = true;
  if (IsReadingThread()) {
    // Takes effect when the subscriber returns: nothing more is delivered,
    // and the monitor closes the connection.
    m_stopped = true;
    m_deferredRestart = true;
    WakeMonitor();
    return;
  }
  ++m_stopGeneration; // aborts an open in progress, which holds the lock
  std::lock_guard<std::mutex> guard(m_lock);
  StopLocked();
}

void FfmpegRtspInput::Core::Shutdown() {
  m_hostStopped = true;
  m_destroyed = true;
  m_stopped = true;
  ++m_stopGeneration;
  if (IsReadingThread()) {
    // Neither thread can be waited for here: the monitor may be waiting for
    // this very call to return. It tears down and leaves by itself.
    m_orphaned = true;
    WakeMonitor();
    return;
  }
  WakeMonitor();
  // The monitor goes before m_lock is taken, since it takes that lock itself to reconnect; waiting
  // for it with the lock held could deadlock. With the monitor gone, nothing can reopen what
  // StopLocked closes.
  m_monitor->Cancel();
  m_monitor.reset();
  std::lock_guard<std::mutex> guard(m_lock);
  StopLocked();
}

// The caller passes the stop count it read before its own checks, and it is not read again here.
// If the caller read 4 and a stop has since made it 5, IsAborted sees 4 against 5 and the opening
// ends early.
void FfmpegRtspInput::Core::StartLocked(uint64_t generation) {
  m_openGeneration = generation;
  // Must come before OpenInput, whose interrupt callback would otherwise abort the new connection
  // at once. m_running is also set first, and stays set after a failure, because the monitor
  // retries only a component that is running but not connected.
  m_stopped = false;
  m_running = true;
  if (OpenInput(GetConfig()) != 0) {
    return; // the monitor reconnects later
  }
  m_connected = true;
  // Written before the new thread runs, so the reading thread needs no lock for it.
  m_readFailed = false;
  m_input = std::make_unique<Tz::CThread>(
      Tz::CFunctor<bool()>::FromCallable([self = shared_from_this()] { return self->InputDataProcess(); }),
      "ORU-RTSP-INPUT", Tz::CThread::GetPriority(), Tz::CThread::GetPolicy());
  m_input->Run();
}

void FfmpegRtspInput::Core::StopLocked() {
  m_stopped = true; // the reading thread's blocking call returns
  // The thread must be gone before CloseInput, because it uses the context, the filters and the
  // gathered packets without a lock. Calling this again with nothing open does no harm.
  if (m_input) {
    m_input->Cancel();
    m_input.reset();
  }
  CloseInput();
  m_connected = false;
  m_running = false;
}

int FfmpegRtspInput::Core::OpenInput(Oru::RtspInputConfig_t const& config) {
  AVFormatContext* context = avformat_alloc_context();
  if (context == nullptr) {
    return -1;
  }
  context->interrupt_callback.callback = &Core::InterruptConnection;
  context->interrupt_callback.opaque = this;
  if (ConnectSource(context, config, false) != 0) {
    return -1; // FFmpeg has freed the context
  }
  {
    // The description is stored before the reading thread exists and serves as the reference for
    // later probes. It has its own lock, so the monitor can compare without taking m_lock.
    std::lock_guard<std::mutex> guard(m_infoLock);
    m_stored = GetStreamInfo(context);
  }
  m_context.reset(context);
  ++m_connections;
  return 0;
}

// Opens the source and reads its stream descriptions, returning 0 or -1. On failure the context
// has been freed and the caller's pointer is null, so callers must not close it again.
int FfmpegRtspInput::Core::ConnectSource(AVFormatContext*& context, Oru::RtspInputConfig_t const& config, bool probe) {
  Ffmpeg::DictionaryPtr options = MakeConnectOptions(config);
  AVDictionary* raw = options.release();
  if (probe) {
    av_dict_set_int(&raw, "analyzeduration", PROBE_ANALYZE_DURATION_US, 0);
  }
  // libavformat replaces the dictionary with the entries it did not use, which is why the owning
  // pointer gives it up first and the remainder is freed here in both outcomes.
  int const opened = avformat_open_input(&context, config.url.c_str(), nullptr, &raw);
  av_dict_free(&raw);
  if (opened < 0) {
    return -1;
  }
  if (avformat_find_stream_info(context, nullptr) < 0) {
    avformat_close_input(&context);
    return -1;
  }
  return 0;
}

void FfmpegRtspInput::Core::CloseInput() {
  m_filters.clear();
  m_gathers.clear(); // a picture still being gathered is not delivered any more
  m_context.reset();
}

// ---- Reading ----

bool FfmpegRtspInput::Core::InputDataProcess() {
  // Marks the thread for the length of one pass, so that Start, Stop and Shutdown called from a
  // subscriber can tell where they run. The guard object clears the mark on every return path.
  t_readingFor = this;
  struct Leave_t {
    ~Leave_t() { t_readingFor = nullptr; }
  } const leave;

  if (m_readFailed || IsAborted()) {
    // Nothing to read until the monitor reconnects, which cancels this thread.
    Tz::CThread::Sleep(MONITOR_PERIOD_MS);
    return true;
  }
  AVPacket* packet = m_packet.get();
  if (av_read_frame(m_context.get(), packet) < 0) {
    // The end of the stream and a read error are treated alike: the thread stays but stops
    // reading, and the monitor sees the lost connection and replaces both.
    m_connected = false;
    m_readFailed = true;
    return true;
  }
  if (!m_destroyed) {
    m_owner->AddBytes(static_cast<unsigned long>(packet->size), 0);
  }
  if (packet->stream_index >= 0 && static_cast<unsigned>(packet->stream_index) < m_context->nb_streams) {
    ProcessAvPacket(packet, m_context->streams[packet->stream_index]);
  }
  av_packet_unref(packet);
  return true;
}

void FfmpegRtspInput::Core::ProcessAvPacket(AVPacket* packet, AVStream* stream) {
  AVMediaType const type = stream->codecpar->codec_type;
  {
    // Packets nobody has subscribed to are dropped before filtering. The lock is released before
    // delivery, since the deliver methods take it again.
    std::lock_guard<std::mutex> guard(m_subscriberLock);
    bool const wanted = (type == AVMEDIA_TYPE_VIDEO && !m_videoSubscribers.empty()) ||
                        (type == AVMEDIA_TYPE_AUDIO && !m_audioSubscribers.empty());
    if (!wanted) {
      return;
    }
  }
  AVBSFContext* filter = GetBsf(stream);
  if (filter == nullptr) {
    return; // the stream's packets are dropped
  }
  // On success the filter takes over the packet's data and leaves the packet blank; on failure the
  // data is still here and has to be released.
  if (av_bsf_send_packet(filter, packet) < 0) {
    av_packet_unref(packet);
    return;
  }
  AVPacket* filtered = m_filtered.get();
  // One packet can yield several or none, and the filter is emptied each time so that it accepts
  // the next one. Once delivery has stopped, the remaining output is still taken out and
  // discarded.
  while (av_bsf_receive_packet(filter, filtered) == 0) {
    if (IsDeliveryStopped()) {
      av_packet_unref(filtered);
      continue;
    }
    if (type == AVMEDIA_TYPE_VIDEO) {
      GatherVideo(stream, filtered);
    } else {
      Oru::AccessUnit const unit(ConvertAvPacketToCBuffer(filtered),
                                 ConvertAvPtsToPts(filtered->pts, stream->time_base), Oru::Pcr());
      DeliverAudio(stream, unit);
    }
    av_packet_unref(filtered);
  }
}

AVBSFContext* FfmpegRtspInput::Core::GetBsf(AVStream* stream) {
  auto const found = m_filters.find(stream->index);
  if (found != m_filters.end()) {
    return found->second.get();
  }
  // H.264 and HEVC are brought to Annex B form, which the scan for parameter sets relies on. Other
  // codecs go through the pass-through filter, so one path serves every stream.
  char const* name = stream->codecpar->codec_id == AV_CODEC_ID_H264   ? "h264_mp4toannexb"
                     : stream->codecpar->codec_id == AV_CODEC_ID_HEVC ? "hevc_mp4toannexb"
                                                                      : "null";
  AVBSFContext* raw = nullptr;
  AVBitStreamFilter const* kind = av_bsf_get_by_name(name);
  Ffmpeg::BsfContextPtr filter;
  if (kind != nullptr && av_bsf_alloc(kind, &raw) >= 0) {
    filter.reset(raw);
    if (avcodec_parameters_copy(filter->par_in, stream->codecpar) < 0) {
      filter.reset();
    } else {
      filter->time_base_in = stream->time_base;
      if (av_bsf_init(filter.get()) < 0) {
        filter.reset();
      }
    }
  }
  if (!filter) {
    Tz::MyPrintf("FfmpegRtspInput:: Unable to prepare the %s filter of stream %d, its packets are dropped", name,
                 stream->index);
  }
  AVBSFContext* const result = filter.get();
  // A failed filter is stored as null too, so the message is printed once and the setup is not
  // tried again for each packet. CloseInput empties the map, which gives the next connection a new
  // attempt.
  m_filters.emplace(stream->index, std::move(filter));
  return result;
}

void FfmpegRtspInput::Core::GatherVideo(AVStream* stream, AVPacket* packet) {
  Gather_t& gather = m_gathers[stream->index];
  // A picture is complete only when a packet with another time arrives. With times 3000, 3000 and
  // 6000, the third packet sends out the first two as one unit and starts the next, so video is
  // delivered one picture late.
  if (!gather.parts.empty() && packet->pts != gather.pts) {
    FlushVideo(stream, gather);
  }
  Ffmpeg::PacketPtr part(av_packet_alloc());
  if (!part) {
    return;
  }
  // Moves the data without copying and leaves the caller's packet blank, so its later unref does
  // nothing.
  av_packet_move_ref(part.get(), packet);
  gather.pts = part->pts;
  gather.parts.push_back(std::move(part));
}

void FfmpegRtspInput::Core::FlushVideo(AVStream* stream, Gather_t& gather) {
  std::vector<Ffmpeg::PacketPtr> parts;
  // Empties the gathering before any subscriber runs, ready for the packet that caused this flush.
  parts.swap(gather.parts);
  AVCodecID const codec = stream->codecpar->codec_id;

  // A random-access picture without its parameter sets gets those of the
  // session description, so that a decoder can start there.
  uint8_t const* extra = nullptr;
  size_t extraSize = 0;
  if ((codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC) &&
      HasStartCode(stream->codecpar->extradata, stream->codecpar->extradata_size)) {
    bool randomAccess = false;
    bool parameterSets = false;
    for (auto const& part : parts) {
      ScanNalUnits(codec, part->data, static_cast<size_t>(part->size), &randomAccess, &parameterSets);
    }
    if (randomAccess && !parameterSets) {
      extra = stream->codecpar->extradata;
      extraSize = static_cast<size_t>(stream->codecpar->extradata_size);
    }
  }

  Tz::CSlice<unsigned char> data;
  if (parts.size() == 1 && extra == nullptr) {
    data = ConvertAvPacketToCBuffer(parts.front().get());
  } else {
    // The size is summed first so that one allocation holds everything: 40 bytes of parameter sets
    // with parts of 1000 and 200 bytes make 1240. The copying below must use the same items, in
    // the order they arrived.
    uint64_t size = extraSize;
    for (auto const& part : parts) {
      size += static_cast<uint64_t>(part->size);
    }
    data = Tz::CSlice<unsigned char>::Allocate(size);
    unsigned char* out = data.GetData();
    if (extra != nullptr) {
      std::memcpy(out, extra, extraSize);
      out += extraSize;
    }
    for (auto const& part : parts) {
      if (part->size > 0) {
        std::memcpy(out, part->data, static_cast<size_t>(part->size));
        out += part->size;
      }
    }
  }
  Oru::AccessUnit const unit(data, ConvertAvPtsToPts(gather.pts, stream->time_base), Oru::Pcr());
  parts.clear();
  DeliverVideo(stream, unit);
}

void FfmpegRtspInput::Core::DeliverVideo(AVStream* stream, Oru::AccessUnit const& unit) {
  Oru::VideoCodecInfo_t const info = GetVideoCodecInfo(stream);
  std::vector<VideoFunctor_t> subscribers;
  {
    std::lock_guard<std::mutex> guard(m_subscriberLock);
    // The list is newest first, so copying it backwards calls the oldest subscriber first. Working
    // on a copy without the lock lets a subscriber add or remove subscribers; such a change takes
    // effect with the next unit.
    subscribers.assign(m_videoSubscribers.rbegin(), m_videoSubscribers.rend());
  }
  for (auto const& subscriber : subscribers) {
    // Tested before each call, because the previous subscriber may have stopped or destroyed the
    // component.
    if (IsDeliveryStopped()) {
      return;
    }
    subscriber(info, unit);
  }
}

void FfmpegRtspInput::Core::DeliverAudio(AVStream* stream, Oru::AccessUnit const& unit) {
  Oru::AudioCodecInfo_t const info = GetAudioCodecInfo(stream);
  std::vector<AudioFunctor_t> subscribers;
  {
    std::lock_guard<std::mutex> guard(m_subscriberLock);
    subscribers.assign(m_audioSubscribers.rbegin(), m_audioSubscribers.rend());
  }
  for (auto const& subscriber : subscribers) {
    if (IsDeliveryStopped()) {
      return;
    }
    subscriber(info, unit);
  }
}

// ---- Monitor ----

bool FfmpegRtspInput::Core::ReconnectMonitor() {
  if (m_orphaned) {
    // The component was destroyed on the reading thread: close what is open
    // and leave. This thread's object goes here, on the thread itself.
    {
      std::lock_guard<std::mutex> guard(m_lock);
      StopLocked();
    }
    std::unique_ptr<Tz::CThread> const self = std::move(m_monitor);
    return false;
  }
  if (m_destroyed || Tz::CThread::IsCurrentCancelled()) {
    return false;
  }
  if (m_deferredRestart.exchange(false)) {
    // Read before waiting for the lock, so a host stop that arrives during the wait or the closing
    // changes the counter and prevents the restart.
    uint64_t const generation = m_stopGeneration.load();
    std::lock_guard<std::mutex> guard(m_lock);
    StopLocked();
    if (!m_hostStopped && !m_destroyed && generation == m_stopGeneration.load()) {
      StartLocked(generation);
    }
    m_disconnectedMs = 0;
    return true;
  }
  if (m_running && !m_connected && !m_hostStopped) {
    // Counts passes rather than measured time. If the limit were four periods, the first four
    // passes would wait and the fifth would reconnect.
    m_disconnectedMs += MONITOR_PERIOD_MS;
    if (m_disconnectedMs <= MAX_DISCONNECTED_MS) {
      WaitMonitor(MONITOR_PERIOD_MS);
      return true;
    }
    Reconnect();
  } else if (m_connected && IsStreamInfoChanged()) {
    Reconnect();
  }
  m_disconnectedMs = 0;
  WaitMonitor(MONITOR_PERIOD_MS);
  return true;
}

void FfmpegRtspInput::Core::WaitMonitor(unsigned long milliseconds) {
  std::unique_lock<std::mutex> guard(m_wakeLock);
  m_wake.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] {
    return m_destroyed.load() || m_deferredRestart.load() || Tz::CThread::IsCurrentCancelled();
  });
}

bool FfmpegRtspInput::Core::IsStreamInfoChanged() {
  // Lives on the stack while the probe's context points to it, so the context must not outlast
  // this function: ConnectSource frees it on failure and it is closed below on success.
  ProbeAbort_t abort{this, m_stopGeneration.load()};
  AVFormatContext* probe = avformat_alloc_context();
  if (probe == nullptr) {
    return false;
  }
  // Unlike the connection's, the probe's calls end when the component stops
  // or goes, so that nothing waits out a probe of a stalled server.
  probe->interrupt_callback.callback = &Core::InterruptProbe;
  probe->interrupt_callback.opaque = &abort;
  if (ConnectSource(probe, GetConfig(), true) != 0) {
    return false; // unknown: no reconnection
  }
  StreamInfo_t const probed = GetStreamInfo(probe);
  avformat_close_input(&probe);
  std::lock_guard<std::mutex> guard(m_infoLock);
  return FfmpegRtspInput::IsStreamInfoChanged(m_stored, probed);
}

void FfmpegRtspInput::Core::Reconnect() {
  uint64_t const generation = m_stopGeneration.load();
  std::lock_guard<std::mutex> guard(m_lock);
  // A stop by the host (before or during this) wins.
  if (m_hostStopped || m_destroyed || !m_running || generation != m_stopGeneration.load()) {
    return;
  }
  StopLocked();
  // Checked again because StopLocked waits for the reading thread, where a subscriber may just
  // have called Stop. That call sets m_hostStopped but does not raise the counter, so both are
  // needed.
  if (m_hostStopped || m_destroyed || generation != m_stopGeneration.load()) {
    return;
  }
  StartLocked(generation);
}

// ---- The component ----

FfmpegRtspInput::FfmpegRtspInput() : m_core(std::make_shared<Core>(*this)) { m_core->StartMonitor(); }

FfmpegRtspInput::~FfmpegRtspInput() { m_core->Shutdown(); }

void FfmpegRtspInput::Start() { m_core->Start(); }

void FfmpegRtspInput::Stop() { m_core->Stop(); }

void FfmpegRtspInput::Configure(Oru::RtspInputConfig_t const& config) { m_core->Configure(config); }

uint64_t FfmpegRtspInput::SubscribeVideo(VideoFunctor_t const& functor) {
  return m_core->Subscribe(m_core->m_videoSubscribers, functor);
}

uint64_t FfmpegRtspInput::UnsubscribeVideo(VideoFunctor_t const& functor) {
  return m_core->Unsubscribe(m_core->m_videoSubscribers, functor);
}

uint64_t FfmpegRtspInput::SubscribeAudio(AudioFunctor_t const& functor) {
  return m_core->Subscribe(m_core->m_audioSubscribers, functor);
}

uint64_t FfmpegRtspInput::UnsubscribeAudio(AudioFunctor_t const& functor) {
  return m_core->Unsubscribe(m_core->m_audioSubscribers, functor);
}

bool FfmpegRtspInput::IsConnected() const { return m_core->m_connected.load(); }

bool FfmpegRtspInput::IsRunning() const { return m_core->m_running.load(); }

uint64_t FfmpegRtspInput::GetConnectionCount() const { return m_core->m_connections.load(); }

// ---- Descriptions ----

Ffmpeg::DictionaryPtr FfmpegRtspInput::MakeConnectOptions(Oru::RtspInputConfig_t const& config) {
  AVDictionary* options = nullptr;
  av_dict_set(&options, "rtsp_transport", config.transport == Oru::RtspInputConfig_t::TRANSPORT_UDP ? "udp" : "tcp", 0);
  // Without a time-out a silent server blocks a read for ever.
  uint32_t const timeout = config.timeout != 0 ? config.timeout : DEFAULT_TIMEOUT_MS;
  // The option is in microseconds: 5000 ms becomes 5000000. Widening before the multiplication
  // keeps large 32-bit values from wrapping.
  av_dict_set_int(&options, "timeout", static_cast<int64_t>(timeout) * 1000, 0);
  return Ffmpeg::DictionaryPtr(options);
}

AVRational FfmpegRtspInput::GetStreamFrameRate(AVStream const* stream) {
  // A rate equal to the inverse of the time base says nothing about the pictures. With a time base
  // of 1/90000, a rate of 90000/1 is skipped and an average of 25/1 is used. If neither rate is
  // usable the result is 0/1, meaning unknown.
  AVRational const fallback = av_inv_q(stream->time_base);
  for (AVRational const rate : {stream->r_frame_rate, stream->avg_frame_rate}) {
    if (rate.num > 0 && rate.den > 0 && av_cmp_q(rate, fallback) != 0) {
      return rate;
    }
  }
  return AVRational{0, 1};
}

Oru::VideoCodecInfo_t::Codec_e FfmpegRtspInput::TranslateVideoCodec(AVCodecID codec) {
  switch (codec) {
  case AV_CODEC_ID_MPEG2VIDEO:
    return Oru::VideoCodecInfo_t::CODEC_MPEG2;
  case AV_CODEC_ID_H264:
    return Oru::VideoCodecInfo_t::CODEC_AVC;
  case AV_CODEC_ID_HEVC:
    return Oru::VideoCodecInfo_t::CODEC_HEVC;
  default:
    return Oru::VideoCodecInfo_t::CODEC_OTHER;
  }
}

Oru::AudioCodecInfo_t::Codec_e FfmpegRtspInput::TranslateAudioCodec(AVCodecParameters const* parameters) {
  switch (parameters->codec_id) {
  case AV_CODEC_ID_AAC:
    // Extradata carries the AAC configuration, so the units are raw; without it they are taken to
    // have ADTS headers.
    return parameters->extradata_size >= 1 ? Oru::AudioCodecInfo_t::CODEC_AAC : Oru::AudioCodecInfo_t::CODEC_AAC_ADTS;
  case AV_CODEC_ID_AAC_LATM:
    return Oru::AudioCodecInfo_t::CODEC_AAC_LATM;
  case AV_CODEC_ID_MP1:
  case AV_CODEC_ID_MP2:
    return Oru::AudioCodecInfo_t::CODEC_MPEG_AUDIO;
  case AV_CODEC_ID_AC3:
    return Oru::AudioCodecInfo_t::CODEC_AC3;
  case AV_CODEC_ID_EAC3:
    return Oru::AudioCodecInfo_t::CODEC_EAC3;
  default:
    return Oru::AudioCodecInfo_t::CODEC_NONE;
  }
}

Oru::VideoCodecInfo_t FfmpegRtspInput::GetVideoCodecInfo(AVStream const* stream) {
  Oru::VideoCodecInfo_t info;
  info.codec = TranslateVideoCodec(stream->codecpar->codec_id);
  info.picture.width = stream->codecpar->width;
  info.picture.height = stream->codecpar->height;
  AVRational const rate = GetStreamFrameRate(stream);
  info.picture.frameRateNum = rate.num;
  info.picture.frameRateDen = rate.den;
  return info;
}

Oru::AudioCodecInfo_t FfmpegRtspInput::GetAudioCodecInfo(AVStream const* stream) {
  Oru::AudioCodecInfo_t info;
  info.codec = TranslateAudioCodec(stream->codecpar);
  info.sampleRate = stream->codecpar->sample_rate > 0 ? static_cast<uint32_t>(stream->codecpar->sample_rate) : 0;
  info.channelConfig = GetAudioCodecChannelConfig(stream->codecpar);
  info.bitsPerSample = Oru::AudioCodecInfo_t::BITS_PER_SAMPLE_32;
  return info;
}

FfmpegRtspInput::StreamInfo_t FfmpegRtspInput::GetStreamInfo(AVFormatContext const* context) {
  StreamInfo_t info;
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    AVStream const* stream = context->streams[i];
    AVCodecParameters* parameters = stream->codecpar;
    // Only the first stream of each kind is described, so changes in further ones do not cause a
    // reconnection.
    if (parameters->codec_type == AVMEDIA_TYPE_VIDEO && !info.hasVideo) {
      info.hasVideo = true;
      info.videoCodec = TranslateVideoCodec(parameters->codec_id);
      info.width = parameters->width;
      info.height = parameters->height;
      info.frameRate = GetStreamFrameRate(stream);
    } else if (parameters->codec_type == AVMEDIA_TYPE_AUDIO && !info.hasAudio) {
      info.hasAudio = true;
      info.audioCodec = TranslateAudioCodec(parameters);
      info.sampleRate = parameters->sample_rate;
      info.channelCount = parameters->ch_layout.nb_channels;
      info.channelConfig = GetAudioCodecChannelConfig(parameters);
    }
  }
  return info;
}

bool FfmpegRtspInput::IsFrameRateChanged(AVRational stored, AVRational probed) {
  if (probed.num <= 0 || probed.den <= 0) {
    return false; // the probe does not know
  }
  if (stored.num == probed.num && stored.den == probed.den) {
    return false;
  }
  double const previous = static_cast<double>(stored.num) / stored.den;
  double const current = static_cast<double>(probed.num) / probed.den;
  // The difference is relative to the larger rate, so the order of the two does not matter: 25
  // against 30 gives 5/30, about 0.17. A stored 0/1 against a known rate gives 1.
  double const change = std::abs(current - previous) / std::max(current, previous);
  return change == change && change > FRAME_RATE_TOLERANCE; // NaN (no stored denominator): unchanged
}

bool FfmpegRtspInput::IsStreamInfoChanged(StreamInfo_t const& stored, StreamInfo_t const& probed) {
  // A value the probe could not determine never counts as a change, and neither does a missing
  // stream. Otherwise a short or incomplete probe would break a working connection.
  if (probed.hasVideo) {
    if (probed.videoCodec != stored.videoCodec) {
      return true;
    }
    if (probed.width > 0 && probed.height > 0 && (probed.width != stored.width || probed.height != stored.height)) {
      return true;
    }
    if (IsFrameRateChanged(stored.frameRate, probed.frameRate)) {
      return true;
    }
  }
  if (probed.hasAudio) {
    if (probed.audioCodec != stored.audioCodec) {
      return true;
    }
    if (probed.sampleRate > 0 && probed.sampleRate != stored.sampleRate) {
      return true;
    }
    // The channel count only shows whether the probe knows the layout; the comparison itself uses
    // the configuration derived from it.
    if (probed.channelCount > 0 && probed.channelConfig != stored.channelConfig) {
      return true;
    }
  }
  return false;
}
