#include "Oru/Sound.h"

#include <cstring>

#include "Oru/Math.h"

namespace Oru {

namespace {

Tz::CSlice<float> const g_noChannel;

uint64_t ShortestChannel(std::vector<Tz::CSlice<float>> const& channels) {
  if (channels.empty()) {
    return 0;
  }
  uint64_t shortest = channels.front().GetSize();
  for (auto const& channel : channels) {
    if (channel.GetSize() < shortest) {
      shortest = channel.GetSize();
    }
  }
  return shortest;
}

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

Sound::Sound(SoundInfo_t const& info, Pcr pts, std::vector<Tz::CSlice<float>>& channels)
    : m_info(info), m_pts(pts), m_channels(channels), m_sampleCount(ShortestChannel(m_channels)), m_valid(true) {}

Sound::Sound(SoundInfo_t const& info, Pcr pts, std::vector<Tz::CSlice<float>>&& channels)
    : m_info(info), m_pts(pts), m_channels(std::move(channels)), m_sampleCount(ShortestChannel(m_channels)),
      m_valid(true) {}

Sound::Sound(uint64_t sampleCount, SoundInfo_t const& info, Pcr pts)
    : m_info(info), m_pts(pts), m_sampleCount(sampleCount), m_valid(true) {
  unsigned const count = info.GetChannelCount();
  m_channels.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    m_channels.push_back(Tz::CSlice<float>::Allocate(sampleCount));
  }
}

Tz::CSlice<float> const& Sound::GetChannel(uint64_t channel) const {
  return channel < m_channels.size() ? m_channels[channel] : g_noChannel;
}

Sound Sound::Slice(uint64_t first, uint64_t count) const {
  Sound part;
  part.m_info = m_info;
  part.m_valid = m_valid;
  part.m_pts = m_pts;
  if (first > m_sampleCount) {
    first = m_sampleCount;
  }
  if (count > m_sampleCount - first) {
    count = m_sampleCount - first;
  }
  if (first > 0 && m_pts.IsValid() && m_info.sampleFrequency > 0) {
    part.m_pts = m_pts + Pcr(Math::Scale(static_cast<int64_t>(first), Pcr::CLOCK_FREQUENCY, m_info.sampleFrequency));
  }
  part.m_channels.reserve(m_channels.size());
  for (auto const& channel : m_channels) {
    part.m_channels.push_back(channel.Sub(first, count));
  }
  part.m_sampleCount = count;
  return part;
}

bool Sound::LimitSoundValue() {
  bool changed = false;
  for (auto& channel : m_channels) {
    float* samples = channel.GetData();
    // Most sounds are within range: one quick scan, and only a channel that
    // fails it is limited.
    if (samples != nullptr && !WithinRange(samples, m_sampleCount)) {
      changed = Limit(samples, m_sampleCount) || changed;
    }
  }
  return changed;
}

} // namespace Oru
