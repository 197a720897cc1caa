#include "stream/FfmpegUrlContainer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

extern "C" {
#include <libavutil/opt.h>
}

#include "Tz/CDelegate.h"
#include "Tz/CSchedule.h"
#include "Tz/CThread.h"
#include "Tz/MyPrintf.h"
#include "Tz/Time.h"
#include "common/FfmpegConvert.h"
#include "common/FfmpegPtr.h"
#include "common/RedactSecrets.h"
#include "stream/CreateStreamBsf.h"
#include "stream/FfmpegRealTimeStc.h"
#include "stream/ProgramMapSubscribers.h"
#include "stream/StreamTypeTable.h"
#include "stream/UrlProgramMapEvent.h"

namespace {

using ProgramMap_t = std::map<unsigned int, Oru::Program>;
using Clock_t = std::chrono::steady_clock;

// Whether any protocol or input format of the FFmpeg in use takes an
// "interface" option (the stock build has none).
bool FfmpegKnowsInterfaceOption() {
  static bool const known = [] {
    void* opaque = nullptr;
    while (char const* name = avio_enum_protocols(&opaque, 0)) {
      AVClass const* protocolClass = avio_protocol_get_class(name);
      if (protocolClass != nullptr &&
          av_opt_find(&protocolClass, "interface", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ) != nullptr) {
        return true;
      }
    }
    void* iterator = nullptr;
    while (AVInputFormat const* format = av_demuxer_iterate(&iterator)) {
      AVClass const* formatClass = format->priv_class;
      if (formatClass != nullptr &&
          av_opt_find(&formatClass, "interface", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ) != nullptr) {
        return true;
      }
    }
    return false;
  }();
  return known;
}

bool IsUdpUrl(std::string const& url) {
  if (url.size() < 6) {
    return false;
  }
  std::string scheme = url.substr(0, 6);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme == "udp://";
}

unsigned ProgramNumberOf(AVFormatContext* context, int streamIndex) {
  AVProgram* program = av_find_program_from_stream(context, nullptr, streamIndex);
  return program != nullptr ? static_cast<unsigned>(program->program_num) : 0;
}

ProgramMap_t BuildProgramMap(AVFormatContext* context) {
  ProgramMap_t map;
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    uint32_t const type = GetStreamTypeFromCodecParameters(context->streams[i]->codecpar, true);
    if (type == 0) {
      continue;
    }
    Oru::Program& program = map[ProgramNumberOf(context, static_cast<int>(i))];
    program.kind = 2;
    program.streams.push_back(Oru::Program::Stream_t{i, type, {}});
  }
  return map;
}

// A failure that may repeat for ever: logged the first time, then once per
// interval with the number of failures since the last line.
class RepeatedFailure_t {
public:
  void Report(char const* what, std::string const& argument) {
    Clock_t::time_point const now = Clock_t::now();
    ++m_unreported;
    if (m_logged && now - m_lastLine < std::chrono::milliseconds(FfmpegUrlContainer::FAILURE_LOG_INTERVAL_MS)) {
      return;
    }
    if (!m_logged) {
      Tz::MyPrintf(what, argument.c_str());
    } else {
      std::string const format = std::string(what) + " (%llu failures)";
      Tz::MyPrintf(format.c_str(), argument.c_str(), static_cast<unsigned long long>(m_unreported));
    }
    m_logged = true;
    m_unreported = 0;
    m_lastLine = now;
  }
  void Reset() {
    m_logged = false;
    m_unreported = 0;
  }

private:
  bool m_logged = false;
  uint64_t m_unreported = 0;
  Clock_t::time_point m_lastLine;
};

} // namespace

struct FfmpegUrlContainer::Core {
  // The core whose reading thread is the calling thread, if any.
  static thread_local Core* s_current;

