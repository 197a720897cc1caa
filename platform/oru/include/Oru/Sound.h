#pragma once

#include <cstdint>
#include <vector>

#include "Oru/Pcr.h"
#include "Oru/SoundInfo.h"
#include "Tz/CSlice.h"

namespace Oru {

// PCM sound: planar 32-bit float channels, a description and the time of its
// first sample. Copies share the channel memory.
class Sound {
public:
  // An invalid sound without channels.
  Sound() = default;

  // Shares the given channel slices (no sample is copied). The sample count
  // is that of the shortest channel.
  Sound(SoundInfo_t const& info, Pcr pts, std::vector<Tz::CSlice<float>>& channels);
  Sound(SoundInfo_t const& info, Pcr pts, std::vector<Tz::CSlice<float>>&& channels);
  // Takes over `count` slices from `channels`.
  Sound(SoundInfo_t const& info, Pcr pts, Tz::CSlice<float>* channels, unsigned count);

  // Allocates `info.GetChannelCount()` channels of `sampleCount` samples, set to 0.
  Sound(uint64_t sampleCount, SoundInfo_t const& info, Pcr pts);

  Sound(Sound const&) = default;
  Sound& operator=(Sound const&) = default;
  // A sound moved from keeps its description but has no channels left.
  Sound(Sound&& other) noexcept;
  Sound& operator=(Sound&& other) noexcept;
  ~Sound() = default;

  bool IsValid() const { return m_valid; }
  SoundInfo_t const& GetInfo() const { return m_info; }
  uint32_t GetSampleFrequency() const { return m_info.sampleFrequency; }
  // Channels the sound holds.
  unsigned GetChannelCount() const { return m_channelCount; }
  uint64_t GetSampleCount() const { return m_sampleCount; }
  Pcr const& GetPts() const { return m_pts; }
  void SetPts(Pcr const& pts) { m_pts = pts; }

  // The samples of a channel; an empty slice past the last channel. The
  // samples may be written through the slice's data pointer.
  Tz::CSlice<float> const& GetChannel(uint64_t channel) const;

  // `count` samples from `first` (cut to the samples there are), sharing this
  // sound's memory; the time moves on by `first` samples.
  Sound Slice(uint64_t first, uint64_t count) const;

  // Clamps every sample to [-1, 1] (a NaN becomes 0); true if any changed.
  bool LimitSoundValue();

  // Channels a sound holds without an allocation of its own (the most a
  // channel configuration has); more go to the heap.
  static constexpr unsigned INLINE_CHANNELS = 8;

private:
  Tz::CSlice<float>& Channel(unsigned channel) {
    return channel < INLINE_CHANNELS ? m_channels[channel] : m_moreChannels[channel - INLINE_CHANNELS];
  }
  void AddChannel(Tz::CSlice<float>&& channel);
  void SetSampleCountToShortest();

  SoundInfo_t m_info;
  Pcr m_pts;
  Tz::CSlice<float> m_channels[INLINE_CHANNELS];
  std::vector<Tz::CSlice<float>> m_moreChannels; // past INLINE_CHANNELS
  unsigned m_channelCount = 0;
  uint64_t m_sampleCount = 0;
  bool m_valid = false;
};

} // namespace Oru
