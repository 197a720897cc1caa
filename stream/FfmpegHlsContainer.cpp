#include "stream/FfmpegHlsContainer.h"

#include <algorithm>
#include <cstring>

#include "Tz/MyPrintf.h"
#include "common/FfmpegConvert.h"
#include "stream/CreateStreamBsf.h"
#include "stream/FfmpegRealTimeStc.h"
#include "stream/HlsProgramMapEvent.h"

FfmpegHlsContainer::FfmpegHlsContainer() {
  m_receiver.SubscribeProgramMap(FfmpegHlsReceiver::ProgramMapFunctor_t::FromCallable(
      [this](std::map<unsigned int, Oru::Program> const& map) { SetProgramMap(map); }));
  m_receiver.SubscribeAvPacket(FfmpegHlsReceiver::PacketFunctor_t::FromCallable(
      [this](AVPacket* packet, AVStream* stream) { ProcessAvPacket(packet, stream); }));
}

FfmpegHlsContainer::~FfmpegHlsContainer() {
  m_receiver.Stop(); // no callback after this
  m_packets->Close();
  m_mapSubscribers->CloseWithoutWaiting();
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  ClearBsfs();
}

bool FfmpegHlsContainer::SubscribeProgramMap(ProgramMapFunctor_t const& functor) {
  uint64_t const id = m_mapSubscribers->Subscribe(functor);
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  m_mapEvent = HlsProgramMapEvent::Schedule(m_mapSubscribers, id, m_programMap);
  return true;
}

bool FfmpegHlsContainer::UnsubscribeProgramMap(ProgramMapFunctor_t const& functor) {
  bool const found = m_mapSubscribers->Unsubscribe(functor);
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  m_mapEvent = HlsProgramMapEvent::Schedule(m_mapSubscribers, std::nullopt, m_programMap);
  return found;
}

bool FfmpegHlsContainer::SubscribeFragment(unsigned int, unsigned int stream, FragmentFunctor_t functor) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  m_converters[stream].subscribers.push_front(functor);
  return true;
}

bool FfmpegHlsContainer::UnsubscribeFragment(unsigned int, unsigned int stream, FragmentFunctor_t functor) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  auto const converter = m_converters.find(stream);
  if (converter == m_converters.end()) {
    Tz::MyPrintf("FfmpegHlsContainer: Unsubscribe from missing delegate");
    return false;
  }
  auto& subscribers = converter->second.subscribers;
  auto const found = std::find(subscribers.begin(), subscribers.end(), functor);
  if (found != subscribers.end()) {
    subscribers.erase(found);
  }
  m_clearConverters.store(true); // the converter goes on the receiving thread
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
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  m_auSubscribers.push_front(functor);
  return true;
}

bool FfmpegHlsContainer::UnsubscribeAu(AuFunctor_t const& functor) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  auto const found = std::find(m_auSubscribers.begin(), m_auSubscribers.end(), functor);
  if (found != m_auSubscribers.end()) {
    m_auSubscribers.erase(found);
  }
  m_clearConverters.store(true);
  return true;
}

bool FfmpegHlsContainer::Configure(Oru::HlsInputConfig_t const& config) {
  {
    std::lock_guard<std::mutex> guard(m_configLock);
    if (config.profile != m_config.profile || config.raw != m_config.raw) {
      m_clearFilters.store(true);
    }
    m_config = config;
  }
  m_raw.store(config.raw);
  m_receiver.Configure(config);
  return true;
}

Oru::HlsStatus_t FfmpegHlsContainer::GetStatus() const { return m_receiver.GetStatus(); }
uint32_t FfmpegHlsContainer::GetBitrate() const { return m_receiver.GetBitrate(); }
std::vector<Oru::HlsInputProfile_t> FfmpegHlsContainer::GetProfileList() const { return m_receiver.GetProfileList(); }
void FfmpegHlsContainer::Start() { m_receiver.Start(); }
void FfmpegHlsContainer::Stop() { m_receiver.Stop(); }

void FfmpegHlsContainer::SubscribePackets(PacketFunctor_t const& functor) { m_packets->Subscribe(functor); }
void FfmpegHlsContainer::UnsubscribePackets(PacketFunctor_t const& functor) { m_packets->Unsubscribe(functor); }

void FfmpegHlsContainer::SetProgramMap(std::map<unsigned int, Oru::Program> const& map) {
  {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (&map != &m_programMap) {
      m_programMap = map;
    }
  }
  m_mapSubscribers->Deliver(map, std::nullopt);
}

void FfmpegHlsContainer::ClearBsfs() {
  for (auto& converter : m_converters) {
    converter.second.ClearBsf();
  }
  for (auto& filter : m_auFilters) {
    av_bsf_free(&filter.second);
  }
  m_auFilters.clear();
  m_rawPids.clear();
  m_rawVideo = false;
  m_rawNextAudio = FfmpegHlsReceiver::AUDIO_PID;
}