  uint32_t status = STATUS_CREATED;
  bool running = false;
  bool changed = true;
  int64_t byteCount = 0;
  // Held while subscribers are called, so that a subscription change on
  // another thread waits for the call in progress; recursive, so that a
  // subscriber may call the container back from its callback.
  std::recursive_mutex lock;
  std::string url;
  std::string nicName;
  std::condition_variable_any wake; // waited on only with the lock taken once
  uint32_t readErrors = 0;
  std::unique_ptr<Tz::CThread> thread;
  ProgramMap_t programMap;
  std::shared_ptr<PacketSubscribers> packets = std::make_shared<PacketSubscribers>();
  std::shared_ptr<ProgramMapSubscribers> mapSubscribers = std::make_shared<ProgramMapSubscribers>();
  Tz::CSchedule::CEvent mapEvent; // the last event scheduled, never waited for
  Tz::CDelegate<void(unsigned int, unsigned int, Oru::AccessUnit const&)> auSubscribers;
  std::map<unsigned int, FragmentConverter_t> converters;

  // The host asked for the change (URL, interface, stop): it is served at
  // once, while reconnections of the thread's own keep their interval.
  bool hostRequest = false;
  // The reading thread is inside its connection loop.
  bool threadActive = false;
  // The container goes: the thread ends.
  bool shutdown = false;
  // Aborts FFmpeg's blocking calls; raised with every host request.
  std::atomic<bool> interrupt{false};
  // The container was destroyed from a callback on the reading thread.
  std::atomic<bool> abandoned{false};
  // Thread only: start of the previous connection, repeated failures.
  std::optional<Clock_t::time_point> lastConnection;
  RepeatedFailure_t openFailures;
  RepeatedFailure_t analysisFailures;
  unsigned knownStreams = 0;
  std::vector<unsigned> programNumbers; // by stream number, for the streams known

  ~Core() {
    for (auto& entry : converters) {
      entry.second.ClearBsf();
    }
  }

  static int InterruptCallback(void* opaque) {
    return static_cast<Core*>(opaque)->interrupt.load(std::memory_order_relaxed) ? 1 : 0;
  }

  // Under the lock: a change that the host asked for.
  void RequestChange() {
    status = STATUS_CONNECTING;
    changed = true;
    hostRequest = true;
    interrupt.store(true);
    wake.notify_all();
  }

  // Under the lock: the thread reconnects by itself.
  void RequestReconnection() {
    changed = true;
    wake.notify_all();
  }

  void ClearBsfsLocked() {
    for (auto& entry : converters) {
      entry.second.ClearBsf();
    }
  }

  void RememberStreams(AVFormatContext* context) {
    knownStreams = context->nb_streams;
    programNumbers.resize(knownStreams);
    for (unsigned i = 0; i < knownStreams; ++i) {
      programNumbers[i] = ProgramNumberOf(context, static_cast<int>(i));
    }
  }

  void PublishLocked() { mapEvent = UrlProgramMapEvent::Schedule(mapSubscribers, std::nullopt, programMap); }

  bool AvformatThread();
  void RunConnections(std::unique_lock<std::recursive_mutex>& guard);
  bool Connect(std::string& connectUrl, AVFormatContext*& context);
  void CollectInfo(AVFormatContext* context);
  void ReadAvPackets(AVFormatContext* context);
  void DeliverPacket(AVFormatContext* context, AVPacket* packet, AVPacket* filtered,
                     std::map<unsigned int, AVBSFContext*>& auFilters);
  bool Stop(bool quiet);
};

thread_local FfmpegUrlContainer::Core* FfmpegUrlContainer::Core::s_current = nullptr;

bool FfmpegUrlContainer::Core::AvformatThread() {
  // One call for the thread's whole life: between a Stop and the next Start
  // it waits here, so that no Start can be lost to a body that is returning.
  s_current = this;
  std::unique_lock<std::recursive_mutex> guard(lock);
  for (;;) {
    wake.wait(guard, [&] { return running || shutdown || abandoned.load(); });
    if (shutdown || abandoned.load()) {
      break;
    }
    threadActive = true;
    avformat_network_init();
    RunConnections(guard);
    avformat_network_deinit();
    threadActive = false;
    wake.notify_all();
  }
  threadActive = false;
  wake.notify_all();
  guard.unlock();
  s_current = nullptr;
  return false;
}

