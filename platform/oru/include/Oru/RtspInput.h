#pragma once

#include <cstdint>
#include <string>

#include "Oru/AccessUnit.h"
#include "Oru/AudioCodecInfo.h"
#include "Oru/Input.h"
#include "Oru/VideoCodecInfo.h"
#include "Tz/CFunctor.h"

namespace Oru {

// Where an RTSP input pulls from and how.
struct RtspInputConfig_t {
  enum Transport_e : uint32_t {
    TRANSPORT_TCP = 0, // RTP interleaved in the RTSP connection
    TRANSPORT_UDP = 1,
  };

  std::string url;                    // rtsp://[user:password@]host[:port]/path
  std::string name;                   // the host's label of the input; inputs keep it, never read it
  uint32_t transport = TRANSPORT_TCP; // 1 selects UDP, any other value TCP
  uint32_t timeout = 0;               // milliseconds of network silence before a read fails
};

// Pulls an RTSP stream and hands each access unit to the video or audio
// subscribers with the codec description of its stream.
class RtspInput : public Input {
public:
  static constexpr char const* INTERFACE_NAME = "RtspInput";

  using VideoFunctor_t = Tz::CFunctor<void(VideoCodecInfo_t const&, AccessUnit const&)>;
  using AudioFunctor_t = Tz::CFunctor<void(AudioCodecInfo_t const&, AccessUnit const&)>;

  ~RtspInput() override = default;

  virtual void Configure(RtspInputConfig_t const& config) = 0;
  // Subscriptions; each returns the number of subscribers of its kind.
  virtual uint64_t SubscribeVideo(VideoFunctor_t const& functor) = 0;
  virtual uint64_t UnsubscribeVideo(VideoFunctor_t const& functor) = 0;
  virtual uint64_t SubscribeAudio(AudioFunctor_t const& functor) = 0;
  virtual uint64_t UnsubscribeAudio(AudioFunctor_t const& functor) = 0;
};

} // namespace Oru
