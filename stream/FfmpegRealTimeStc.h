#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/rational.h>
}

#include "Oru/MediaContainer.h"
#include "Oru/RealTimeStc.h"
#include "stream/PacketSubscribers.h"

class FfmpegHlsContainer;
class FfmpegUrlContainer;

// The clock a container hands out from GetStc: it follows the presentation
// times of one stream's packets, less a buffer duration. Only packets
// presented in decoding order (pts equal to dts) give samples, so reordered
// video frames do not. The clock may outlive its container.
class FfmpegRealTimeStc : public Oru::RealTimeStc {
public:
  static constexpr unsigned long ESTIMATE_WINDOW = 150;

  FfmpegRealTimeStc(Oru::MediaContainer* container, unsigned int stream);
  ~FfmpegRealTimeStc() override;

  void SetBufferDuration(unsigned int milliseconds);
  // The packet callback: one sample per usable packet of the clock's stream.
  void PutAvPacket(AVPacket const& packet, AVRational const& timeBase);

private:
  FfmpegUrlContainer* m_urlContainer = nullptr;
  FfmpegHlsContainer* m_hlsContainer = nullptr;
  unsigned int m_stream;
  std::atomic<int64_t> m_bufferDuration{0}; // 27 MHz ticks
  // The container's packet subscribers; kept so that the clock can leave
  // them whether or not the container still exists.
  std::shared_ptr<PacketSubscribers> m_packets;
};
