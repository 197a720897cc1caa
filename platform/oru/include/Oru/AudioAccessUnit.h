#pragma once

#include <cstdint>

#include "Oru/AccessUnit.h"
#include "Oru/AudioCodecInfo.h"

namespace Oru {

// An audio access unit with the description of its stream and the number of
// samples per channel it codes (0 when unknown).
class AudioAccessUnit : public AccessUnit {
public:
  AudioAccessUnit() = default;
  AudioAccessUnit(AccessUnit const& unit, AudioCodecInfo_t const& info, uint64_t sampleCount = 0)
      : AccessUnit(unit), m_info(info), m_sampleCount(sampleCount) {}
  ~AudioAccessUnit() override = default;
  AudioAccessUnit(AudioAccessUnit const&) = default;
  AudioAccessUnit(AudioAccessUnit&&) noexcept = default;
  AudioAccessUnit& operator=(AudioAccessUnit const&) = default;
  AudioAccessUnit& operator=(AudioAccessUnit&&) noexcept = default;

  AudioCodecInfo_t const& GetCodecInfo() const { return m_info; }
  uint64_t GetSampleCount() const { return m_sampleCount; }

  // The same unit over a new array holding a copy of the bytes.
  AudioAccessUnit Copy() const {
    AudioAccessUnit copy(*this);
    copy.OwnData();
    return copy;
  }

private:
  AudioCodecInfo_t m_info;
  uint64_t m_sampleCount = 0;
};

} // namespace Oru
