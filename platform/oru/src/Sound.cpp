/*
 * Holds decoded audio as one slice of float samples per channel, together with its format, start
 * time and sample count. The first INLINE_CHANNELS slices sit in a fixed array and further ones in
 * a vector; AddChannel and GetChannel hide that split. Constructors that take slices set the
 * sample count to the shortest channel, so loops up to that count stay inside every channel. Slice
 * cuts out a time range, and LimitSoundValue clamps samples in place.
 */
#include "Oru/Sound.h"

#include <cstring>
#include <utility>

#include "Oru/Math.h"

namespace Oru {

namespace {

Tz::CSlice<float> const g_noChannel;

// True when every sample lies within [-1, 1] (a NaN does not). On the bits
// of a float, |x| > 1 or NaN is (bits & 0x7fffffff) > 0x3f800000, which makes
// the difference below negative: OR-ing the differences over a block is a
// branch-free loop the compiler vectorises.
inline __attribute__((always_inline)) bool ScanWithinRange(float const* samples, uint64_t count) {
  constexpr uint32_t ONE = 0x3f800000u; // the bits of 1.0f
  constexpr uint64_t BLOCK = 128;
  auto outside = [samples](uint64_t i) {
    uint32_t bits = 0;
    std::memcpy(&bits, &samples[i], sizeof(bits));
    // The top bit of the result is the verdict: 1.0f gives 0, which leaves it clear, while 2.0f
    // (0x40000000) gives 0xff800000, which sets it. Masking off the sign first makes -2.0f behave
    // the same.
    return ONE - (bits & 0x7fffffffu);
  };
  uint64_t i = 0;
  for (; i + BLOCK <= count; i += BLOCK) { // a fixed trip count: vectorised
    uint32_t block = 0;
    for (uint64_t k = 0; k < BLOCK; ++k) {
      block |= outside(i + k);
    }
    if ((block & 0x80000000u) != 0) {
      return false;
    }
  }
  uint32_t rest = 0;
  for (; i < count; ++i) {
    rest |= outside(i);
  }
  return (rest & 0x80000000u) == 0;
}

// The scan is the one pass over every decoded sample the plug-in makes: x86
// builds also carry an AVX2 copy, taken when the processor has it.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) bool WithinRangeAvx2(float const* samples, uint64_t count) {
  // The scan must be inlined here to be compiled for AVX2; an ordinary call would run the baseline
  // code.
  return ScanWithinRange(samples, count);
}

bool WithinRange(float const* samples, uint64_t count) {
  static bool const avx2 = __builtin_cpu_supports("avx2");
  return avx2 ? WithinRangeAvx2(samples, count) : ScanWithinRange(samples, count);
}
#else
bool WithinRange(float const* samples, uint64_t count) { return ScanWithinRange(samples, count); }
#endif

bool Limit(float* samples, uint64_t count) {
  bool changed = false;
  for (uint64_t i = 0; i < count; ++i) {
    float const value = samples[i];
    if (value > 1.0f) {
      samples[i] = 1.0f;
      changed = true;
    } else if (value < -1.0f) {
      samples[i] = -1.0f;
      changed = true;
    } else if (value != value) {
      samples[i] = 0.0f;
      changed = true;
    }
  }
  return changed;
}

} // namespace

void Sound::AddChannel(Tz::CSlice<float>&& channel) {
  if (m_channelCount < INLINE_CHANNELS) {
    m_channels[m_channelCount] = std::move(channel);
  } else {
    m_moreChannels.push_back(std::move(channel));
  }
  ++m_channelCount;
}

// The sample count is that of the shortest channel.
void Sound::SetSampleCountToShortest() {
  m_sampleCount = 0;
  for (unsigned i = 0; i < m_channelCount; ++i) {
    uint64_t const size = Channel(i).GetSize();
    if (i == 0 || size < m_sampleCount) {
      m_sampleCount = size;
    }
  }
}

Sound::Sound(SoundInfo_t const& info, Pcr pts, std::vector<Tz::CSlice<float>>& channels)
    : m_info(info), m_pts(pts), m_valid(true) {
  for (auto const& channel : channels) {
    // Builds a new slice from the caller's, which stays in its vector; the overload below moves
    // the slices out instead.
    AddChannel(Tz::CSlice<float>(channel));
  }
  SetSampleCountToShortest();
}

Sound::Sound(SoundInfo_t const& info, Pcr pts, std::vector<Tz::CSlice<float>>&& channels)
    : m_info(info), m_pts(pts), m_valid(true) {
  for (auto& channel : channels) {
    AddChannel(std::move(channel));
  }
  SetSampleCountToShortest();
}

