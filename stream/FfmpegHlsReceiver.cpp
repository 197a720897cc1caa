/*
 * Opens an HLS address with FFmpeg's demuxer and reads it on a thread of its own, delivering
 * packets and a program map to subscribers. The thread repeats CheckThreadState, which handles a
 * pause request or takes one step of a state machine over m_status: 2 connects, 6 reads, 1
 * retries, the others wait. Configure, Start and Stop change state under m_lock, raise
 * m_generation and notify m_wake. Code that drops the lock for network access compares the
 * generation afterwards to see whether its result still counts. InterruptCallback aborts blocking
 * FFmpeg calls once m_running is false.
 */
#include "stream/FfmpegHlsReceiver.h"

#include <chrono>

#include "Oru/ScopeExit.h"
#include "Tz/MyPrintf.h"
#include "Tz/Time.h"
#include "common/RedactSecrets.h"
#include "stream/HlsPlaylist.h"
#include "stream/StreamTypeTable.h"

namespace {

// Text that does not start with "#EXTM3U", such as an HTML error page, gives an empty list.
// Connect then ends in status 3 without a configured profile, or in 1, which retries, with one.
std::vector<Oru::HlsInputProfile_t> ProfilesFromText(std::string const& text, std::string const& url) {
  HlsKeyInfo_t const info = ScanHlsMediaPlaylist(text, url);
  if (info.master) {
    return ParseHlsMasterPlaylist(text, url);
  }
  if (text.rfind("#EXTM3U", 0) == 0) {
    return {Oru::HlsInputProfile_t{0, url}}; // a media playlist is its own single variant
  }
  return {};
}

} // namespace

FfmpegHlsReceiver::FfmpegHlsReceiver()
    : m_thread(Tz::CFunctor<bool()>::FromCallable([this] {
                 // Once SetKeepAlive has been called, this reference keeps the receiver alive for
                 // the whole pass, even if a callback drops the last outside owner. When lock()
                 // fails, destruction has already begun and false ends the calls.
                 std::shared_ptr<FfmpegHlsReceiver> keep;
                 if (m_keepAlive.load()) {
                   keep = m_self.lock();
                   if (keep == nullptr) {
                     return false;
                   }
                 }
                 return CheckThreadState(); // `keep` may be the last owner: then this ends here
               }),
               "ORU-HlsIn", Tz::CThread::GetPriority(), Tz::CThread::GetPolicy()) {
  avformat_network_init();
}

FfmpegHlsReceiver::~FfmpegHlsReceiver() {
  Stop();
  if (IsOwnThread()) {
    m_exiting = true; // this thread holds no lock here: its last owner let go after a pass
  } else {
    // Changed under the lock so that a thread about to sleep on m_wake cannot test the old value
    // and then miss the notification.
    std::lock_guard<std::mutex> guard(m_lock);
    m_exiting = true;
  }
  m_wake.notify_all();
  // From another thread this waits until the worker has ended, so the input below has no other
  // user. On the worker itself it returns at once.
  m_thread.Cancel();
  CloseInput(&m_reading);
  avformat_network_deinit();
}

void FfmpegHlsReceiver::Configure(Oru::HlsInputConfig_t const& config) {
  std::unique_lock<std::mutex> lock(m_lock);
  Oru::ScopeExit notify([this] { m_wake.notify_all(); });
  // With key type 0 the key is not in use, so a different key alone does not count as a change.
  bool const keyChanged = config.keyType != m_config.keyType || (config.keyType != 0 && config.key != m_config.key);
  // A change of profile alone keeps the fetched list, so switching between variants does not load
  // the master playlist again.
  if (config.url != m_config.url || config.mode != m_config.mode || (keyChanged && !m_tap)) {
    m_profiles.clear();
    m_haveMaster = false;
  }
  // A new value may be warned about again; repeating the same configuration stays quiet.
  if (config.interface != m_config.interface) {
    m_interfaceWarned = false;
  }
  if (config.key != m_config.key) {
    m_keyWarned = false;
  }
  m_config = config;
  ++m_generation;
  SetHlsStatus();
}

