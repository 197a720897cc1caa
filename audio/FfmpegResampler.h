#pragma once

#include <atomic>
#include <cstdint>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "Oru/Sound.h"
#include "Oru/SoundInfo.h"
#include "Tz/CDelegate.h"
#include "Tz/CFunctor.h"
#include "Tz/CMessageQueue.h"
#include "Tz/CMutex.h"
#include "Tz/CSemaphore.h"
#include "Tz/CThread.h"
#include "Tz/CUncopyable.h"
#include "common/FfmpegPtr.h"

// The format and frame-size stage in front of an audio encoder. Sounds are
// queued, then converted on the "ORU-FfResampler" worker by a filter graph
// ("abuffer" -> "aresample" -> "abuffersink") to the encoder's sample format
// and cut into frames of exactly the encoder's frame size. The sample rate is
// kept. Each frame goes to the subscriber as a new reference that it takes
// over and frees.
class FfmpegResampler : private Tz::CUncopyable {
public:
  static constexpr uint32_t MAX_QUEUE_SIZE = 15;

  using FrameFunctor_t = Tz::CFunctor<void(AVFrame*)>;

  FfmpegResampler();
  ~FfmpegResampler();

  // Output sample format and samples per frame. New values rebuild the graph
  // at the next sound; samples still in the old graph are dropped with it.
  void ConfigureOutput(AVSampleFormat format, int frameSize);
  // Waits for a free slot, then queues the sound (its samples are shared).
  void PutSound(Oru::Sound const& sound);
  // Flushes the graph: returns once its last (possibly short) frame has been
  // delivered. Must not be called from a subscriber.
  void Drain();

  // The frame subscriber; the frames it receives are its own.
  uint64_t Subscribe(FrameFunctor_t const& functor);
  uint64_t Unsubscribe(FrameFunctor_t const& functor);

  void ConfigureFilterGraph();
  // Delivers every frame the sink holds; true when the sink reported the end
  // of a flushed graph.
  bool ReceiveFrames();
  // The worker's body.
  bool ProcessSound();

private:
  void FreeFilterGraph();
  void Deliver(AVFrame* frame);

  Ffmpeg::FramePtr m_workFrame;
  AVFilterContext* m_sink = nullptr;
  AVFilterContext* m_source = nullptr;
  Ffmpeg::FilterGraphPtr m_graph;
  Oru::SoundInfo_t m_inputInfo{Oru::SoundInfo_t::CHANNEL_CONFIG_MONO, 0};
  // Output settings: written by the owner, read by the worker when it builds.
  Tz::CMutex m_outputLock;
  AVSampleFormat m_outputFormat = AV_SAMPLE_FMT_NONE;
  int m_frameSize = 0;
  std::atomic<bool> m_graphReady{false};
  Tz::CMessageQueue<Oru::Sound> m_queue;
  Tz::CThread m_thread;
  Tz::CSemaphore m_drained;
  Tz::CDelegate<void(AVFrame*)> m_subscribers;
};