void FfmpegUrlContainer::Core::RunConnections(std::unique_lock<std::recursive_mutex>& guard) {
  while (running && !abandoned.load()) {
    if (!changed) {
      wake.wait(guard);
      continue;
    }
    if (!hostRequest && lastConnection) {
      // A reconnection of its own: keep the interval to the previous one.
      Clock_t::time_point const due = *lastConnection + std::chrono::milliseconds(MIN_RECONNECT_INTERVAL_MS);
      wake.wait_until(guard, due, [&] { return !running || hostRequest || abandoned.load(); });
      if (!running || abandoned.load()) {
        break;
      }
    }
    if (hostRequest) {
      openFailures.Reset();
      analysisFailures.Reset();
    }
    changed = false;
    hostRequest = false;
    interrupt.store(false);
    byteCount = 0;
    programMap.clear();
    knownStreams = 0;
    programNumbers.clear();
    std::string connectUrl = url;
    lastConnection = Clock_t::now();
    guard.unlock();

    AVFormatContext* context = nullptr;
    if (Connect(connectUrl, context)) {
      CollectInfo(context);
      ReadAvPackets(context);
      avformat_close_input(&context);
    }
    guard.lock();
  }
}

bool FfmpegUrlContainer::Core::Connect(std::string& connectUrl, AVFormatContext*& context) {
  std::string nic;
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    status = STATUS_CONNECTING;
    nic = nicName;
  }
  for (unsigned attempt = 0;; ++attempt) {
    // A failed open frees the context: every attempt starts from a new one,
    // with the interrupt callback and new options.
    AVDictionary* options = nullptr;
    std::string const timeout = std::to_string(IO_TIMEOUT_US);
    av_dict_set(&options, "rw_timeout", timeout.c_str(), 0);
    if (IsUdpUrl(connectUrl)) {
      // udp's own time-out replaces "rw_timeout"; 0 would wait for ever.
      av_dict_set(&options, "timeout", timeout.c_str(), 0);
    }
    if (!nic.empty()) {
      av_dict_set(&options, "interface", nic.c_str(), 0);
    }
    AVFormatContext* attemptContext = avformat_alloc_context();
    int result = AVERROR(ENOMEM);
    if (attemptContext != nullptr) {
      attemptContext->interrupt_callback.callback = &Core::InterruptCallback;
      attemptContext->interrupt_callback.opaque = this;
      result = avformat_open_input(&attemptContext, connectUrl.c_str(), nullptr, &options);
    }
    av_dict_free(&options);
    if (result >= 0) {
      std::lock_guard<std::recursive_mutex> guard(lock);
      openFailures.Reset();
      context = attemptContext;
      return true;
    }
    avformat_free_context(attemptContext); // null after a failed open

    std::unique_lock<std::recursive_mutex> guard(lock);
    auto const reconfigured = [&] {
      if (!changed && !abandoned.load()) {
        return false;
      }
      if (running && !abandoned.load()) {
        Tz::MyPrintf("URL reconfigure received while connecting. Reconfiguring.");
      }
      return true;
    };
    if (reconfigured()) {
      return false;
    }
    openFailures.Report("Failed to open %s", RedactSecrets(connectUrl));
    unsigned const delay =
        attempt < FAST_RETRIES
            ? FIRST_RETRY_MS
            : std::min<unsigned>(MAX_RETRY_MS, FIRST_RETRY_MS << std::min(attempt - FAST_RETRIES + 1, 6u));
    wake.wait_for(guard, std::chrono::milliseconds(delay), [&] { return changed || abandoned.load(); });
    if (reconfigured()) {
      return false;
    }
  }
}