// Derives the next state from the configuration, with m_lock held. Without a URL it is 0; mode 1
// connects at once with 2. Mode 0 gives 4 when the variants are known but no profile is chosen,
// and 2 otherwise. Other modes give 0.
void FfmpegHlsReceiver::SetHlsStatus() {
  if (m_config.url.empty()) {
    SetStatus(0);
  } else if (m_config.mode == 1) {
    SetStatus(2);
  } else if (m_config.mode != 0) {
    SetStatus(0);
  } else if (m_profiles.empty()) {
    SetStatus(2);
  } else {
    SetStatus(m_config.profile.empty() ? 4 : 2);
  }
}

void FfmpegHlsReceiver::SetStatus(uint32_t status) {
  m_status.store(status);
  m_wake.notify_all();
}

void FfmpegHlsReceiver::SetTsTap(TsTapFunctor_t const& tap) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_tap = tap;
}

void FfmpegHlsReceiver::Start(bool reconnect) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // In status 0 the thread waits without connecting, so a restart has to derive a working status
    // from the configuration first.
    if (reconnect && m_status.load() == 0) {
      SetHlsStatus();
    }
    // 0 means not paused, 1 that a pause is requested, 2 that the thread is parked in
    // CheckThreadState.
    m_pauseState = 0;
    m_running.store(true);
    m_forwardPackets = true;
    ++m_generation;
  }
  m_wake.notify_all();
  m_thread.Run();
}

void FfmpegHlsReceiver::SetKeepAlive(std::weak_ptr<FfmpegHlsReceiver> const& self) {
  // Stored before the flag: the thread reads m_self after it has seen m_keepAlive set.
  m_self = self;
  m_keepAlive.store(true);
}

bool FfmpegHlsReceiver::IsOwnThread() const { return m_workerId.load() == std::this_thread::get_id(); }

void FfmpegHlsReceiver::Stop() {
  m_bitrate.Reset();
  if (IsOwnThread()) {
    // From a callback (the thread holds the lock) or from the destructor run
    // by the thread's last owner: nobody else touches these meanwhile, and
    // the thread cannot wait for itself.
    m_running.store(false);
    m_forwardPackets = false;
    // Takes effect in the next pass, after the callback has returned; the input is closed there.
    m_pauseState = 1;
    ++m_generation;
    return;
  }
  {
    std::unique_lock<std::mutex> lock(m_lock);
    if (!m_running.load()) {
      return;
    }
    // Cleared first: the interrupt callback then aborts any blocking call, so
    // neither wait below sits out a stalled read.
    m_running.store(false);
    m_forwardPackets = false;
    ++m_generation;
    m_wake.notify_all();
    // Waits for a read pass to finish first, including its deliveries. The pause is requested
    // after that, and the second wait ends when the thread has parked, so no callback is running
    // when Stop goes on.
    m_wake.wait(lock, [this] { return !m_forwarding; });
    m_pauseState = 1;
    m_wake.notify_all();
    m_wake.wait(lock, [this] { return m_pauseState == 2; });
  }
  std::lock_guard<std::mutex> guard(m_lock);
  // The thread closes an open input before it parks, so this mainly settles a status of 6 reached
  // with nothing open.
  if (m_reading != nullptr || m_status.load() == 6) {
    CloseInput(&m_reading);
    SetStatus(0);
  }
}

Oru::HlsStatus_t FfmpegHlsReceiver::GetStatus() const {
  Oru::HlsStatus_t status;
  status.status = m_status.load();
  status.keyType = Translate(m_keyType.load());
  return status;
}

uint32_t FfmpegHlsReceiver::GetBitrate() const { return m_bitrate.CalculateBitrate(); }

std::vector<Oru::HlsInputProfile_t> FfmpegHlsReceiver::GetProfileList() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_profiles;
}

void FfmpegHlsReceiver::SubscribeAvPacket(PacketFunctor_t const& functor) {
  // Deliveries hold this lock while they call subscribers. Being recursive, it lets a subscriber
  // change subscriptions on the same thread, while other threads wait for the delivery to end.
  std::lock_guard<std::recursive_mutex> guard(m_subscriberLock);
  m_packetSubscribers.Subscribe(functor);
}

void FfmpegHlsReceiver::UnsubscribeAvPacket(PacketFunctor_t const& functor) {
  std::lock_guard<std::recursive_mutex> guard(m_subscriberLock);
  m_packetSubscribers.Unsubscribe(functor);
}

