/*
 * Turns the packets of an HLS receiver into access units and fragments for subscribers. The
 * receiver calls Core::ProcessAvPacket on its own thread; the untouched packet goes out first,
 * then it passes through a bitstream filter and the results are delivered. Core keeps the delivery
 * state under one recursive lock and is shared with the receiver's callbacks, so it can outlive
 * the container. Unsubscribing and reconfiguring set flags, and the receiving thread does the
 * clearing before it filters its next packet.
 */
#include "stream/FfmpegHlsContainer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>

#include "Tz/CSchedule.h"
#include "Tz/MyPrintf.h"
#include "common/FfmpegConvert.h"
#include "stream/CreateStreamBsf.h"
#include "stream/FfmpegRealTimeStc.h"
#include "stream/HlsProgramMapEvent.h"
#include "stream/ProgramMapSubscribers.h"

struct FfmpegHlsContainer::Core {
  using AuFunctor_t = Oru::HlsContainer::AuFunctor_t;

  std::shared_ptr<PacketSubscribers> packets = std::make_shared<PacketSubscribers>();
  std::shared_ptr<ProgramMapSubscribers> mapSubscribers = std::make_shared<ProgramMapSubscribers>();
  Tz::CSchedule::CEvent mapEvent; // the last event scheduled, never waited for
  // Requests from other calls, consumed with exchange() in ProcessAvPacket. Freeing a filter right
  // in the requesting call could take it from under the loop that is draining it, for instance
  // when a subscriber unsubscribes itself.
  std::atomic<bool> clearFilters{false};
  std::atomic<bool> clearConverters{false};
  std::atomic<bool> raw{false};
  std::atomic<bool> closed{false};
  // Recursive because access-unit and fragment subscribers are called while it is held and may
  // change subscriptions from there.
  std::recursive_mutex lock; // subscriptions, filters, converters, map
  // Keyed by stream index, whereas `converters` is keyed by PID.
  std::map<unsigned int, AVBSFContext*> auFilters;
  std::map<unsigned int, FragmentConverter_t> converters;
  std::map<unsigned int, Oru::Program> programMap;
  std::list<AuFunctor_t> auSubscribers; // the newest at the front
  std::map<int, uint32_t> rawPids;      // raw mode: stream index -> PID
  bool rawVideo = false;
  uint32_t rawNextAudio = FfmpegHlsReceiver::AUDIO_PID;

  ~Core() { ClearBsfs(); }

  // Keeps the converters and their subscribers and drops just their filters. The raw-mode
  // numbering starts over as well, because the next packets may belong to a different set of
  // streams.
  void ClearBsfs() {
    for (auto& converter : converters) {
      converter.second.ClearBsf();
    }
    for (auto& filter : auFilters) {
      av_bsf_free(&filter.second);
    }
    auFilters.clear();
    rawPids.clear();
    rawVideo = false;
    rawNextAudio = FfmpegHlsReceiver::AUDIO_PID;
  }

  // Leaves the raw-mode PIDs alone: the streams are still the same, and renumbering them would
  // break existing fragment subscriptions.
  void ClearFragmentConverters() {
    for (auto it = converters.begin(); it != converters.end();) {
      if (it->second.subscribers.empty()) {
        it->second.ClearBsf();
        it = converters.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& filter : auFilters) {
      av_bsf_free(&filter.second);
    }
    auFilters.clear();
  }

  // Without analysis there is no program map: the PIDs follow the same rule
  // by stream type, so that fragment subscriptions match.
  uint32_t GetPid(AVStream const* stream) {
    if (!raw.load()) {
      // The receiver wrote the PID here when it built the program map.
      return static_cast<uint32_t>(stream->id);
    }
    auto const found = rawPids.find(stream->index);
    if (found != rawPids.end()) {
      return found->second;
    }
    // Numbers follow the order in which streams deliver their first packet. With video, audio, a
    // second video and a second audio the result is 49, 51, 0 and 52.
    uint32_t pid = 0;
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !rawVideo) {
      rawVideo = true;
      pid = FfmpegHlsReceiver::VIDEO_PID;
    } else if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      pid = rawNextAudio++;
    }
    // A 0 is remembered too, so a stream left out once stays out until ClearBsfs.
    rawPids[stream->index] = pid;
    return pid;
  }

  void DeliverAu(uint32_t pid, Oru::AccessUnit const& unit) {
    // The newest subscriber is at the front, so walking backwards calls the oldest first. `closed`
    // is tested before each call: once a subscriber has destroyed the container, the remaining
    // ones are not called.
    for (auto it = auSubscribers.rbegin(); it != auSubscribers.rend() && !closed.load();) {
      AuFunctor_t const subscriber = *it; // a subscriber may leave during its call
      ++it;
      subscriber(0, pid, unit);
    }
  }

  void SetProgramMap(std::map<unsigned int, Oru::Program> const& map) {
    {
      std::lock_guard<std::recursive_mutex> guard(lock);
      // The caller may pass this very map, in which case there is nothing to copy.
      if (&map != &programMap) {
        programMap = map;
      }
    }
    // Outside the block above, so this function does not hold `lock` while it delivers.
    mapSubscribers->Deliver(map, std::nullopt);
  }

  void ProcessAvPacket(AVPacket* packet, AVStream* stream);
};