void FfmpegUrlContainer::Core::CollectInfo(AVFormatContext* context) {
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (changed || abandoned.load()) {
      return;
    }
    status = STATUS_ANALYSING;
  }
  int const result = avformat_find_stream_info(context, nullptr);
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (changed || abandoned.load()) {
    return; // aborted by a host request
  }
  if (result < 0) {
    analysisFailures.Report("%sFailed to find stream info", "");
    RequestReconnection();
    return;
  }
  analysisFailures.Reset();
  ClearBsfsLocked();
  programMap = BuildProgramMap(context);
  RememberStreams(context);
  PublishLocked();
}

void FfmpegUrlContainer::Core::ReadAvPackets(AVFormatContext* context) {
  std::unique_lock<std::recursive_mutex> guard(lock);
  Ffmpeg::PacketPtr packet(av_packet_alloc());
  Ffmpeg::PacketPtr filtered(av_packet_alloc());
  if (!packet || !filtered) {
    Tz::MyPrintf("%s()%d: av_packet_alloc() failed", "ReadAvPackets", 461);
    return;
  }
  status = STATUS_RECEIVING;
  readErrors = 0;
  // Filters of the access-unit path of this input; null where one failed.
  std::map<unsigned int, AVBSFContext*> auFilters;
  while (!changed && !abandoned.load()) {
    guard.unlock();
    av_packet_unref(packet.get());
    int const result = av_read_frame(context, packet.get());
    guard.lock();
    if (context->pb != nullptr) {
      byteCount = avio_seek(context->pb, 0, SEEK_CUR);
    }
    if (changed || abandoned.load()) {
      break; // a host request aborted the read
    }
    if (result == AVERROR_EOF) {
      status = STATUS_CONNECTING;
      Tz::MyPrintf("%s()%d: av_read_frame failed return AVERROR_EOF", "ReadAvPackets", 485);
      RequestReconnection();
      break;
    }
    if (result < 0) {
      ++readErrors;
      Tz::MyPrintf("Invalid Packet Read");
      if (readErrors > READ_ERROR_LIMIT) {
        Tz::MyPrintf("Reconnecting...");
        RequestReconnection();
        break;
      }
      continue;
    }
    DeliverPacket(context, packet.get(), filtered.get(), auFilters);
    readErrors = 0;
  }
  for (auto& entry : auFilters) {
    av_bsf_free(&entry.second);
  }
}

void FfmpegUrlContainer::Core::DeliverPacket(AVFormatContext* context, AVPacket* packet, AVPacket* filtered,
                                             std::map<unsigned int, AVBSFContext*>& auFilters) {
  if (packet->stream_index < 0 || static_cast<unsigned>(packet->stream_index) >= context->nb_streams) {
    return;
  }
  if (context->nb_streams != knownStreams) {
    // A stream appeared during the input (a new program map table).
    programMap = BuildProgramMap(context);
    RememberStreams(context);
    PublishLocked();
  }
  unsigned const streamNumber = static_cast<unsigned>(packet->stream_index);
  AVStream* stream = context->streams[streamNumber];
  packets->Deliver(*packet, stream->time_base);
  if (abandoned.load()) {
    return;
  }

  auto converter = converters.find(streamNumber);
  if (converter == converters.end() && auSubscribers.IsEmpty()) {
    return;
  }
  unsigned const programNumber = programNumbers[streamNumber];
  AVBSFContext* filter = nullptr;
  if (converter != converters.end()) {
    if (!converter->second.PrepareBsf(stream)) {
      return; // no filter for this stream on this input: dropped
    }
    filter = converter->second.bsf;
  } else {
    auto known = auFilters.find(streamNumber);
    if (known == auFilters.end()) {
      known = auFilters.emplace(streamNumber, CreateStreamBsf(stream)).first;
    }
    filter = known->second;
    if (filter == nullptr) {
      return;
    }
  }
  if (av_bsf_send_packet(filter, packet) < 0) {
    return;
  }
  while (av_bsf_receive_packet(filter, filtered) == 0) {
    // The conversion finds the stream by the index, whatever the filter kept.
    filtered->stream_index = static_cast<int>(streamNumber);
    if (!auSubscribers.IsEmpty()) {
      Oru::AccessUnit const unit = ConvertAvPacketToAu(context, filtered);
      auSubscribers(programNumber, streamNumber, unit);
    }
    if (converter != converters.end() && !abandoned.load() && converter->second.bsf == filter) {
      FragmentConverter_t const copy = converter->second;
      copy.SendFragment(ConvertAvPacketToCBuffer(filtered), ConvertAvPtsToPts(filtered->pts, stream->time_base),
                        stream);
    }
    av_packet_unref(filtered);
    if (abandoned.load()) {
      return;
    }
    if (converter != converters.end()) {
      // A subscriber may have unsubscribed the stream's last fragment
      // subscriber or cleared the filters from its callback: the filter is
      // then gone with the converter.
      converter = converters.find(streamNumber);
      if (converter == converters.end() || converter->second.bsf != filter) {
        return;
      }
    }
  }
}