void FfmpegHlsReceiver::SubscribeProgramMap(ProgramMapFunctor_t const& functor) {
  std::lock_guard<std::recursive_mutex> guard(m_subscriberLock);
  m_programMapSubscribers.Subscribe(functor);
}

void FfmpegHlsReceiver::UnsubscribeProgramMap(ProgramMapFunctor_t const& functor) {
  std::lock_guard<std::recursive_mutex> guard(m_subscriberLock);
  m_programMapSubscribers.Unsubscribe(functor);
}

void FfmpegHlsReceiver::SetReadTimeOutSeconds(unsigned long seconds) { m_readTimeout.store(seconds); }
unsigned long FfmpegHlsReceiver::GetReadTimeOutSeconds() const { return m_readTimeout.load(); }
uint64_t FfmpegHlsReceiver::GetLastSystemTimeTicks() const { return m_lastSystemTime.load(); }
bool FfmpegHlsReceiver::IsRunning() const { return m_running.load(); }

// Other key types are reported as 0.
uint32_t FfmpegHlsReceiver::Translate(int32_t keyType) const {
  return keyType == KEY_AES_128 || keyType == KEY_SAMPLE_AES ? static_cast<uint32_t>(keyType) : 0;
}

// One pass of the thread. True asks CThread to call again at once, and false is returned when a
// parked thread finds the receiver exiting.
bool FfmpegHlsReceiver::CheckThreadState() {
  std::unique_lock<std::mutex> lock(m_lock);
  Oru::ScopeExit notify([this] { m_wake.notify_all(); });
  m_workerId.store(std::this_thread::get_id());
  if (m_pauseState == 1) {
    // Closed here, on the thread that reads from it, before Stop is told that the thread has
    // parked.
    if (!m_running.load() && m_reading != nullptr) {
      CloseInput(&m_reading);
      SetStatus(0);
    }
    // Paused inside the body rather than by returning: a Start racing with
    // the thread's own return from the body could otherwise be lost.
    m_pauseState = 2;
    m_wake.notify_all();
    m_wake.wait(lock, [this] { return m_pauseState == 0 || m_exiting; });
    return !m_exiting;
  }
  // The lock is handed down so that the steps below can release it around blocking calls.
  CheckHlsState(lock);
  return true;
}

// Needs the lock held and returns with it held. m_wake also carries status changes, so the
// predicate lets through a new generation, a pause request, exit or cancellation and nothing else.
// A time of 0 means no limit, not an immediate return.
void FfmpegHlsReceiver::WaitForChange(std::unique_lock<std::mutex>& lock, unsigned long milliseconds) {
  uint64_t const generation = m_generation;
  auto const changed = [&] {
    return m_generation != generation || m_pauseState == 1 || m_exiting || m_thread.IsCancelled();
  };
  if (milliseconds == 0) {
    m_wake.wait(lock, changed);
  } else {
    m_wake.wait_for(lock, std::chrono::milliseconds(milliseconds), changed);
  }
}

void FfmpegHlsReceiver::CheckHlsState(std::unique_lock<std::mutex>& lock) {
  switch (m_status.load()) {
  case 0:
    m_profiles.clear();
    m_haveMaster = false;
    m_programMap.clear();
    WaitForChange(lock, 0);
    break;
  case 1: {
    m_profiles.clear();
    m_haveMaster = false;
    m_programMap.clear();
    uint64_t const generation = m_generation;
    // Spaces the retries after a failure one second apart. If something changed during the wait,
    // Connect is skipped and the next pass acts on the new state.
    WaitForChange(lock, 1000);
    if (m_pauseState != 1 && m_generation == generation && m_status.load() == 1) {
      Connect(lock);
    }
    break;
  }
  case 2:
    m_programMap.clear();
    Connect(lock);
    break;
  // Nothing to play (3) or played to the end (7). The list is forgotten, so a later connection in
  // mode 0 fetches the playlist again.
  case 3:
  case 7:
    m_profiles.clear();
    m_haveMaster = false;
    WaitForChange(lock, 0);
    break;
  // 4 waits for a profile to be chosen; 5 remains when the chosen profile is not in the list.
  case 4:
  case 5:
    WaitForChange(lock, 0);
    break;
  case 6:
    CheckPacketState(lock);
    break;
  default:
    WaitForChange(lock, 0);
    break;
  }
}