void FfmpegHlsContainer::ClearFragmentConverters() {
  for (auto it = m_converters.begin(); it != m_converters.end();) {
    if (it->second.subscribers.empty()) {
      it->second.ClearBsf();
      it = m_converters.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& filter : m_auFilters) {
    av_bsf_free(&filter.second);
  }
  m_auFilters.clear();
}

uint32_t FfmpegHlsContainer::GetPid(AVStream const* stream) {
  if (!m_raw.load()) {
    return static_cast<uint32_t>(stream->id);
  }
  // Without analysis there is no program map: the PIDs follow the same rule
  // by stream type, so that fragment subscriptions match.
  auto const found = m_rawPids.find(stream->index);
  if (found != m_rawPids.end()) {
    return found->second;
  }
  uint32_t pid = 0;
  if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !m_rawVideo) {
    m_rawVideo = true;
    pid = FfmpegHlsReceiver::VIDEO_PID;
  } else if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
    pid = m_rawNextAudio++;
  }
  m_rawPids[stream->index] = pid;
  return pid;
}

void FfmpegHlsContainer::DeliverAu(uint32_t pid, Oru::AccessUnit const& unit) {
  for (auto it = m_auSubscribers.rbegin(); it != m_auSubscribers.rend();) {
    AuFunctor_t const subscriber = *it; // a subscriber may leave during its call
    ++it;
    subscriber(0, pid, unit);
  }
}

namespace {

// The filtered packet's bytes in an array of their own.
Tz::CSlice<unsigned char> CopyBytes(AVPacket const* packet) {
  auto slice = Tz::CSlice<unsigned char>::Allocate(static_cast<uint64_t>(packet->size));
  if (packet->size > 0) {
    std::memcpy(slice.GetData(), packet->data, static_cast<size_t>(packet->size));
  }
  return slice;
}

} // namespace

void FfmpegHlsContainer::ProcessAvPacket(AVPacket* packet, AVStream* stream) {
  m_packets->Deliver(*packet, stream->time_base);
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (m_clearFilters.exchange(false)) {
    ClearBsfs();
  }
  if (m_clearConverters.exchange(false)) {
    ClearFragmentConverters();
  }
  uint32_t const pid = GetPid(stream);
  if (pid == 0) {
    return; // a stream outside the program (a second video, subtitles)
  }
  AVPacket* filtered = av_packet_alloc();
  if (filtered == nullptr) {
    return;
  }
  auto const converter = m_converters.find(pid);
  if (converter != m_converters.end()) {
    FragmentConverter_t& fragments = converter->second;
    if (fragments.bsf == nullptr && !fragments.bsfFailed) {
      fragments.bsf = CreateStreamBsf(stream);
      fragments.bsfFailed = fragments.bsf == nullptr;
    }
    if (fragments.bsf == nullptr || av_bsf_send_packet(fragments.bsf, packet) < 0) {
      av_packet_free(&filtered);
      return;
    }
    av_packet_unref(packet);
    while (fragments.bsf != nullptr && av_bsf_receive_packet(fragments.bsf, filtered) == 0) {
      Oru::Pcr const pts = ConvertAvPtsToPts(filtered->pts, stream->time_base);
      Oru::Pcr const dts = ConvertAvPtsToPts(filtered->dts, stream->time_base);
      Tz::CSlice<unsigned char> const data = ConvertAvPacketToCBuffer(filtered);
      fragments.SendFragment(CopyBytes(filtered), pts, stream);
      DeliverAu(pid, Oru::AccessUnit(data, pts, dts));
      av_packet_unref(filtered);
      if (m_converters.find(pid) == m_converters.end()) {
        break;
      }
    }
    av_packet_free(&filtered);
    return;
  }
  if (m_auSubscribers.empty()) {
    av_packet_free(&filtered);
    return;
  }
  AVBSFContext*& filter = m_auFilters[static_cast<unsigned int>(stream->index)];
  if (filter == nullptr) {
    filter = CreateStreamBsf(stream);
  }
  if (filter == nullptr || av_bsf_send_packet(filter, packet) < 0) {
    av_packet_free(&filtered);
    return;
  }
  av_packet_unref(packet);
  while (av_bsf_receive_packet(filter, filtered) == 0) {
    Oru::Pcr const pts = ConvertAvPtsToPts(filtered->pts, stream->time_base);
    DeliverAu(pid, Oru::AccessUnit(ConvertAvPacketToCBuffer(filtered), pts, Oru::Pcr()));
    av_packet_unref(filtered);
  }
  av_packet_free(&filtered);
}
