#pragma once

#include "Oru/AudioCodecInfo.h"
#include "Oru/Fragment.h"

namespace Oru {

// A fragment of raw AAC that travels with the description of its stream (the
// configuration is out of band, so a decoder needs rate and channels).
class AacFragment : public Fragment {
public:
  AacFragment(Tz::CSlice<unsigned char> const& data, Pcr const& pts, AudioCodecInfo_t const& codecInfo)
      : Fragment(data, pts, 0), m_codecInfo(codecInfo) {}

  AudioCodecInfo_t const& GetCodecInfo() const { return m_codecInfo; }

private:
  AudioCodecInfo_t m_codecInfo;
};

} // namespace Oru