void FfmpegHlsReceiver::Connect(std::unique_lock<std::mutex>& lock) {
  // InterruptCallback measures from this moment. Without the reset, the time since the previous
  // read would count against the new connection.
  m_lastSystemTime.store(Tz::Time::GetTicks1M());
  m_timeoutLogged.store(false);
  // Both are copied because the lock is released below and Configure may then change the
  // originals.
  uint64_t const generation = m_generation;
  Oru::HlsInputConfig_t const config = m_config;
  if (config.mode == 0 && !m_haveMaster) {
    lock.unlock();
    std::string text;
    HlsIoHooks::Settings_t settings;
    settings.topUrl = config.url;
    // Milliseconds to microseconds: a timeout of 5000 becomes 5000000.
    settings.rwTimeoutUs = static_cast<int64_t>(config.timeout) * 1000;
    settings.host = m_tap ? config.host : std::string();
    settings.hostTarget = config.url;
    AVIOInterruptCB const interrupt{&FfmpegHlsReceiver::InterruptCallback, this};
    int const ret = HlsIoHooks::FetchText(config.url, &interrupt, settings, text);
    lock.lock();
    if (m_generation != generation) {
      return; // reconfigured meanwhile: the new configuration decides
    }
    if (ret < 0) {
      if (!m_running.load()) {
        SetStatus(0); // a stop aborted the open: nothing to say, nothing to retry
        return;
      }
      Tz::MyPrintf("%s() Failed to open url", "Connect");
      SetStatus(1);
      return;
    }
    m_profiles = ProfilesFromText(text, config.url);
    // Set even when the list is empty: the fetch itself worked, and the checks below decide what
    // an empty list means.
    m_haveMaster = true;
  }
  if (config.mode != 0 && config.mode != 1) {
    return;
  }
  if (config.profile.empty()) {
    if (m_profiles.empty()) {
      SetStatus(3);
    } else if (config.mode == 0) {
      SetStatus(4);
    } else if (m_profiles.size() == 1) {
      SetStatus(6); // nothing is open: reading treats it as nothing to play
    } else {
      SetStatus(3);
    }
    return;
  }
  // Mode 1 opens the configured profile directly, without fetching or consulting a list.
  if (config.mode == 1) {
    OpenStream(lock, config.profile);
    return;
  }
  if (m_profiles.empty()) {
    SetStatus(1);
    return;
  }
  // Set before the search, so a profile that matches no entry leaves the thread waiting in 5. On a
  // match OpenStream replaces it with the outcome.
  SetStatus(5);
  for (Oru::HlsInputProfile_t const& profile : m_profiles) {
    if (profile.url == config.profile) {
      OpenStream(lock, profile.url);
      return;
    }
  }
}

bool FfmpegHlsReceiver::OpenStream(std::unique_lock<std::mutex>& lock, std::string const& url) {
  uint64_t const generation = m_generation;
  Oru::HlsInputConfig_t const config = m_config;
  CloseInput(&m_reading);
  lock.unlock();
  AVFormatContext* context = nullptr;
  bool const opened = OpenInput(&context, url, config);
  // Raw mode and a tap work without a program map, so the stream analysis is left out for them.
  if (opened && !config.raw && !m_tap) {
    m_reading = context; // only this thread touches the reading context
    // Takes m_lock itself, so it has to run before the lock is taken back.
    CollectInfo();
  }
  lock.lock();
  m_reading = context;
  // With a pause requested the result is kept, and the next pass closes it before parking.
  if (m_generation != generation && m_pauseState != 1) {
    // Reconfigured while opening: the new configuration decides what to open.
    if (m_status.load() == 6 || m_status.load() == 5) {
      SetHlsStatus();
    }
    return false;
  }
  if (!opened) {
    if (!m_running.load()) {
      SetStatus(0); // a stop aborted the open
      return false;
    }
    Tz::MyPrintf("%s() Failed to open profile", "Connect");
    SetStatus(1);
    return false;
  }
  SetStatus(6);
  return true;
}

