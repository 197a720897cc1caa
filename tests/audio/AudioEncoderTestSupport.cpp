/*
 * Builds synthetic audio for the encoder and resampler tests, gathers what comes out, and measures
 * how close it is to what went in. Signals start as per-sample functions that fill a sound. Two
 * collectors receive frames or units through functors and keep them under a mutex, so a test can
 * read them while a worker thread still delivers. Encoded bytes can then be written to a file,
 * decoded by the ffmpeg program into interleaved floats, split by channel, and compared with the
 * reference by signal-to-noise ratio, frequency or level.
 */
#include "AudioEncoderTestSupport.h"

#include <cmath>
#include <fstream>
#include <thread>
#include <unistd.h>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include "support/Fixture.h"

namespace AudioEncoderTest {

Oru::Sound MakeSound(uint64_t count, Oru::SoundInfo_t const& info, Oru::Pcr const& pts,
                     SampleFunction_t const& sample) {
  Oru::Sound sound(count, info, pts);
  for (unsigned channel = 0; channel < sound.GetChannelCount(); ++channel) {
    float* data = sound.GetChannel(channel).GetData();
    for (uint64_t i = 0; i < count; ++i) {
      data[i] = sample(channel, i);
    }
  }
  return sound;
}

// The phase comes from the absolute index, so blocks made one after another join without a jump if
// the caller keeps counting across them.
float Sine(double frequency, double amplitude, uint32_t rate, uint64_t index) {
  return static_cast<float>(amplitude * std::sin(2.0 * M_PI * frequency * static_cast<double>(index) / rate));
}

bool WaitFor(std::function<bool()> const& done, std::chrono::milliseconds timeout) {
  auto const end = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so it runs at least once even with a zero timeout.
  // It runs on the calling thread, so state it shares with workers needs its own synchronization.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

double ReadSample(AVFrame const* frame, unsigned channel, int index) {
  auto const format = static_cast<AVSampleFormat>(frame->format);
  int const channels = frame->ch_layout.nb_channels;
  bool const planar = av_sample_fmt_is_planar(format) != 0;
  uint8_t const* base = planar ? frame->extended_data[channel] : frame->extended_data[0];
  // Planar formats have one buffer per channel; packed ones interleave in the first buffer. In
  // packed stereo, channel 1 of index 3 is at 3 * 2 + 1 = 7.
  size_t const position = planar ? static_cast<size_t>(index) : static_cast<size_t>(index) * channels + channel;
  // Integer samples are scaled by their negative full scale, so S16 -32768 gives -1.0 and 32767
  // falls just short of 1.0.
  switch (av_get_packed_sample_fmt(format)) {
  case AV_SAMPLE_FMT_U8:
    return (base[position] - 128) / 128.0;
  case AV_SAMPLE_FMT_S16:
    return reinterpret_cast<int16_t const*>(base)[position] / 32768.0;
  case AV_SAMPLE_FMT_S32:
    return reinterpret_cast<int32_t const*>(base)[position] / 2147483648.0;
  case AV_SAMPLE_FMT_FLT:
    return reinterpret_cast<float const*>(base)[position];
  case AV_SAMPLE_FMT_DBL:
    return reinterpret_cast<double const*>(base)[position];
  default:
    // NaN compares false with everything, so an unhandled format cannot pass for a real sample
    // value.
    return NAN;
  }
}

Tz::CFunctor<void(AVFrame*)> FrameCollector::Functor() {
  // The functor holds a plain pointer to the collector, which must therefore outlive any delivery.
  return Tz::CFunctor<void(AVFrame*)>::FromCallable([this](AVFrame* frame) { Add(frame); });
}

void FrameCollector::Add(AVFrame* frame) {
  std::lock_guard<std::mutex> lock(m_lock);
  // Ownership of the raw frame passes to the collector here; the producer must not free it
  // afterwards.
  m_frames.emplace_back(frame);
}

size_t FrameCollector::Count() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_frames.size();
}

std::vector<int> FrameCollector::Sizes() const {
  std::lock_guard<std::mutex> lock(m_lock);
  std::vector<int> sizes;
  for (auto const& frame : m_frames) {
    sizes.push_back(frame->nb_samples);
  }
  return sizes;
}

std::vector<Ffmpeg::FramePtr> FrameCollector::Take() {
  std::lock_guard<std::mutex> lock(m_lock);
  // Moving out leaves the collector empty, so a later Take() returns just the frames that arrived
  // in between.
  return std::move(m_frames);
}

Tz::CFunctor<void(Oru::AudioAccessUnit const&)> UnitCollector::Functor() {
  return Tz::CFunctor<void(Oru::AudioAccessUnit const&)>::FromCallable(
      [this](Oru::AudioAccessUnit const& unit) { Add(unit); });
}

void UnitCollector::Add(Oru::AudioAccessUnit const& unit) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_units.push_back(unit.Copy());
}

size_t UnitCollector::Count() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_units.size();
}

std::vector<Oru::AudioAccessUnit> UnitCollector::Units() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_units;
}

