#pragma once

#include <cstdint>

#include "Oru/AvcAu.h"
#include "Oru/VideoCodecInfo.h"
#include "Tz/CDelegate.h"
#include "Tz/CFunctor.h"
#include "Tz/CUncopyable.h"

namespace Oru {

// Reads the sequence parameter sets of the H.264 units it is given and
// reports the stream's description (profile, level, picture size, sample
// aspect ratio, frame rate) to its subscribers, on the caller's thread, each
// time it differs from the last one reported.
class AvcDataExtractor : private Tz::CUncopyable {
public:
  using Functor_t = Tz::CFunctor<void(VideoCodecInfo_t const&)>;

  AvcDataExtractor() = default;

  void PutAu(AvcAu const& unit);
  uint64_t Subscribe(Functor_t const& functor) { return m_delegate.Subscribe(functor); }
  uint64_t Unsubscribe(Functor_t const& functor) { return m_delegate.Unsubscribe(functor); }

  // Parses one SPS NAL unit (from its header byte on); false when it is not
  // an SPS or is cut short.
  static bool ParseSps(unsigned char const* data, uint64_t size, VideoCodecInfo_t& info);

private:
  Tz::CDelegate<void(VideoCodecInfo_t const&)> m_delegate;
  VideoCodecInfo_t m_last;
  bool m_haveLast = false;
};

} // namespace Oru