// Runs without m_lock, as opening can block for long. On success `*context` is the open input and
// its hooks are in m_readingHooks; on failure neither is set.
bool FfmpegHlsReceiver::OpenInput(AVFormatContext** context, std::string const& url,
                                  Oru::HlsInputConfig_t const& config) {
  CloseInput(context);
  HlsIoHooks::Settings_t settings;
  settings.topUrl = url;
  settings.rwTimeoutUs = static_cast<int64_t>(config.timeout) * 1000;
  settings.interfaceName = config.interface;
  settings.tapSegments = static_cast<bool>(m_tap);
  settings.host = m_tap ? config.host : std::string();
  settings.hostTarget = config.url;
  if (config.keyType == 1) {
    settings.keyConfigured = HlsIoHooks::ParseKey(config.key, settings.key);
    // A key that cannot be parsed does not stop the opening; it is reported once until the
    // configured key changes.
    if (!settings.keyConfigured && !m_keyWarned) {
      m_keyWarned = true;
      Tz::MyPrintf("FfmpegHlsReceiver: The key is neither 32 hexadecimal digits nor 16 bytes; it is not used.");
    }
  }
  if (!config.interface.empty() && !m_interfaceWarned && !HlsIoHooks::HasInterfaceOption()) {
    m_interfaceWarned = true;
    Tz::MyPrintf("FfmpegHlsReceiver: This FFmpeg has no \"interface\" option: network interface %s is not used.",
                 config.interface.c_str());
  }
  AVInputFormat const* format = av_find_input_format("hls");
  if (format == nullptr) {
    Tz::MyPrintf("Failed to find input format");
    return false;
  }
  AVFormatContext* opening = avformat_alloc_context();
  if (opening == nullptr) {
    Tz::MyPrintf("Failed to open input");
    return false;
  }
  // Set before opening, because avformat_open_input already does network access that Stop must be
  // able to abort.
  opening->interrupt_callback.callback = &FfmpegHlsReceiver::InterruptCallback;
  opening->interrupt_callback.opaque = this;
  auto hooks = std::make_unique<HlsIoHooks>(settings);
  // Published before the opening starts, so InterruptCallback can follow the key state during it.
  m_callbackHooks.store(hooks.get());
  if (hooks->Install(opening) < 0) {
    m_callbackHooks.store(nullptr);
    avformat_free_context(opening);
    Tz::MyPrintf("Failed to open input");
    return false;
  }
  AVDictionary* options = nullptr;
  av_dict_set(&options, "http_persistent", "0", 0);
  int const ret = avformat_open_input(&opening, url.c_str(), format, &options);
  av_dict_free(&options);
  if (ret < 0) {
    // On failure avformat_open_input frees the context and clears the pointer itself, so normally
    // nothing is left to free.
    if (opening != nullptr) {
      avformat_free_context(opening);
    }
    m_callbackHooks.store(nullptr);
    hooks->Release();
    // After a stop the failure is the intended abort and is not logged.
    if (m_running.load()) {
      Tz::MyPrintf("Failed to open input");
    }
    return false;
  }
  m_keyType.store(hooks->GetKeyType());
  *context = opening;
  // The hooks have to live as long as the context. Moving the unique_ptr keeps the object's
  // address, so m_callbackHooks stays valid.
  m_readingHooks = std::move(hooks);
  return true;
}

// The context goes first, since closing it may still use the installed hooks; then the callback's
// pointer is cleared before the hooks are destroyed. Both parts are tested separately, so a second
// call does nothing and hooks are released even when `*context` is null.
void FfmpegHlsReceiver::CloseInput(AVFormatContext** context) {
  if (*context != nullptr) {
    avformat_close_input(context);
  }
  if (m_readingHooks != nullptr) {
    m_callbackHooks.store(nullptr);
    m_readingHooks->Release();
    m_readingHooks.reset();
  }
}

void FfmpegHlsReceiver::CollectInfo() {
  if (avformat_find_stream_info(m_reading, nullptr) < 0) {
    Tz::MyPrintf("Failed to find stream info");
    return;
  }
  // A copy, so that subscribers can be called after m_lock is released.
  ProgramMap_t map;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_programMap = GetProgramMapFromContext(m_reading, 0, m_selection);
    // 0 means there is no program, and it turns off the comparison in ReadAvPackets.
    m_currentSelection = m_programMap.empty() ? 0 : 1;
    map = m_programMap;
  }
  DeliverProgramMap(map);
}