std::vector<uint8_t> UnitCollector::Bytes() const {
  std::lock_guard<std::mutex> lock(m_lock);
  std::vector<uint8_t> bytes;
  for (auto const& unit : m_units) {
    bytes.insert(bytes.end(), unit.GetData().begin(), unit.GetData().end());
  }
  return bytes;
}

// Builds the 7-byte header without CRC; the length field counts the header too. Object type 2,
// 48000 Hz, stereo and 100 payload bytes give profile 1, index 3 and length 107, hence FF F1 4C 80
// 0D 7F FC.
std::vector<uint8_t> AdtsHeader(int objectType, uint32_t rate, unsigned channels, size_t payloadSize) {
  static uint32_t const RATES[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
  unsigned index = 0;
  while (index < 12 && RATES[index] != rate) {
    ++index;
  }
  size_t const length = payloadSize + 7;
  unsigned const profile = static_cast<unsigned>(objectType - 1);
  return {0xFF,
          0xF1,
          static_cast<uint8_t>((profile << 6) | (index << 2) | (channels >> 2)),
          static_cast<uint8_t>(((channels & 3) << 6) | (length >> 11)),
          static_cast<uint8_t>((length >> 3) & 0xFF),
          static_cast<uint8_t>(((length & 7) << 5) | 0x1F),
          0xFC};
}

std::string WriteTemporary(std::string const& name, std::vector<uint8_t> const& bytes) {
  // The process id keeps test processes running in parallel from overwriting each other's files;
  // the same name within one process replaces the earlier file.
  std::string const path = OruTest::FixtureDirectory() + "/" + std::to_string(getpid()) + "-" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::vector<float> DecodeWithFfmpeg(std::string const& path, std::string const& inputFormat, unsigned channels) {
  // The demuxer is named rather than probed, and the forced channel count fixes the interleaving
  // that Channel() relies on.
  return OruTest::AsFloats(
      OruTest::FfmpegOutput({"-f", inputFormat, "-i", path, "-f", "f32le", "-ac", std::to_string(channels), "pipe:1"}));
}

std::vector<float> Channel(std::vector<float> const& interleaved, unsigned channels, unsigned channel) {
  std::vector<float> samples;
  samples.reserve(interleaved.size() / channels);
  for (size_t i = channel; i < interleaved.size(); i += channels) {
    samples.push_back(interleaved[i]);
  }
  return samples;
}

double SnrDb(std::vector<float> const& reference, std::vector<float> const& decoded, int lag, size_t from,
             size_t length) {
  double signal = 0.0;
  double noise = 0.0;
  for (size_t i = from; i < from + length && i < reference.size(); ++i) {
    // A positive lag means the decoded signal is late: reference sample i is compared with decoded
    // sample i + lag.
    size_t const j = i + static_cast<size_t>(lag);
    // Samples past the decoded end count as silence, so truncated output lowers the ratio instead
    // of shortening the comparison.
    double const got = j < decoded.size() ? decoded[j] : 0.0;
    signal += static_cast<double>(reference[i]) * reference[i];
    noise += (reference[i] - got) * (reference[i] - got);
  }
  // A perfect match would divide by zero, so it gets a finite value that still ranks above
  // realistic ratios.
  if (noise == 0.0) {
    return 1000.0;
  }
  return 10.0 * std::log10(signal / noise);
}

Match_t BestMatch(std::vector<float> const& reference, std::vector<float> const& decoded, int maxLag, size_t from,
                  size_t length) {
  Match_t best;
  for (int lag = 0; lag <= maxLag; ++lag) {
    double const snr = SnrDb(reference, decoded, lag, from, length);
    // The strict comparison keeps the smallest lag when several score the same.
    if (snr > best.snrDb) {
      best = Match_t{lag, snr};
    }
  }
  return best;
}

double EstimateFrequency(std::vector<float> const& samples, uint32_t rate, size_t from, size_t length) {
  double first = -1.0;
  double last = -1.0;
  int crossings = 0;
  for (size_t i = from + 1; i < from + length && i < samples.size(); ++i) {
    if (samples[i - 1] < 0.0f && samples[i] >= 0.0f) {
      // Interpolates the upward zero crossing between two samples: -0.25 at index 10 and 0.75 at
      // 11 give 10.25. The divisor cannot be zero, since the earlier sample is strictly negative
      // and the later one is not.
      double const position = static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
      if (first < 0.0) {
        first = position;
      }
      last = position;
      ++crossings;
    }
  }
  if (crossings < 2) {
    return 0.0;
  }
  // N crossings enclose N - 1 periods. At 48000 Hz, 11 crossings spanning 480 samples give 10 *
  // 48000 / 480 = 1000 Hz.
  return (crossings - 1) * static_cast<double>(rate) / (last - first);
}

double Rms(std::vector<float> const& samples, size_t from, size_t length) {
  double sum = 0.0;
  size_t count = 0;
  for (size_t i = from; i < from + length && i < samples.size(); ++i, ++count) {
    sum += static_cast<double>(samples[i]) * samples[i];
  }
  // Divides by the samples actually read, so a range running past the end is not diluted; an empty
  // one yields 0.
  return count == 0 ? 0.0 : std::sqrt(sum / count);
}

} // namespace AudioEncoderTest