Sound::Sound(SoundInfo_t const& info, Pcr pts, Tz::CSlice<float>* channels, unsigned count)
    : m_info(info), m_pts(pts), m_valid(true) {
  for (unsigned i = 0; i < count; ++i) {
    AddChannel(std::move(channels[i]));
  }
  SetSampleCountToShortest();
}

Sound::Sound(uint64_t sampleCount, SoundInfo_t const& info, Pcr pts)
    : m_info(info), m_pts(pts), m_sampleCount(sampleCount), m_valid(true) {
  // The format decides the number of channels here, and the sample count is the requested one even
  // if that number is 0.
  unsigned const count = info.GetChannelCount();
  for (unsigned i = 0; i < count; ++i) {
    AddChannel(Tz::CSlice<float>::Allocate(sampleCount));
  }
}

// The source is left with no channels and no samples but keeps its format, time and valid flag.
Sound::Sound(Sound&& other) noexcept
    : m_info(other.m_info), m_pts(other.m_pts), m_moreChannels(std::move(other.m_moreChannels)),
      m_channelCount(std::exchange(other.m_channelCount, 0)), m_sampleCount(std::exchange(other.m_sampleCount, 0)),
      m_valid(other.m_valid) {
  for (unsigned i = 0; i < m_channelCount && i < INLINE_CHANNELS; ++i) {
    m_channels[i] = std::move(other.m_channels[i]);
  }
  // Keeps the source's vector in step with its channel count of zero, so that it can be filled
  // again.
  other.m_moreChannels.clear();
}

Sound& Sound::operator=(Sound&& other) noexcept {
  if (this != &other) {
    m_info = other.m_info;
    m_pts = other.m_pts;
    // All inline slots are moved, not just those in use, so that channels this sound held before
    // are replaced too.
    for (unsigned i = 0; i < INLINE_CHANNELS; ++i) {
      m_channels[i] = std::move(other.m_channels[i]);
    }
    m_moreChannels = std::move(other.m_moreChannels);
    other.m_moreChannels.clear();
    m_channelCount = std::exchange(other.m_channelCount, 0);
    m_sampleCount = std::exchange(other.m_sampleCount, 0);
    m_valid = other.m_valid;
  }
  return *this;
}

Tz::CSlice<float> const& Sound::GetChannel(uint64_t channel) const {
  if (channel >= m_channelCount) {
    // A shared empty slice lets the method return a reference even for a channel that does not
    // exist.
    return g_noChannel;
  }
  return channel < INLINE_CHANNELS ? m_channels[channel] : m_moreChannels[channel - INLINE_CHANNELS];
}

// The range is clamped to the sound: with 1000 samples, first 900 and count 300 give 100 samples,
// and first 1200 gives none.
Sound Sound::Slice(uint64_t first, uint64_t count) const {
  Sound part;
  part.m_info = m_info;
  part.m_valid = m_valid;
  part.m_pts = m_pts;
  if (first > m_sampleCount) {
    first = m_sampleCount;
  }
  // Comparing with the remainder avoids first + count, which could wrap for a huge count. The
  // clamp of first above keeps the subtraction from going below zero.
  if (count > m_sampleCount - first) {
    count = m_sampleCount - first;
  }
  if (first > 0 && m_pts.IsValid() && m_info.sampleFrequency > 0) {
    // The part begins later than the whole, so its time moves on by the skipped samples: 480
    // samples at 48000 Hz are 10 ms.
    part.m_pts = m_pts + Pcr(Math::Scale(static_cast<int64_t>(first), Pcr::CLOCK_FREQUENCY, m_info.sampleFrequency));
  }
  for (unsigned i = 0; i < m_channelCount; ++i) {
    part.AddChannel(GetChannel(i).Sub(first, count));
  }
  part.m_sampleCount = count;
  return part;
}

bool Sound::LimitSoundValue() {
  bool changed = false;
  for (unsigned i = 0; i < m_channelCount; ++i) {
    float* samples = Channel(i).GetData();
    // Most sounds are within range: one quick scan, and only a channel that
    // fails it is limited.
    if (samples != nullptr && !WithinRange(samples, m_sampleCount)) {
      // Limit stands on the left of the || so that it still runs once an earlier channel has set
      // changed.
      changed = Limit(samples, m_sampleCount) || changed;
    }
  }
  return changed;
}

} // namespace Oru