void FfmpegHlsReceiver::DeliverProgramMap(ProgramMap_t const& map) {
  std::lock_guard<std::recursive_mutex> guard(m_subscriberLock);
  m_programMapSubscribers.Invoke(map);
}

// Selects the first video stream and the audio streams, then numbers them in stream order. Video,
// audio, subtitles, audio and a second video select indices 0, 1 and 3, which get the PIDs 49, 51
// and 52. `selection` is rebuilt from scratch and returned alongside the map.
FfmpegHlsReceiver::ProgramMap_t
FfmpegHlsReceiver::GetProgramMapFromContext(AVFormatContext* context, unsigned int value,
                                            std::map<unsigned int, unsigned int>& selection) {
  // Selected streams are marked 1, so 0 is read as 1; a higher value matches no stream and gives
  // an empty map.
  unsigned int const wanted = value == 0 ? 1 : value;
  selection.clear();
  bool video = false;
  for (unsigned int i = 0; i < context->nb_streams; ++i) {
    AVMediaType const type = context->streams[i]->codecpar->codec_type;
    if (type == AVMEDIA_TYPE_VIDEO && !video) {
      video = true;
      selection[i] = 1;
    } else if (type == AVMEDIA_TYPE_AUDIO) {
      selection[i] = 1;
    }
  }
  ProgramMap_t map;
  uint32_t audioPid = AUDIO_PID;
  for (unsigned int i = 0; i < context->nb_streams; ++i) {
    auto const found = selection.find(i);
    if ((found == selection.end() ? 0U : found->second) != wanted) {
      continue;
    }
    AVStream* stream = context->streams[i];
    uint32_t pid = 0;
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      pid = VIDEO_PID;
    } else if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      pid = audioPid++;
    } else {
      continue;
    }
    // Kept in the stream as well, where packet subscribers can read the PID without the map.
    stream->id = static_cast<int>(pid);
    // The program is created with its first stream, so the map stays empty when nothing is
    // selected.
    Oru::Program& program = map[PROGRAM_NUM];
    program.number = PROGRAM_NUM;
    program.kind = 3;
    Oru::Program::Stream_t entry;
    entry.pid = pid;
    entry.type = GetStreamTypeFromCodecParameters(stream->codecpar, false);
    program.streams.push_back(entry);
  }
  return map;
}

void FfmpegHlsReceiver::CheckPacketState(std::unique_lock<std::mutex>& lock) {
  if (!m_forwardPackets) {
    CloseInput(&m_reading);
    SetStatus(0);
    WaitForChange(lock, 0);
    return;
  }
  if (m_reading == nullptr) {
    SetStatus(3); // connected to nothing: no stream was opened
    return;
  }
  // Stop waits for this to become false, and is notified below.
  m_forwarding = true;
  ReadAvPackets(lock);
  m_forwarding = false;
  m_wake.notify_all();
}