namespace {

// The filtered packet's bytes in an array of their own.
Tz::CSlice<unsigned char> CopyBytes(AVPacket const* packet) {
  auto slice = Tz::CSlice<unsigned char>::Allocate(static_cast<uint64_t>(packet->size));
  // An empty packet may have a null data pointer, which memcpy must not be given.
  if (packet->size > 0) {
    std::memcpy(slice.GetData(), packet->data, static_cast<size_t>(packet->size));
  }
  return slice;
}

} // namespace

void FfmpegHlsContainer::Core::ProcessAvPacket(AVPacket* packet, AVStream* stream) {
  if (closed.load()) {
    return;
  }
  // Has to come before the filters, because av_bsf_send_packet takes over the packet's contents.
  packets->Deliver(*packet, stream->time_base);
  std::lock_guard<std::recursive_mutex> guard(lock);
  // Done before this packet looks up a filter or converter, so no reference into the maps is held
  // while entries are removed.
  if (clearFilters.exchange(false)) {
    ClearBsfs();
  }
  if (clearConverters.exchange(false)) {
    ClearFragmentConverters();
  }
  uint32_t const pid = GetPid(stream);
  // `closed` is tested again because a packet subscriber may have destroyed the container during
  // the delivery above.
  if (pid == 0 || closed.load()) {
    return; // a stream outside the program (a second video, subtitles)
  }
  AVPacket* filtered = av_packet_alloc();
  if (filtered == nullptr) {
    return;
  }
  auto const converter = converters.find(pid);
  // A PID with a converter gets its access units from the converter's filter as well; `auFilters`
  // is not used for it. Sending the packet to both would not work, since the first filter empties
  // it.
  if (converter != converters.end()) {
    FragmentConverter_t& fragments = converter->second;
    // `bsfFailed` remembers a failed creation, so it is not attempted and logged again for each
    // packet.
    if (fragments.bsf == nullptr && !fragments.bsfFailed) {
      fragments.bsf = CreateStreamBsf(stream);
      fragments.bsfFailed = fragments.bsf == nullptr;
    }
    if (fragments.bsf == nullptr || av_bsf_send_packet(fragments.bsf, packet) < 0) {
      av_packet_free(&filtered);
      return;
    }
    av_packet_unref(packet);
    // Subscribers may unsubscribe meanwhile: the converter only goes before
    // the next packet, so `fragments` stays valid through this loop.
    while (!closed.load() && av_bsf_receive_packet(fragments.bsf, filtered) == 0) {
      Oru::Pcr const pts = ConvertAvPtsToPts(filtered->pts, stream->time_base);
      Oru::Pcr const dts = ConvertAvPtsToPts(filtered->dts, stream->time_base);
      Tz::CSlice<unsigned char> const data = ConvertAvPacketToCBuffer(filtered);
      fragments.SendFragment(CopyBytes(filtered), pts, stream);
      DeliverAu(pid, Oru::AccessUnit(data, pts, dts));
      av_packet_unref(filtered);
    }
    av_packet_free(&filtered);
    return;
  }
  // With neither a converter nor an access-unit subscriber, no filter is created for the stream.
  if (auSubscribers.empty()) {
    av_packet_free(&filtered);
    return;
  }
  // A reference into the map: the filter created below is kept for the stream's next packet. If
  // creation fails the entry stays null and is tried again with the next packet.
  AVBSFContext*& filter = auFilters[static_cast<unsigned int>(stream->index)];
  if (filter == nullptr) {
    filter = CreateStreamBsf(stream);
  }
  if (filter == nullptr || av_bsf_send_packet(filter, packet) < 0) {
    av_packet_free(&filtered);
    return;
  }
  av_packet_unref(packet);
  while (!closed.load() && av_bsf_receive_packet(filter, filtered) == 0) {
    Oru::Pcr const pts = ConvertAvPtsToPts(filtered->pts, stream->time_base);
    // Here the unit carries a default-constructed Pcr in place of the DTS; the converter path
    // above passes the real one.
    DeliverAu(pid, Oru::AccessUnit(ConvertAvPacketToCBuffer(filtered), pts, Oru::Pcr()));
    av_packet_unref(filtered);
  }
  av_packet_free(&filtered);
}

