#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include "Oru/HlsContainer.h"
#include "Tz/CSchedule.h"
#include "stream/FfmpegHlsReceiver.h"
#include "stream/FragmentConverter.h"
#include "stream/PacketSubscribers.h"
#include "stream/ProgramMapSubscribers.h"

// The HLS container over an FfmpegHlsReceiver: the receiver's packets become
// access units (program 0 and the stream's PID: 49 video, 51, 52, ... audio,
// also in raw mode) and fragments of the subscribed PIDs, both without the
// delimiter or ADTS prefix; the receiver's program map is republished.
// Filters and converters are cleared on the receiving thread before its
// next packet: all filters after a change of profile, converters without
// subscribers after an unsubscription.
//
// Packet, access-unit and fragment callbacks run on the receiver's thread
// under its lock: they must not call Configure, Start or Stop, nor destroy
// the container. Subscriptions may change at any time (the delivery path
// and the subscription calls share the container's own lock).
class FfmpegHlsContainer : public Oru::HlsContainer {
public:
  using FragmentConverter_t = ::FragmentConverter_t;
  using PacketFunctor_t = PacketSubscribers::Functor_t;
  static constexpr unsigned STC_BUFFER_DURATION_MS = 1000;

  FfmpegHlsContainer();
  ~FfmpegHlsContainer() override;

  bool SubscribeProgramMap(ProgramMapFunctor_t const& functor) override;
  bool UnsubscribeProgramMap(ProgramMapFunctor_t const& functor) override;
  bool SubscribeFragment(unsigned int program, unsigned int stream, FragmentFunctor_t functor) override;
  bool UnsubscribeFragment(unsigned int program, unsigned int stream, FragmentFunctor_t functor) override;
  bool SubscribeCc(CcFunctor_t const& functor) override;
  bool UnsubscribeCc(CcFunctor_t const& functor) override;
  std::shared_ptr<Oru::RealTimeStc> GetStc(unsigned int program, unsigned int stream) override;
  bool SubscribeAu(AuFunctor_t const& functor) override;
  bool UnsubscribeAu(AuFunctor_t const& functor) override;
  bool Configure(Oru::HlsInputConfig_t const& config) override;
  Oru::HlsStatus_t GetStatus() const override;
  uint32_t GetBitrate() const override;
  std::vector<Oru::HlsInputProfile_t> GetProfileList() const override;
  void Start() override;
  void Stop() override;

  // Raw packets as read, before any filter, with their stream's time base.
  void SubscribePackets(PacketFunctor_t const& functor);
  void UnsubscribePackets(PacketFunctor_t const& functor);
  std::shared_ptr<PacketSubscribers> GetPacketSubscribers() const { return m_packets; }

  // The receiver's callbacks.
  void ProcessAvPacket(AVPacket* packet, AVStream* stream);
  void SetProgramMap(std::map<unsigned int, Oru::Program> const& map);
  void ClearBsfs();
  void ClearFragmentConverters();

private:
  uint32_t GetPid(AVStream const* stream);
  void DeliverAu(uint32_t pid, Oru::AccessUnit const& unit);

  FfmpegHlsReceiver m_receiver;
  std::shared_ptr<PacketSubscribers> m_packets = std::make_shared<PacketSubscribers>();
  std::shared_ptr<ProgramMapSubscribers> m_mapSubscribers = std::make_shared<ProgramMapSubscribers>();
  Tz::CSchedule::CEvent m_mapEvent;
  std::mutex m_configLock;
  Oru::HlsInputConfig_t m_config;
  std::atomic<bool> m_clearFilters{false};
  std::atomic<bool> m_clearConverters{false};
  std::atomic<bool> m_raw{false};
  std::recursive_mutex m_lock; // subscriptions, filters, converters, map
  std::map<unsigned int, AVBSFContext*> m_auFilters;
  std::map<unsigned int, FragmentConverter_t> m_converters;
  std::map<unsigned int, Oru::Program> m_programMap;
  std::list<AuFunctor_t> m_auSubscribers; // the newest at the front
  std::map<int, uint32_t> m_rawPids;      // raw mode: stream index -> PID
  bool m_rawVideo = false;
  uint32_t m_rawNextAudio = FfmpegHlsReceiver::AUDIO_PID;
};
