/*
 * Builds the pieces of an FLV stream in buffers that the caller owns: the file header, the size
 * field that follows a tag, and audio and video tags for AAC and AVC. The sequence headers carry
 * the decoder configuration, and a player needs them before the raw frames and NAL units that
 * depend on them. Each generator sets length to 0 first, returns -1 on bad input, and otherwise
 * returns 0 with the number of bytes written. There is no shared state, so the order of the pieces
 * is up to the caller.
 */
#include "Oru/FlvMuxer.h"

#include <cstring>

namespace Oru {

namespace {

constexpr uint8_t TAG_AUDIO = 8;
constexpr uint8_t TAG_VIDEO = 9;
// The data size field of a tag has 24 bits, so a larger body cannot be expressed.
constexpr uint32_t MAX_DATA_SIZE = 0xFFFFFF;

// Big-endian, as FLV stores its integers; bits above the low 24 are dropped.
void Put24(unsigned char* p, uint32_t value) {
  p[0] = static_cast<unsigned char>(value >> 16);
  p[1] = static_cast<unsigned char>(value >> 8);
  p[2] = static_cast<unsigned char>(value);
}

void Put32(unsigned char* p, uint32_t value) {
  p[0] = static_cast<unsigned char>(value >> 24);
  Put24(p + 1, value);
}

// Tag header: type, data size, timestamp (24 bits and 8 extended bits), stream id 0.
void PutTagHeader(unsigned char* p, uint8_t type, uint32_t dataSize, uint32_t timestamp) {
  p[0] = type;
  Put24(p + 1, dataSize);
  Put24(p + 4, timestamp & 0xFFFFFF);
  // The top 8 bits come after the low 24: timestamp 0x01234567 is stored as 23 45 67 01.
  p[7] = static_cast<unsigned char>(timestamp >> 24);
  Put24(p + 8, 0);
}

// First byte of every AAC audio tag: AAC, 44 kHz, 16-bit, stereo (the
// decoder takes the real values from the AudioSpecificConfig).
constexpr unsigned char AAC_SOUND_FLAGS = 0xAF;

} // namespace

// No capacity is passed, so the buffer must have room for FLV_HEADER_SIZE bytes.
int FlvMuxer::GenerateFlvHeader(bool hasAudio, bool hasVideo, unsigned char* buffer, uint32_t& length) {
  length = 0;
  if (buffer == nullptr) {
    return -1;
  }
  buffer[0] = 'F';
  buffer[1] = 'L';
  buffer[2] = 'V';
  buffer[3] = 1;
  // Audio is bit 2 and video is bit 0, so a file with both has the value 5.
  buffer[4] = static_cast<unsigned char>((hasAudio ? 4 : 0) | (hasVideo ? 1 : 0));
  Put32(buffer + 5, FLV_HEADER_SIZE);
  length = FLV_HEADER_SIZE;
  return 0;
}

// Writes tagSize as given; it has to count the tag header as well as the data, which is what the
// tag generators return in length.
int FlvMuxer::GeneratePreviousTagSize(uint32_t tagSize, unsigned char* buffer, uint32_t& length) {
  length = 0;
  if (buffer == nullptr) {
    return -1;
  }
  Put32(buffer, tagSize);
  length = PREVIOUS_TAG_SIZE_SIZE;
  return 0;
}

int FlvMuxer::GenerateAvcSequenceHeader(unsigned char const* sps, uint16_t spsSize, unsigned char const* pps,
                                        uint16_t ppsSize, uint32_t timestamp, unsigned char* buffer, uint64_t capacity,
                                        uint32_t& length) {
  length = 0;
  // Bytes 1 to 3 of the SPS are copied into the configuration below, hence the minimum of 4.
  if (buffer == nullptr || sps == nullptr || pps == nullptr || spsSize < 4 || ppsSize == 0) {
    return -1;
  }
  // 5 bytes of video tag prefix, 6 fixed configuration bytes, then a 2-byte length before the SPS,
  // and a count byte and 2-byte length before the PPS. An SPS of 10 and a PPS of 4 bytes give 30.
  uint32_t const dataSize = 5 + 6 + 2 + spsSize + 1 + 2 + ppsSize;
  if (TAG_HEADER_SIZE + dataSize > capacity) {
    return -1;
  }
  PutTagHeader(buffer, TAG_VIDEO, dataSize, timestamp);
  unsigned char* p = buffer + TAG_HEADER_SIZE;
  *p++ = 0x17; // key frame, AVC
  *p++ = 0;    // sequence header
  Put24(p, 0);
  p += 3;
  *p++ = 1;      // configurationVersion
  *p++ = sps[1]; // AVCProfileIndication
  *p++ = sps[2]; // profile_compatibility
  *p++ = sps[3]; // AVCLevelIndication
  *p++ = 0xFF;   // lengthSizeMinusOne = 3
  *p++ = 0xE1;   // one SPS
  *p++ = static_cast<unsigned char>(spsSize >> 8);
  *p++ = static_cast<unsigned char>(spsSize);
  std::memcpy(p, sps, spsSize);
  p += spsSize;
  *p++ = 1; // one PPS
  *p++ = static_cast<unsigned char>(ppsSize >> 8);
  *p++ = static_cast<unsigned char>(ppsSize);
  std::memcpy(p, pps, ppsSize);
  length = TAG_HEADER_SIZE + dataSize;
  return 0;
}

// Gives the full tag size for sizing the buffer before GenerateAvcMultiNALU. NAL units of 100 and
// 20 bytes need 5 + 104 + 24 = 133 bytes after the tag header.
uint64_t FlvMuxer::GetAvcTagSize(std::vector<AvcNal> const& nals) {
  uint64_t size = TAG_HEADER_SIZE + 5;
  for (AvcNal const& nal : nals) {
    size += 4 + nal.GetData().GetSize();
  }
  return size;
}

int FlvMuxer::GenerateAvcMultiNALU(std::vector<AvcNal> const& nals, bool keyFrame, uint32_t timestamp,
                                   int32_t compositionTime, unsigned char* buffer, uint64_t capacity,
                                   uint32_t& length) {
  length = 0;
  uint64_t const total = GetAvcTagSize(nals);
  if (buffer == nullptr || nals.empty() || total > capacity || total - TAG_HEADER_SIZE > MAX_DATA_SIZE) {
    return -1;
  }
  PutTagHeader(buffer, TAG_VIDEO, static_cast<uint32_t>(total - TAG_HEADER_SIZE), timestamp);
  unsigned char* p = buffer + TAG_HEADER_SIZE;
  *p++ = keyFrame ? 0x17 : 0x27;
  *p++ = 1; // NAL units
  // The offset is a signed 24-bit field; masking keeps the two's complement form, so -1 becomes FF
  // FF FF.
  Put24(p, static_cast<uint32_t>(compositionTime) & 0xFFFFFF);
  p += 3;
  for (AvcNal const& nal : nals) {
    uint64_t const size = nal.GetData().GetSize();
    // The 4-byte length replaces a start code and must match the lengthSizeMinusOne of 3 in the
    // sequence header.
    Put32(p, static_cast<uint32_t>(size));
    p += 4;
    if (size > 0) {
      std::memcpy(p, nal.GetData().GetData(), size);
    }
    p += size;
  }
  length = static_cast<uint32_t>(total);
  return 0;
}

int FlvMuxer::GenerateAacSequenceHeader(uint32_t timestamp, AudioSpecificConfig_t const& config, unsigned char* buffer,
                                        uint64_t capacity, uint32_t& length) {
  length = 0;
  uint32_t const dataSize = 4;
  if (buffer == nullptr || TAG_HEADER_SIZE + dataSize > capacity) {
    return -1;
  }
  PutTagHeader(buffer, TAG_AUDIO, dataSize, timestamp);
  unsigned char* p = buffer + TAG_HEADER_SIZE;
  p[0] = AAC_SOUND_FLAGS;
  p[1] = 0; // sequence header
  // Packs 5 bits of object type, 4 of frequency index and 4 of channels across two bytes. Type 2,
  // index 4 and 2 channels give 0x12 0x10.
  p[2] = static_cast<unsigned char>(((config.objectType & 0x1F) << 3) | ((config.samplingFrequencyIndex & 0x0F) >> 1));
  p[3] = static_cast<unsigned char>(((config.samplingFrequencyIndex & 0x01) << 7) |
                                    ((config.channelConfiguration & 0x0F) << 3));
  length = TAG_HEADER_SIZE + dataSize;
  return 0;
}

int FlvMuxer::GenerateAacRaw(unsigned char const* data, uint32_t size, AudioSpecificConfig_t const& /*config*/,
                             uint32_t timestamp, unsigned char* buffer, uint64_t capacity, uint32_t& length) {
  length = 0;
  // Widened to 64 bits so that a size close to UINT32_MAX cannot wrap past the checks.
  uint64_t const dataSize = 2 + static_cast<uint64_t>(size);
  if (buffer == nullptr || data == nullptr || size == 0 || TAG_HEADER_SIZE + dataSize > capacity ||
      dataSize > MAX_DATA_SIZE) {
    return -1;
  }
  PutTagHeader(buffer, TAG_AUDIO, static_cast<uint32_t>(dataSize), timestamp);
  unsigned char* p = buffer + TAG_HEADER_SIZE;
  p[0] = AAC_SOUND_FLAGS;
  p[1] = 1; // raw frame
  std::memcpy(p + 2, data, size);
  length = static_cast<uint32_t>(TAG_HEADER_SIZE + dataSize);
  return 0;
}

} // namespace Oru
