/*
 * Turns the packet times of one container stream into samples for a real-time clock. The
 * constructor finds out which of two container types it was given and subscribes PutAvPacket
 * there; from then on the packets drive the clock, and the destructor ends the subscription.
 */
#include "stream/FfmpegRealTimeStc.h"

#include "Oru/Math.h"
#include "Tz/MyPrintf.h"
#include "common/FfmpegConvert.h"
#include "stream/FfmpegHlsContainer.h"
#include "stream/FfmpegUrlContainer.h"

namespace {

// Subscribing and unsubscribing both build the functor here, so the two compare as the same
// subscriber.
PacketSubscribers::Functor_t PacketFunctor(FfmpegRealTimeStc* clock) {
  return Tz::MakeMemberFunctor<&FfmpegRealTimeStc::PutAvPacket>(clock);
}

} // namespace

FfmpegRealTimeStc::FfmpegRealTimeStc(Oru::MediaContainer* container, unsigned int stream)
    : Oru::RealTimeStc(ESTIMATE_WINDOW), m_stream(stream) {
  if (auto* url = dynamic_cast<FfmpegUrlContainer*>(container)) {
    m_urlContainer = url;
    m_packets = url->GetPacketSubscribers();
    url->SubscribePackets(PacketFunctor(this));
    return;
  }
  if (auto* hls = dynamic_cast<FfmpegHlsContainer*>(container)) {
    m_hlsContainer = hls;
    m_packets = hls->GetPacketSubscribers();
    hls->SubscribePackets(PacketFunctor(this));
    return;
  }
  // Such a clock is still constructed, but no packets reach it.
  Tz::MyPrintf("No container detected.");
}

FfmpegRealTimeStc::~FfmpegRealTimeStc() {
  if (m_packets) {
    m_packets->Unsubscribe(PacketFunctor(this));
    m_packets.reset();
  }
  m_urlContainer = nullptr;
  m_hlsContainer = nullptr;
}

void FfmpegRealTimeStc::SetBufferDuration(unsigned int milliseconds) {
  // Milliseconds become 27 MHz ticks: 500 ms gives 500 * 27000000 / 1000 = 13500000.
  m_bufferDuration.store(Oru::Math::Scale(milliseconds, Oru::Pcr::CLOCK_FREQUENCY, 1000));
}

void FfmpegRealTimeStc::PutAvPacket(AVPacket const& packet, AVRational const& timeBase) {
  if (packet.stream_index < 0 || static_cast<unsigned int>(packet.stream_index) != m_stream) {
    return;
  }
  if (packet.pts == AV_NOPTS_VALUE || packet.pts != packet.dts) {
    return;
  }
  Oru::Pcr const time = ConvertAvPtsToPts(packet.pts, timeBase);
  AddSample(time - Oru::Pcr(m_bufferDuration.load()));
}
