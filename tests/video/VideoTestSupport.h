#pragma once

// Helpers of the video tests: collecting pictures, hashing their visible
// pixels the way "ffmpeg -f framemd5" hashes frames, making access units,
// and a gate that parks a worker inside a callback.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Oru/Pcr.h"
#include "Oru/Picture.h"
#include "Oru/VideoAccessUnit.h"
#include "Tz/CFunctor.h"

namespace VideoTest {

using Bytes = std::vector<uint8_t>;

// Keeps every picture delivered to its functor (copies share the pixels).
class PictureCollector {
public:
  Tz::CFunctor<void(Oru::Picture const&)> Functor();
  std::vector<Oru::Picture> Pictures() const;
  size_t Count() const;

private:
  mutable std::mutex m_lock;
  std::vector<Oru::Picture> m_pictures;
};

// Parks the thread that calls it at its first call until Open() (or until
// that thread is cancelled); later calls pass at once.
class Gate {
public:
  template <typename... Args> Tz::CFunctor<void(Args...)> Functor() {
    return Tz::CFunctor<void(Args...)>::FromCallable([this](Args...) { Pass(); });
  }
  void Pass();
  // Waits until a thread is parked (false after `timeoutMs`).
  bool WaitEntered(int timeoutMs = 10000) const;
  void Open() { m_open = true; }
  int Calls() const { return m_calls; }

private:
  std::atomic<bool> m_entered{false};
  std::atomic<bool> m_open{false};
  std::atomic<int> m_calls{0};
};

// Records the 90 kHz base of every delay published.
class DelayRecorder {
public:
  Tz::CFunctor<void(Oru::Pcr const&)> Functor();
  std::vector<int64_t> Bases() const;

private:
  mutable std::mutex m_lock;
  std::vector<int64_t> m_bases;
};

// Counts the calls of a functor without arguments (dropped-frame reports).
class CallCounter {
public:
  Tz::CFunctor<void()> Functor() {
    return Tz::CFunctor<void()>::FromCallable([this]() { ++m_calls; });
  }
  int Calls() const { return m_calls; }

private:
  std::atomic<int> m_calls{0};
};

// MD5 (lower-case hex) of the picture's visible pixels, plane after plane,
// each line cut to its visible bytes: the hash framemd5 gives the same frame.
std::string VisibleMd5(Oru::Picture const& picture);
// The hashes of a framemd5 text, in order.
std::vector<std::string> ParseFramemd5(std::string const& text);
// framemd5 of the video of `path` as decoded by the project's ffmpeg.
std::vector<std::string> FfmpegFrameHashes(std::string const& path, std::vector<std::string> const& inputOptions = {},
                                           std::vector<std::string> const& filters = {});

// The visible bytes of one plane of a picture, line by line.
Bytes PlaneBytes(Oru::Picture const& picture, int plane);

// An access unit owning a copy of `bytes`.
Oru::VideoAccessUnit MakeUnit(Bytes const& bytes, Oru::Pcr const& pts, Oru::VideoCodecInfo_t const& info,
                              Oru::VideoAccessUnit::FrameType_e frameType = Oru::VideoAccessUnit::FRAME_TYPE_UNKNOWN);

// One PES packet of a transport stream: its payload and its 90 kHz time.
struct PesPacket_t {
  Bytes payload;
  int64_t pts = -1;
};
// The PES packets of the video stream of a transport stream file (the
// packet identifier carrying video stream ids, or private stream 1), read
// without FFmpeg: every PES payload is one access unit, as a host's own
// demultiplexer hands it out.
std::vector<PesPacket_t> ReadVideoPes(std::string const& path);

// Waits until `condition` holds, at most `timeoutMs`.
template <typename F> bool WaitFor(F&& condition, int timeoutMs = 10000);

} // namespace VideoTest

#include <chrono>
#include <thread>

template <typename F> bool VideoTest::WaitFor(F&& condition, int timeoutMs) {
  auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
