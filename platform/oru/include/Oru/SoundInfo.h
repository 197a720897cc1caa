#pragma once

#include <cstdint>

namespace Oru {

// Description of a sound: its channel configuration and sample frequency.
struct SoundInfo_t {
  enum ChannelConfig_e : int32_t {
    CHANNEL_CONFIG_MONO = 0,       // front centre
    CHANNEL_CONFIG_STEREO = 1,     // front left, front right
    CHANNEL_CONFIG_3_0 = 2,        // front left, right, centre
    CHANNEL_CONFIG_2_1 = 3,        // front left, right, back centre
    CHANNEL_CONFIG_3_1 = 4,        // front left, right, centre, back centre
    CHANNEL_CONFIG_QUAD = 5,       // front left, right, back left, back right
    CHANNEL_CONFIG_5_1 = 6,        // front left, right, centre, low frequency, side left, right
    CHANNEL_CONFIG_7_1 = 7,        // 5.1 plus back left and back right
    CHANNEL_CONFIG_4_OR_5 = 8,     // four or five channels of unspecified layout
    CHANNEL_CONFIG_6_OR_7 = 9,     // six or seven channels of unspecified layout
    CHANNEL_CONFIG_8_OR_MORE = 10, // eight channels or more of unspecified layout
  };

  ChannelConfig_e channelConfig = CHANNEL_CONFIG_MONO;
  uint32_t sampleFrequency = 0; // Hz

  // Channels of the configuration. The configurations of unspecified layout
  // give the largest count they stand for (5, 7 and 8); 0 for an unknown value.
  static unsigned GetChannelCount(ChannelConfig_e config);
  unsigned GetChannelCount() const { return GetChannelCount(channelConfig); }

  bool operator==(SoundInfo_t const& other) const {
    return channelConfig == other.channelConfig && sampleFrequency == other.sampleFrequency;
  }
  bool operator!=(SoundInfo_t const& other) const { return !(*this == other); }
};

} // namespace Oru
