#pragma once

#include <cstdint>

#include "Oru/AccessUnit.h"
#include "Oru/VideoCodecInfo.h"

namespace Oru {

// A video access unit with the description of its stream and its frame type.
class VideoAccessUnit : public AccessUnit {
public:
  enum FrameType_e : int32_t {
    FRAME_TYPE_UNKNOWN = 0,
    FRAME_TYPE_B = 1,
    FRAME_TYPE_P = 2,
    FRAME_TYPE_I = 3,
  };

  VideoAccessUnit() = default;
  VideoAccessUnit(AccessUnit const& unit, VideoCodecInfo_t const& info, FrameType_e frameType = FRAME_TYPE_UNKNOWN)
      : AccessUnit(unit), m_info(info), m_frameType(frameType) {}
  ~VideoAccessUnit() override = default;
  VideoAccessUnit(VideoAccessUnit const&) = default;
  VideoAccessUnit(VideoAccessUnit&&) noexcept = default;
  VideoAccessUnit& operator=(VideoAccessUnit const&) = default;
  VideoAccessUnit& operator=(VideoAccessUnit&&) noexcept = default;

  VideoCodecInfo_t const& GetCodecInfo() const { return m_info; }
  FrameType_e GetFrameType() const { return m_frameType; }

  // The same unit over a new array holding a copy of the bytes.
  VideoAccessUnit Copy() const {
    VideoAccessUnit copy(*this);
    copy.OwnData();
    return copy;
  }

private:
  VideoCodecInfo_t m_info;
  FrameType_e m_frameType = FRAME_TYPE_UNKNOWN;
};

} // namespace Oru