bool FfmpegUrlContainer::Core::Stop(bool quiet) {
  std::unique_lock<std::recursive_mutex> guard(lock);
  if (!running) {
    if (!quiet) {
      Tz::MyPrintf("FfmpegUrlContainer: Already stopped.");
    }
    return false;
  }
  running = false;
  changed = true;
  hostRequest = true;
  interrupt.store(true);
  wake.notify_all();
  if (s_current == this) {
    return true; // from a callback: the thread stops once the call returns
  }
  wake.wait(guard, [&] { return !threadActive; });
  thread->Pause();
  ClearBsfsLocked();
  return true;
}

// ---- FfmpegUrlContainer ----

FfmpegUrlContainer::FfmpegUrlContainer() : m_core(std::make_shared<Core>()) {
  std::weak_ptr<Core> const weak = m_core;
  m_core->thread = std::make_unique<Tz::CThread>(Tz::CFunctor<bool()>::FromCallable([weak] {
                                                   std::shared_ptr<Core> const core = weak.lock();
                                                   return core ? core->AvformatThread() : false;
                                                 }),
                                                 "ORU-FfUrlCon", Tz::CThread::GetPriority(), Tz::CThread::GetPolicy());
}

FfmpegUrlContainer::~FfmpegUrlContainer() {
  if (Core::s_current == m_core.get()) {
    // Destroyed from a callback on the reading thread: that thread holds the
    // lock and finishes the call it is in; it ends once that call returns
    // and the state goes with it.
    m_core->abandoned.store(true);
    m_core->interrupt.store(true);
    m_core->packets->Close();
    m_core->mapSubscribers->CloseWithoutWaiting();
    m_core->thread->Cancel();
    return;
  }
  m_core->Stop(true);
  {
    std::lock_guard<std::recursive_mutex> guard(m_core->lock);
    m_core->shutdown = true;
    m_core->wake.notify_all();
  }
  m_core->packets->Close();
  m_core->mapSubscribers->Close();
  m_core->thread->Cancel();
}

bool FfmpegUrlContainer::SubscribeProgramMap(ProgramMapFunctor_t const& functor) {
  uint64_t const id = m_core->mapSubscribers->Subscribe(functor);
  std::lock_guard<std::recursive_mutex> guard(m_core->lock);
  m_core->mapEvent = UrlProgramMapEvent::Schedule(m_core->mapSubscribers, id, m_core->programMap);
  return true;
}

bool FfmpegUrlContainer::UnsubscribeProgramMap(ProgramMapFunctor_t const& functor) {
  // Waits for a running call of this subscriber, with no lock of the
  // container held, so that the call may use the container meanwhile.
  bool const found = m_core->mapSubscribers->Unsubscribe(functor);
  std::lock_guard<std::recursive_mutex> guard(m_core->lock);
  m_core->PublishLocked();
  return found;
}

bool FfmpegUrlContainer::SubscribeFragment(unsigned int, unsigned int stream, FragmentFunctor_t functor) {
  std::lock_guard<std::recursive_mutex> guard(m_core->lock);
  m_core->converters[stream].subscribers.push_front(functor);
  return true;
}

