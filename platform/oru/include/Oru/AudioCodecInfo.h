#pragma once

#include <cstdint>

namespace Oru {

// Description of an audio stream as the framework carries it with its units.
struct AudioCodecInfo_t {
  enum Codec_e : int32_t {
    CODEC_EAC3 = 0,
    CODEC_AAC = 1,        // AAC with out-of-band configuration (raw AAC)
    CODEC_AAC_ADTS = 2,   // AAC in ADTS
    CODEC_AAC_LATM = 3,   // AAC in LATM/LOAS
    CODEC_AAC_MAIN = 4,   // raw AAC Main
    CODEC_MPEG_AUDIO = 5, // MPEG-1/2 audio
    CODEC_AC3 = 10,
    CODEC_NONE = 12, // none or other
  };

  enum ChannelConfig_e : int32_t {
    CHANNEL_CONFIG_NONE = 0,
    CHANNEL_CONFIG_MONO = 2,       // one channel
    CHANNEL_CONFIG_STEREO = 3,     // two channels
    CHANNEL_CONFIG_3_0 = 4,        // three front channels
    CHANNEL_CONFIG_2_1 = 5,        // two front, one back
    CHANNEL_CONFIG_3_1 = 6,        // three front, one back
    CHANNEL_CONFIG_2_2 = 7,        // two front, two back (or side)
    CHANNEL_CONFIG_5_1 = 8,        // five channels with low frequency
    CHANNEL_CONFIG_9 = 9,          // carried as stereo
    CHANNEL_CONFIG_7_1 = 10,       // seven channels with low frequency
    CHANNEL_CONFIG_6_OR_7 = 12,    // six or seven channels of unspecified layout
    CHANNEL_CONFIG_8_OR_MORE = 13, // eight or more channels of unspecified layout
  };

  // Sample depth codes of `bitsPerSample`.
  enum BitsPerSample_e : int32_t {
    BITS_PER_SAMPLE_UNKNOWN = 0,
    BITS_PER_SAMPLE_16 = 1,
    BITS_PER_SAMPLE_20 = 2,
    BITS_PER_SAMPLE_24 = 3,
    BITS_PER_SAMPLE_32 = 4,
  };

  Codec_e codec = CODEC_NONE;
  uint32_t sampleRate = 0; // Hz
  ChannelConfig_e channelConfig = CHANNEL_CONFIG_NONE;
  BitsPerSample_e bitsPerSample = BITS_PER_SAMPLE_UNKNOWN;

  // Channels of the configuration (the largest count of a range; 2 for
  // configuration 9; 0 for none or an unknown value).
  unsigned GetChannelCount() const;
  // Bits per sample of the depth code: 16, 20, 24, 32, or 0.
  unsigned GetBitsPerSample() const;

  bool operator==(AudioCodecInfo_t const& other) const {
    return codec == other.codec && sampleRate == other.sampleRate && channelConfig == other.channelConfig &&
           bitsPerSample == other.bitsPerSample;
  }
  bool operator!=(AudioCodecInfo_t const& other) const { return !(*this == other); }
};

} // namespace Oru
