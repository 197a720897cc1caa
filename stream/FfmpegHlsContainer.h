#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include "Oru/HlsContainer.h"
#include "stream/FfmpegHlsReceiver.h"
#include "stream/FragmentConverter.h"
#include "stream/PacketSubscribers.h"

// The HLS container over an FfmpegHlsReceiver: the receiver's packets become
// access units (program 0 and the stream's PID: 49 video, 51, 52, ... audio,
// also in raw mode) and fragments of the subscribed PIDs, both without the
// delimiter or ADTS prefix; the receiver's program map is republished.
// Filters and converters are cleared on the receiving thread before its
// next packet: all filters after a change of profile, converters without
// subscribers after an unsubscription.
//
// Packet, access-unit and fragment callbacks run on the receiver's thread
// under its lock: they must not call Configure or Start; they may destroy
// the container (or Stop it). Subscriptions may change at any time (the
// delivery path and the subscription calls share a lock of their own).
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
  // The packet subscribers (shared: a clock keeps them past the container).
  std::shared_ptr<PacketSubscribers> GetPacketSubscribers() const;

  // The receiver's callbacks (on its thread).
  void ProcessAvPacket(AVPacket* packet, AVStream* stream);
  void SetProgramMap(std::map<unsigned int, Oru::Program> const& map);
  // Frees all filters; they are made again on demand.
  void ClearBsfs();
  // Removes the converters without subscribers and frees the access-unit filters.
  void ClearFragmentConverters();

  // The state the receiver's callbacks work on; it outlives this object
  // while a callback still runs (the container destroyed from a callback).
  struct Core;

private:
  std::shared_ptr<Core> m_core;
  std::shared_ptr<FfmpegHlsReceiver> m_receiver;
  std::mutex m_configLock;
  Oru::HlsInputConfig_t m_config;
};
