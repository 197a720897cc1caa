#include "Oru/Sound.h"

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
    if (samples == nullptr) {
      continue;
    }
    for (uint64_t i = 0; i < m_sampleCount; ++i) {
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
  }
  return changed;
}

} // namespace Oru
