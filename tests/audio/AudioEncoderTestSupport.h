#pragma once

// Sounds, collectors and signal measures shared by the encoder tests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "Oru/AudioAccessUnit.h"
#include "Oru/Pcr.h"
#include "Oru/Sound.h"
#include "Oru/SoundInfo.h"
#include "Tz/CFunctor.h"
#include "common/FfmpegPtr.h"

namespace AudioEncoderTest {

using SampleFunction_t = std::function<float(unsigned channel, uint64_t index)>;

// A sound of `count` samples per channel whose samples are sample(channel, index).
Oru::Sound MakeSound(uint64_t count, Oru::SoundInfo_t const& info, Oru::Pcr const& pts, SampleFunction_t const& sample);

// Sine of `frequency` Hz and `amplitude` per channel, continuing from sample `first`.
float Sine(double frequency, double amplitude, uint32_t rate, uint64_t index);

// Polls `done` until it holds or `timeout` passes.
bool WaitFor(std::function<bool()> const& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// One sample of a frame of any packed or planar format, scaled to [-1, 1].
double ReadSample(AVFrame const* frame, unsigned channel, int index);

// Frames received from a resampler, kept in order; safe across threads.
class FrameCollector {
public:
  Tz::CFunctor<void(AVFrame*)> Functor();
  size_t Count() const;
  std::vector<int> Sizes() const;
  // The frames, taken over by the caller.
  std::vector<Ffmpeg::FramePtr> Take();

private:
  void Add(AVFrame* frame);

  mutable std::mutex m_lock;
  std::vector<Ffmpeg::FramePtr> m_frames;
};

// Units received from an encoder, copied (they borrow the packet's bytes only
// during the call); safe across threads.
class UnitCollector {
public:
  Tz::CFunctor<void(Oru::AudioAccessUnit const&)> Functor();
  size_t Count() const;
  std::vector<Oru::AudioAccessUnit> Units() const;
  // Every unit's bytes, one after the other.
  std::vector<uint8_t> Bytes() const;

private:
  void Add(Oru::AudioAccessUnit const& unit);

  mutable std::mutex m_lock;
  std::vector<Oru::AudioAccessUnit> m_units;
};

// The 7-byte ADTS header of one raw AAC frame (audio object type 1 Main, 2 LC).
std::vector<uint8_t> AdtsHeader(int objectType, uint32_t rate, unsigned channels, size_t payloadSize);

// Writes bytes to a new file under the fixture directory and returns its path.
std::string WriteTemporary(std::string const& name, std::vector<uint8_t> const& bytes);

// Decodes a file with the ffmpeg program to interleaved float samples of
// `channels` channels (`inputFormat` names the demuxer, e.g. "aac" or "loas").
std::vector<float> DecodeWithFfmpeg(std::string const& path, std::string const& inputFormat, unsigned channels);

// One channel of interleaved samples.
std::vector<float> Channel(std::vector<float> const& interleaved, unsigned channels, unsigned channel);

// How well `decoded` reproduces `reference`: the lag (in samples, 0 to
// `maxLag`) at which `decoded` matches best, and the signal-to-noise ratio in
// dB over `length` samples from `from` at that lag.
struct Match_t {
  int lag = -1;
  double snrDb = -1000.0;
};
Match_t BestMatch(std::vector<float> const& reference, std::vector<float> const& decoded, int maxLag, size_t from,
                  size_t length);
double SnrDb(std::vector<float> const& reference, std::vector<float> const& decoded, int lag, size_t from,
             size_t length);

// Frequency of a tone from its rising zero crossings, in Hz.
double EstimateFrequency(std::vector<float> const& samples, uint32_t rate, size_t from, size_t length);
double Rms(std::vector<float> const& samples, size_t from, size_t length);

} // namespace AudioEncoderTest
