#pragma once

#include <cstdint>
#include <string>

#include "Oru/AccessUnit.h"
#include "Oru/AudioCodecInfo.h"
#include "Oru/TsPacket.h"
#include "Oru/VideoCodecInfo.h"

namespace Oru {

// Where and how an RTMP output publishes. `url` is an rtmp:// URL (its last
// path element is the stream key) or a local FLV file path.
struct RtmpOutputConfig_t {
  std::string url;
  std::string interface; // network interface handed to libavformat
  std::string reserved1; // stored, not used
  std::string reserved2; // stored, not used
};

enum RtmpConnectionState_e : int32_t {
  RTMP_CONNECTION_STATE_IDLE = 0,       // no connection attempt yet
  RTMP_CONNECTION_STATE_CONNECTING = 1, // output being set up
  RTMP_CONNECTION_STATE_CONNECTED = 2,  // FLV header written to the server
};

// Publishes a live programme, given as a transport stream or as elementary
// H.264 and AAC units with their descriptions, as FLV over RTMP.
class RtmpOutput {
public:
  static constexpr char const* INTERFACE_NAME = "RtmpOutput";

  virtual ~RtmpOutput() = default;
  virtual void SendPacket(TsPacket const& packet) = 0;
  virtual void SendVideoAu(AccessUnit const& unit) = 0;
  virtual void SendAudioAu(AccessUnit const& unit) = 0;
  virtual void PutVideoInfo(VideoCodecInfo_t const& info) = 0;
  virtual void PutAudioInfo(AudioCodecInfo_t const& info) = 0;
  virtual void Configure(RtmpOutputConfig_t config) = 0;
  virtual RtmpConnectionState_e GetStatus() = 0;
  // Waits at most `timeoutMs` until everything sent so far has been written
  // and the stream closed with its trailer; true when that happened. Later
  // data starts a new stream.
  virtual bool Flush(unsigned long timeoutMs) = 0;
};

} // namespace Oru
