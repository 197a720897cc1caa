/*
 * Turns the channel layout and sample size enumerators into plain numbers; a value without a case
 * gives 0, which callers must check before dividing by it.
 */
#include "Oru/AudioCodecInfo.h"

namespace Oru {

unsigned AudioCodecInfo_t::GetChannelCount() const {
  switch (channelConfig) {
  case CHANNEL_CONFIG_MONO:
    return 1;
  case CHANNEL_CONFIG_STEREO:
  case CHANNEL_CONFIG_9:
    return 2;
  case CHANNEL_CONFIG_3_0:
  case CHANNEL_CONFIG_2_1:
    return 3;
  case CHANNEL_CONFIG_3_1:
  case CHANNEL_CONFIG_2_2:
    return 4;
  // The low-frequency channel counts as well: 5 + 1 = 6.
  case CHANNEL_CONFIG_5_1:
    return 6;
  case CHANNEL_CONFIG_6_OR_7:
    return 7;
  case CHANNEL_CONFIG_7_1:
  // An open-ended layout is reported as its minimum.
  case CHANNEL_CONFIG_8_OR_MORE:
    return 8;
  default:
    return 0;
  }
}

unsigned AudioCodecInfo_t::GetBitsPerSample() const {
  switch (bitsPerSample) {
  case BITS_PER_SAMPLE_16:
    return 16;
  case BITS_PER_SAMPLE_20:
    return 20;
  case BITS_PER_SAMPLE_24:
    return 24;
  case BITS_PER_SAMPLE_32:
    return 32;
  default:
    return 0;
  }
}

} // namespace Oru