// Reads and delivers at most one packet, so the state is examined again between packets. The lock
// is held on entry and on return.
void FfmpegHlsReceiver::ReadAvPackets(std::unique_lock<std::mutex>& lock) {
  AVPacket* packet = av_packet_alloc();
  if (packet == nullptr) {
    Tz::MyPrintf("%s()%d: av_packet_alloc() failed", "ReadAvPackets", 782);
    return;
  }
  Oru::ScopeExit freePacket([&packet] { av_packet_free(&packet); });
  AVFormatContext* context = m_reading;
  // av_read_frame can block, and Configure and Stop need the lock meanwhile.
  lock.unlock();
  m_lastSystemTime.store(Tz::Time::GetTicks1M());
  m_timeoutLogged.store(false);
  int const ret = av_read_frame(context, packet);
  // Done before `ret` is examined, so bytes collected ahead of an end or an error still reach the
  // tap. The tap is called without m_lock.
  if (m_tap && m_readingHooks != nullptr) {
    std::vector<uint8_t> const raw = m_readingHooks->TakeRawPackets();
    if (!raw.empty()) {
      m_tap(raw.data(), raw.size());
    }
  }
  // Held from here to the end, so packet subscribers are called under m_lock.
  lock.lock();
  if (m_readingHooks != nullptr) {
    m_keyType.store(m_readingHooks->GetKeyType());
  }
  if (ret == AVERROR_EOF) {
    m_bitrate.Reset();
    bool const ended = m_readingHooks != nullptr && m_readingHooks->SawEndList();
    if (m_config.mode == 1 && ended) {
      SetStatus(7);
      Tz::MyPrintf("HLS_STATUS_END_OF_FILE");
    } else {
      // Mode 0 reopens the profile; a live stream in mode 1 whose playlist
      // could not be reloaded is opened again rather than ended.
      CloseInput(&m_reading);
      SetStatus(2);
      Tz::MyPrintf("HLS_STATUS_CONNECTING");
    }
    return;
  }
  if (ret < 0) {
    WaitForChange(lock, 10); // no busy loop on a read that fails at once
    return;
  }
  // Counted before any selection, so the bitrate includes streams outside the program.
  m_bitrate.AddBytes(static_cast<uint64_t>(packet->size));
  if (packet->stream_index < 0 || static_cast<unsigned int>(packet->stream_index) >= context->nb_streams) {
    return;
  }
  AVStream* stream = context->streams[packet->stream_index];
  if (!m_config.raw && !m_tap) {
    auto const found = m_selection.find(static_cast<unsigned int>(packet->stream_index));
    unsigned int const value = found == m_selection.end() ? 0 : found->second;
    // A stream unknown to the selection is entered as 0, which differs from the current 1 and
    // triggers the rebuild below.
    if (found == m_selection.end()) {
      m_selection[static_cast<unsigned int>(packet->stream_index)] = 0;
    }
    // The rebuild picks up streams that appeared after the analysis. If a new audio stream at
    // index 2 sends a packet, it is now selected with 1, and the new map is delivered ahead of
    // that packet. A subtitle stream is still left out, so its packets cause no delivery of the
    // map.
    if (value != m_currentSelection && m_currentSelection != 0) {
      m_programMap = GetProgramMapFromContext(context, value, m_selection);
      auto const now = m_selection.find(static_cast<unsigned int>(packet->stream_index));
      if (now != m_selection.end() && now->second == m_currentSelection) {
        DeliverProgramMap(m_programMap);
      }
    }
  }
  {
    // Packets of unselected streams are passed on too; subscribers have to tell them apart.
    std::lock_guard<std::recursive_mutex> guard(m_subscriberLock);
    m_packetSubscribers.Invoke(packet, stream);
  }
}

// FFmpeg calls this during blocking operations, and a non-zero result aborts them. It must not
// take m_lock, because CloseInput can run with that lock held.
int FfmpegHlsReceiver::InterruptCallback(void* opaque) {
  auto* receiver = static_cast<FfmpegHlsReceiver*>(opaque);
  if (receiver == nullptr) {
    return 0;
  }
  if (!receiver->m_running.load()) {
    return 1;
  }
  uint64_t const timeout = receiver->m_readTimeout.load();
  // Both times are in microseconds, so a limit of 10 seconds is compared as 10000000; 0 turns the
  // limit off.
  if (timeout != 0 && Tz::Time::GetTicks1M() - receiver->m_lastSystemTime.load() > timeout * 1000000) {
    // exchange() gives one log line per timed operation, however often FFmpeg asks again; the next
    // read or connection resets the flag.
    if (!receiver->m_timeoutLogged.exchange(true)) {
      Tz::MyPrintf("InterruptCallback: av_read_frame times out!");
    }
    return 1;
  }
  HlsIoHooks* hooks = receiver->m_callbackHooks.load();
  if (hooks == nullptr) {
    return 0;
  }
  int32_t const keyType = hooks->GetKeyType();
  receiver->m_keyType.store(keyType);
  // Stops an AES-128 read that is decrypting without a loaded key, instead of letting it continue.
  if (keyType == KEY_AES_128 && hooks->IsDecrypting() && !hooks->IsKeyLoaded()) {
    return 1;
  }
  return 0;
}
