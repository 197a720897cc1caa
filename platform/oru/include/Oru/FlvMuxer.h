#pragma once

#include <cstdint>
#include <vector>

#include "Oru/AvcAu.h"
#include "Tz/CUncopyable.h"

namespace Oru {

// Writes the pieces of an FLV byte stream into caller buffers. Every
// operation stores the length it wrote in its last argument. The tag
// generators return 0 on success and -1 (writing nothing) when the tag does
// not fit into the `capacity` bytes of the buffer or the input is unusable.
// Timestamps are in milliseconds.
class FlvMuxer : private Tz::CUncopyable {
public:
  static constexpr uint32_t FLV_HEADER_SIZE = 9;
  static constexpr uint32_t TAG_HEADER_SIZE = 11;
  static constexpr uint32_t PREVIOUS_TAG_SIZE_SIZE = 4;

  // The two bytes of an MPEG-4 AudioSpecificConfig.
  struct AudioSpecificConfig_t {
    uint8_t objectType = 2;             // 1 AAC Main, 2 AAC LC
    uint8_t samplingFrequencyIndex = 3; // MPEG-4 table index
    uint8_t channelConfiguration = 2;
  };

  FlvMuxer() = default;

  // The 9-byte file header (needs 9 bytes).
  int GenerateFlvHeader(bool hasAudio, bool hasVideo, unsigned char* buffer, uint32_t& length);
  // The 4-byte size field that follows every tag (and the header, with 0).
  int GeneratePreviousTagSize(uint32_t tagSize, unsigned char* buffer, uint32_t& length);
  // The AVC decoder configuration record as a video tag.
  int GenerateAvcSequenceHeader(unsigned char const* sps, uint16_t spsSize, unsigned char const* pps, uint16_t ppsSize,
                                uint32_t timestamp, unsigned char* buffer, uint64_t capacity, uint32_t& length);
  // One video tag carrying `nals` with 4-byte lengths; `compositionTime` is
  // the presentation time minus the tag (decoding) time.
  int GenerateAvcMultiNALU(std::vector<AvcNal> const& nals, bool keyFrame, uint32_t timestamp, int32_t compositionTime,
                           unsigned char* buffer, uint64_t capacity, uint32_t& length);
  // The AAC sequence header (AudioSpecificConfig) as an audio tag.
  int GenerateAacSequenceHeader(uint32_t timestamp, AudioSpecificConfig_t const& config, unsigned char* buffer,
                                uint64_t capacity, uint32_t& length);
  // One raw AAC frame as an audio tag.
  int GenerateAacRaw(unsigned char const* data, uint32_t size, AudioSpecificConfig_t const& config, uint32_t timestamp,
                     unsigned char* buffer, uint64_t capacity, uint32_t& length);

  // Bytes of the video tag GenerateAvcMultiNALU writes for `nals`.
  static uint64_t GetAvcTagSize(std::vector<AvcNal> const& nals);
};

} // namespace Oru