FfmpegHlsContainer::FfmpegHlsContainer()
    : m_core(std::make_shared<Core>()), m_receiver(std::make_shared<FfmpegHlsReceiver>()) {
  // The receiver stores this as a weak pointer and locks it for the length of each pass, so it
  // does not keep itself alive between passes.
  m_receiver->SetKeepAlive(m_receiver);
  // The callbacks hold the core: it outlives the container while one runs.
  m_receiver->SubscribeProgramMap(FfmpegHlsReceiver::ProgramMapFunctor_t::FromCallable(
      [core = m_core](std::map<unsigned int, Oru::Program> const& map) { core->SetProgramMap(map); }));
  m_receiver->SubscribeAvPacket(FfmpegHlsReceiver::PacketFunctor_t::FromCallable(
      [core = m_core](AVPacket* packet, AVStream* stream) { core->ProcessAvPacket(packet, stream); }));
}

FfmpegHlsContainer::~FfmpegHlsContainer() {
  bool const fromCallback = m_receiver->IsOwnThread();
  // Set before Stop, so a delivery under way on the receiver's thread ends at its next test
  // instead of working through the remaining output.
  m_core->closed.store(true);
  m_receiver->Stop(); // from another thread: no callback runs after this
  m_core->packets->Close();
  // Inside a callback the call to wait for could be the very one that is destroying the container.
  if (fromCallback) {
    m_core->mapSubscribers->CloseWithoutWaiting();
  } else {
    m_core->mapSubscribers->Close();
  }
  // The receiver goes with its last owner: here, or (destroyed from a
  // callback) when its thread ends the pass it is in.
  m_receiver.reset();
}

bool FfmpegHlsContainer::SubscribeProgramMap(ProgramMapFunctor_t const& functor) {
  uint64_t const id = m_core->mapSubscribers->Subscribe(functor);
  std::lock_guard<std::recursive_mutex> guard(m_core->lock);
  // Carries the map as it stands now together with the new subscriber's id, so a late subscriber
  // need not wait for the receiver to build another map.
  m_core->mapEvent = HlsProgramMapEvent::Schedule(m_core->mapSubscribers, id, m_core->programMap);
  return true;
}

bool FfmpegHlsContainer::UnsubscribeProgramMap(ProgramMapFunctor_t const& functor) {
  bool const found = m_core->mapSubscribers->Unsubscribe(functor);
  std::lock_guard<std::recursive_mutex> guard(m_core->lock);
  m_core->mapEvent = HlsProgramMapEvent::Schedule(m_core->mapSubscribers, std::nullopt, m_core->programMap);
  return found;
}

bool FfmpegHlsContainer::SubscribeFragment(unsigned int, unsigned int stream, FragmentFunctor_t functor) {
  std::lock_guard<std::recursive_mutex> guard(m_core->lock);
  // The first subscription to a PID creates its converter, which also changes the path its access
  // units take. The program number is ignored.
  m_core->converters[stream].subscribers.push_front(functor);
  return true;
}