bool FfmpegUrlContainer::UnsubscribeFragment(unsigned int, unsigned int stream, FragmentFunctor_t functor) {
  std::lock_guard<std::recursive_mutex> guard(m_core->lock);
  auto const converter = m_core->converters.find(stream);
  if (converter == m_core->converters.end()) {
    Tz::MyPrintf("FfmpegUrlContainer: Unsubscribe from missing delegate");
    return false;
  }
  auto& subscribers = converter->second.subscribers;
  auto const found = std::find(subscribers.begin(), subscribers.end(), functor);
  if (found != subscribers.end()) {
    subscribers.erase(found);
  }
  if (subscribers.empty()) {
    converter->second.ClearBsf();
    m_core->converters.erase(converter);
  }
  return true;
}

bool FfmpegUrlContainer::SubscribeCc(CcFunctor_t const&) { return true; }

bool FfmpegUrlContainer::UnsubscribeCc(CcFunctor_t const&) { return true; }

std::shared_ptr<Oru::RealTimeStc> FfmpegUrlContainer::GetStc(unsigned int, unsigned int stream) {
  std::lock_guard<std::recursive_mutex> guard(m_core->lock);
  auto clock = std::make_shared<FfmpegRealTimeStc>(this, stream);
  clock->SetBufferDuration(STC_BUFFER_DURATION_MS);
  return clock;
}

bool FfmpegUrlContainer::SubscribeAu(AuFunctor_t const& functor) {
  std::lock_guard<std::recursive_mutex> guard(m_core->lock);
  m_core->auSubscribers.Subscribe(functor);
  return true;
}

bool FfmpegUrlContainer::UnsubscribeAu(AuFunctor_t const& functor) {
  std::lock_guard<std::recursive_mutex> guard(m_core->lock);
  m_core->auSubscribers.Unsubscribe(functor);
  return true;
}

bool FfmpegUrlContainer::SetUrl(std::string const& url) {
  std::lock_guard<std::recursive_mutex> guard(m_core->lock);
  m_core->url = url;
  m_core->RequestChange();
  return true;
}

bool FfmpegUrlContainer::SetNicName(std::string const& name) {
  if (!name.empty() && !FfmpegKnowsInterfaceOption()) {
    Tz::MyPrintf("FfmpegUrlContainer: This FFmpeg has no \"interface\" option: network interface %s is not used.",
                 name.c_str());
  }
  std::lock_guard<std::recursive_mutex> guard(m_core->lock);
  m_core->nicName = name;
  m_core->RequestChange();
  return true;
}

uint32_t FfmpegUrlContainer::GetStatus() {
  std::lock_guard<std::recursive_mutex> guard(m_core->lock);
  return m_core->status;
}

int64_t FfmpegUrlContainer::GetByteCount() {
  std::lock_guard<std::recursive_mutex> guard(m_core->lock);
  return m_core->byteCount;
}

void FfmpegUrlContainer::Start() {
  std::lock_guard<std::recursive_mutex> guard(m_core->lock);
  if (m_core->running) {
    return;
  }
  m_core->running = true;
  m_core->changed = false;
  m_core->hostRequest = false;
  m_core->wake.notify_all();
  m_core->thread->Run();
}

void FfmpegUrlContainer::Stop() { m_core->Stop(false); }

void FfmpegUrlContainer::SubscribePackets(PacketFunctor_t const& functor) { m_core->packets->Subscribe(functor); }

void FfmpegUrlContainer::UnsubscribePackets(PacketFunctor_t const& functor) { m_core->packets->Unsubscribe(functor); }

std::shared_ptr<PacketSubscribers> FfmpegUrlContainer::GetPacketSubscribers() const { return m_core->packets; }

void FfmpegUrlContainer::ClearBsfs() {
  std::lock_guard<std::recursive_mutex> guard(m_core->lock);
  m_core->ClearBsfsLocked();
}
