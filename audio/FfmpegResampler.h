#pragma once

#include <cstdint>
#include <memory>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "Oru/Sound.h"
#include "Tz/CFunctor.h"
#include "Tz/CThread.h"
#include "Tz/CUncopyable.h"

// The format and frame-size stage in front of an audio encoder. Sounds are
// queued, then converted on the "ORU-FfResampler" worker by a filter graph
// ("abuffer" -> "aresample" -> "abuffersink") to the encoder's sample
// format, channel layout and sample rate, and cut into frames of exactly the
// encoder's frame size. Each frame goes to the subscriber as a new reference
// that it takes over and frees.
class FfmpegResampler : private Tz::CUncopyable {
public:
  static constexpr uint32_t MAX_QUEUE_SIZE = 15;

  using FrameFunctor_t = Tz::CFunctor<void(AVFrame*)>;

  FfmpegResampler();
  ~FfmpegResampler();

  // Output sample format, samples per frame, channel layout (a native mask)
  // and sample rate; a layout or rate of 0 keeps the sound's own. New values
  // rebuild the graph at the next sound; samples still in the old graph are
  // dropped with it.
  void ConfigureOutput(AVSampleFormat format, int frameSize, uint64_t layout = 0, int rate = 0);
  // Waits for a free slot, then queues the sound (its samples are shared).
  // An invalid sound is ignored: only Drain() queues the end marker.
  void PutSound(Oru::Sound const& sound);
  // Flushes the graph: returns once its last (possibly short) frame has been
  // delivered. Must not be called from a subscriber. Callers on several
  // threads each wait for their own marker.
  void Drain();

  // The frame subscriber; the frames it receives are its own.
  uint64_t Subscribe(FrameFunctor_t const& functor);
  uint64_t Unsubscribe(FrameFunctor_t const& functor);

  // Stops the worker: no subscriber is called once this returns (on the
  // worker itself it returns at once, and the worker delivers nothing more).
  void Stop();

private:
  class Core;

  std::shared_ptr<Core> m_core;
  Tz::CThread m_thread;
};
