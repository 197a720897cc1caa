#pragma once

// Joins the two encoders' outputs into one timeline for the output. Both
// encoders deliver on threads of their own at once; the interleaver
//  - starts the output at the first video unit (a key frame) together with
//    the audio unit nearest to it in time, the earlier audio units left out,
//    so that an output that anchors each stream at its first unit starts
//    them in step; video without audio starts alone once HOLD_TICKS of it
//    wait (or at once when no audio is to come);
//  - then hands units on in time order (video by decoding time, audio by
//    presentation time), holding a stream's units while the other stream
//    has not caught up: neither runs more than HOLD_TICKS ahead of what was
//    sent of the other (an output may take a wider distance for a changed
//    stream), unless the other stalls for longer than START_HOLD_TICKS;
//  - calls the sink from one thread at a time.

#include <cstdint>
#include <deque>
#include <mutex>

#include "Oru/AudioAccessUnit.h"
#include "Oru/Pcr.h"
#include "Oru/VideoAccessUnit.h"

namespace OruHost {

class AvInterleaver {
public:
  class Sink {
  public:
    virtual ~Sink() = default;
    virtual void SendVideo(Oru::VideoAccessUnit const& unit) = 0;
    virtual void SendAudio(Oru::AudioAccessUnit const& unit) = 0;
  };

  // A stream runs at most this far ahead of the other.
  static constexpr int64_t HOLD_TICKS = 2 * Oru::Pcr::BASE_FREQUENCY;
  // Audio waits at most this much for the first picture (the video path's
  // delay, more when a file is read faster than real time).
  static constexpr int64_t START_HOLD_TICKS = 30 * Oru::Pcr::BASE_FREQUENCY;

  explicit AvInterleaver(Sink& sink) : m_sink(sink) {}
  AvInterleaver(AvInterleaver const&) = delete;
  AvInterleaver& operator=(AvInterleaver const&) = delete;

  // Tells whether audio is to come at all (true until said otherwise).
  void ExpectAudio(bool expected);
  void PutVideo(Oru::VideoAccessUnit const& unit);
  void PutAudio(Oru::AudioAccessUnit const& unit);
  // Sends what is held, in order (at the end of the input).
  void Flush();

  // Audio units left out before the start.
  uint64_t GetTrimmedCount() const;
  bool HasStarted() const;

private:
  static int64_t VideoTime(Oru::VideoAccessUnit const& unit);
  static int64_t AudioTime(Oru::AudioAccessUnit const& unit);
  // With the lock held.
  bool TryStart();
  void SendReady(bool all);

  Sink& m_sink;
  mutable std::mutex m_lock;
  std::deque<Oru::VideoAccessUnit> m_video;
  std::deque<Oru::AudioAccessUnit> m_audio;
  bool m_started = false;
  bool m_audioExpected = true;
  int64_t m_lastVideo = 0; // time of the last unit sent (of the start before any)
  int64_t m_lastAudio = 0;
  uint64_t m_trimmed = 0;
};

} // namespace OruHost
