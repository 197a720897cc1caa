/*
 * Maps a channel configuration to a channel count, taking the larger number where the name leaves
 * a choice: CHANNEL_CONFIG_4_OR_5 gives 5.
 */
#include "Oru/SoundInfo.h"

namespace Oru {

unsigned SoundInfo_t::GetChannelCount(ChannelConfig_e config) {
  switch (config) {
  case CHANNEL_CONFIG_MONO:
    return 1;
  case CHANNEL_CONFIG_STEREO:
    return 2;
  case CHANNEL_CONFIG_3_0:
  case CHANNEL_CONFIG_2_1:
    return 3;
  case CHANNEL_CONFIG_3_1:
  case CHANNEL_CONFIG_QUAD:
    return 4;
  case CHANNEL_CONFIG_5_1:
    return 6;
  case CHANNEL_CONFIG_7_1:
    return 8;
  case CHANNEL_CONFIG_4_OR_5:
    return 5;
  case CHANNEL_CONFIG_6_OR_7:
    return 7;
  case CHANNEL_CONFIG_8_OR_MORE:
    return 8;
  }
  // Reached only by a value that has no case above.
  return 0;
}

} // namespace Oru
