#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "Oru/UrlContainer.h"
#include "stream/FragmentConverter.h"
#include "stream/PacketSubscribers.h"

// The URL container: one thread ("ORU-FfUrlCon") opens the URL with FFmpeg,
// analyses it into a program map, reads it packet by packet and delivers raw
// packets (to the clocks), access units of every stream and fragments of the
// subscribed streams. It reconnects by itself at the end of the input, after
// READ_ERROR_LIMIT + 1 failed reads in a row, after a failed analysis and
// whenever the URL or the interface changes; Stop() and destruction abort a
// blocking network call at once.
//
// Packet, access-unit and fragment callbacks run on the reading thread with
// the container's lock held: they must not call the operations that take it
// (SetUrl, SetNicName, GetStatus, GetByteCount, GetStc, Stop and the
// subscriptions other than SubscribePackets/UnsubscribePackets). They may
// release a clock, and they may destroy the container. Program maps arrive
// on the framework's shared scheduler, with no lock of the container held;
// those callbacks may call any operation.
class FfmpegUrlContainer : public Oru::UrlContainer {
public:
  using FragmentConverter_t = ::FragmentConverter_t;
  using PacketFunctor_t = PacketSubscribers::Functor_t;

  static constexpr uint32_t STATUS_CREATED = 0;
  static constexpr uint32_t STATUS_CONNECTING = 1;
  static constexpr uint32_t STATUS_ANALYSING = 2;
  static constexpr uint32_t STATUS_RECEIVING = 3;
  // Failed reads in a row that are tolerated; one more reconnects.
  static constexpr uint32_t READ_ERROR_LIMIT = 3;
  // Network reads and writes give up after this long (microseconds).
  static constexpr int64_t IO_TIMEOUT_US = 5000000;
  // Retry delays after a failed open: the first ones, and the longest.
  static constexpr unsigned FIRST_RETRY_MS = 50;
  static constexpr unsigned FAST_RETRIES = 3;
  static constexpr unsigned MAX_RETRY_MS = 2000;
  // A reconnection of its own starts no sooner than this after the previous connection.
  static constexpr unsigned MIN_RECONNECT_INTERVAL_MS = 1000;
  // A repeating failure is logged once, then once per this interval with a count.
  static constexpr unsigned FAILURE_LOG_INTERVAL_MS = 30000;
  // Buffer duration of the clocks handed out by GetStc.
  static constexpr unsigned STC_BUFFER_DURATION_MS = 1000;

  FfmpegUrlContainer();
  ~FfmpegUrlContainer() override;

  bool SubscribeProgramMap(ProgramMapFunctor_t const& functor) override;
  bool UnsubscribeProgramMap(ProgramMapFunctor_t const& functor) override;
  bool SubscribeFragment(unsigned int program, unsigned int stream, FragmentFunctor_t functor) override;
  bool UnsubscribeFragment(unsigned int program, unsigned int stream, FragmentFunctor_t functor) override;
  bool SubscribeCc(CcFunctor_t const& functor) override;
  bool UnsubscribeCc(CcFunctor_t const& functor) override;
  std::shared_ptr<Oru::RealTimeStc> GetStc(unsigned int program, unsigned int stream) override;
  bool SubscribeAu(AuFunctor_t const& functor) override;
  bool UnsubscribeAu(AuFunctor_t const& functor) override;
  bool SetUrl(std::string const& url) override;
  bool SetNicName(std::string const& name) override;
  uint32_t GetStatus() override;
  int64_t GetByteCount() override;
  void Start() override;
  void Stop() override;

  // Raw packets as read, before any filter, with their stream's time base.
  void SubscribePackets(PacketFunctor_t const& functor);
  void UnsubscribePackets(PacketFunctor_t const& functor);
  // The packet subscribers (shared: a clock keeps them past the container).
  std::shared_ptr<PacketSubscribers> GetPacketSubscribers() const;
  // Frees the fragment converters' filters; they are made again on demand.
  void ClearBsfs();

  // The state and the reading thread; it outlives this object while the
  // thread still finishes a call (the container destroyed from a callback).
  struct Core;

private:
  std::shared_ptr<Core> m_core;
};