bool FfmpegHlsContainer::UnsubscribeFragment(unsigned int, unsigned int stream, FragmentFunctor_t functor) {
  std::lock_guard<std::recursive_mutex> guard(m_core->lock);
  auto const converter = m_core->converters.find(stream);
  if (converter == m_core->converters.end()) {
    Tz::MyPrintf("FfmpegHlsContainer: Unsubscribe from missing delegate");
    return false;
  }
  auto& subscribers = converter->second.subscribers;
  // A functor that is not in the list still gives true; the result is false when the PID has no
  // converter.
  auto const found = std::find(subscribers.begin(), subscribers.end(), functor);
  if (found != subscribers.end()) {
    subscribers.erase(found);
  }
  m_core->clearConverters.store(true); // the converter goes on the receiving thread
  return true;
}

bool FfmpegHlsContainer::SubscribeCc(CcFunctor_t const&) { return true; }
bool FfmpegHlsContainer::UnsubscribeCc(CcFunctor_t const&) { return true; }

std::shared_ptr<Oru::RealTimeStc> FfmpegHlsContainer::GetStc(unsigned int, unsigned int stream) {
  auto clock = std::make_shared<FfmpegRealTimeStc>(this, stream);
  clock->SetBufferDuration(STC_BUFFER_DURATION_MS);
  return clock;
}

bool FfmpegHlsContainer::SubscribeAu(AuFunctor_t const& functor) {
  std::lock_guard<std::recursive_mutex> guard(m_core->lock);
  m_core->auSubscribers.push_front(functor);
  return true;
}

bool FfmpegHlsContainer::UnsubscribeAu(AuFunctor_t const& functor) {
  std::lock_guard<std::recursive_mutex> guard(m_core->lock);
  auto const found = std::find(m_core->auSubscribers.begin(), m_core->auSubscribers.end(), functor);
  if (found != m_core->auSubscribers.end()) {
    m_core->auSubscribers.erase(found);
  }
  // This also frees the access-unit filters. If other access-unit subscribers remain, the filters
  // are created again with the next packet.
  m_core->clearConverters.store(true);
  return true;
}

bool FfmpegHlsContainer::Configure(Oru::HlsInputConfig_t const& config) {
  {
    std::lock_guard<std::mutex> guard(m_configLock);
    // Filters are set up from one stream's codec parameters, and the raw mode decides how PIDs are
    // assigned, so neither survives these changes. Other settings leave the filters in place.
    if (config.profile != m_config.profile || config.raw != m_config.raw) {
      m_core->clearFilters.store(true);
    }
    m_config = config;
  }
  // Stored before the receiver is told, so packets it reads under the new configuration already
  // find the new mode.
  m_core->raw.store(config.raw);
  m_receiver->Configure(config);
  return true;
}

Oru::HlsStatus_t FfmpegHlsContainer::GetStatus() const { return m_receiver->GetStatus(); }
uint32_t FfmpegHlsContainer::GetBitrate() const { return m_receiver->GetBitrate(); }
std::vector<Oru::HlsInputProfile_t> FfmpegHlsContainer::GetProfileList() const { return m_receiver->GetProfileList(); }
void FfmpegHlsContainer::Start() { m_receiver->Start(); }
void FfmpegHlsContainer::Stop() { m_receiver->Stop(); }

void FfmpegHlsContainer::SubscribePackets(PacketFunctor_t const& functor) { m_core->packets->Subscribe(functor); }
void FfmpegHlsContainer::UnsubscribePackets(PacketFunctor_t const& functor) { m_core->packets->Unsubscribe(functor); }
std::shared_ptr<PacketSubscribers> FfmpegHlsContainer::GetPacketSubscribers() const { return m_core->packets; }

void FfmpegHlsContainer::ProcessAvPacket(AVPacket* packet, AVStream* stream) {
  m_core->ProcessAvPacket(packet, stream);
}
void FfmpegHlsContainer::SetProgramMap(std::map<unsigned int, Oru::Program> const& map) { m_core->SetProgramMap(map); }
void FfmpegHlsContainer::ClearBsfs() {
  std::lock_guard<std::recursive_mutex> guard(m_core->lock);
  m_core->ClearBsfs();
}
void FfmpegHlsContainer::ClearFragmentConverters() {
  std::lock_guard<std::recursive_mutex> guard(m_core->lock);
  m_core->ClearFragmentConverters();
}
