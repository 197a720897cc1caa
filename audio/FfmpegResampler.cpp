#include "audio/FfmpegResampler.h"

#include <algorithm>
#include <atomic>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "Oru/SoundInfo.h"
#include "Tz/CDelegate.h"
#include "Tz/CMessageQueue.h"
#include "Tz/CMutex.h"
#include "Tz/MyPrintf.h"
#include "audio/FfmpegDrainTracker.h"
#include "common/FfmpegConvert.h"
#include "common/FfmpegPtr.h"

// Everything the worker touches. The worker's body holds a reference, so
// the state outlives the owner when the owner is destroyed on the worker.
class FfmpegResampler::Core {
public:
  Core() : m_queue(MAX_QUEUE_SIZE), m_workFrame(Ffmpeg::MakeFrame()), m_outputLock("FfmpegResampler") {}
  ~Core() {
    FreeFilterGraph();
    av_channel_layout_uninit(&m_fifoLayout);
  }

  void ConfigureOutput(AVSampleFormat format, int frameSize, uint64_t layout, int rate);
  // The worker's body.
  bool ProcessSound();

  Tz::CMessageQueue<Oru::Sound> m_queue;
  FfmpegDrainTracker m_drains;
  Tz::CDelegate<void(AVFrame*)> m_subscribers;

private:
  void ConfigureFilterGraph();
  // Closes the graph's source, takes every frame it still gives and frees it.
  void FlushFilterGraph();
  // Takes every frame the sink holds into the FIFO and delivers each full frame.
  void ReceiveFrames();
  // Delivers `count` samples from the front of the FIFO as one frame.
  void DeliverFromFifo(int count);
  // Delivers whatever the FIFO holds, the last frame possibly short.
  void EmptyFifo();
  void FreeFilterGraph();
  void Deliver(AVFrame* frame);

  Ffmpeg::FramePtr m_workFrame;
  // Samples out of the graphs, cut here into frames of the frame size, so
  // that a graph replaced mid-stream (a new input rate or layout) hands its
  // remainder to the next frame instead of ending the stream with a short one.
  Ffmpeg::AudioFifoPtr m_fifo;
  int m_fifoRate = 0;
  int m_fifoFormat = AV_SAMPLE_FMT_NONE;
  AVChannelLayout m_fifoLayout{};
  int m_fifoFrameSize = 0;
  int m_graphFrameSize = 0; // the frame size the graph was built for
  // Time of the FIFO's first sample, in 1/rate: taken from the first frame
  // after a drain, then counted, so that times follow the samples.
  int64_t m_nextPts = AV_NOPTS_VALUE;
  bool m_anchored = false;
  AVFilterContext* m_sink = nullptr;
  AVFilterContext* m_source = nullptr;
  Ffmpeg::FilterGraphPtr m_graph;
  Oru::SoundInfo_t m_inputInfo{Oru::SoundInfo_t::CHANNEL_CONFIG_MONO, 0};
  // Output settings: written by the owner, read by the worker when it builds.
  Tz::CMutex m_outputLock;
  AVSampleFormat m_outputFormat = AV_SAMPLE_FMT_NONE;
  int m_frameSize = 0;
  uint64_t m_outputLayout = 0;
  int m_outputRate = 0;
  std::atomic<bool> m_graphReady{false};
};

FfmpegResampler::FfmpegResampler()
    : m_core(std::make_shared<Core>()),
      m_thread(Tz::CFunctor<bool()>::FromCallable([core = m_core] { return core->ProcessSound(); }), "ORU-FfResampler",
               Tz::CThread::GetPriority(), Tz::CThread::GetPolicy()) {
  m_thread.Run();
}

FfmpegResampler::~FfmpegResampler() {
  // On the worker itself this only marks it: the core, with the sounds still
  // queued, goes when the worker has left.
  Stop();
}

void FfmpegResampler::Stop() {
  m_thread.Cancel();
  m_core->m_drains.Close(); // nobody waits for a worker that has gone
}

void FfmpegResampler::ConfigureOutput(AVSampleFormat format, int frameSize, uint64_t layout, int rate) {
  m_core->ConfigureOutput(format, frameSize, layout, rate);
}

void FfmpegResampler::PutSound(Oru::Sound const& sound) {
  if (!sound.IsValid()) {
    return; // queued, it would pass for the drain marker and flush mid-stream
  }
  m_core->m_queue.Put(sound);
}

void FfmpegResampler::Drain() {
  Core& core = *m_core;
  core.m_drains.Drain([&core] { return core.m_queue.Put(Oru::Sound()); });
}

uint64_t FfmpegResampler::Subscribe(FrameFunctor_t const& functor) { return m_core->m_subscribers.Subscribe(functor); }

uint64_t FfmpegResampler::Unsubscribe(FrameFunctor_t const& functor) {
  return m_core->m_subscribers.Unsubscribe(functor);
}

void FfmpegResampler::Core::ConfigureOutput(AVSampleFormat format, int frameSize, uint64_t layout, int rate) {
  Tz::CAutoLock lock(m_outputLock);
  if (format == m_outputFormat && frameSize == m_frameSize && layout == m_outputLayout && rate == m_outputRate) {
    return;
  }
  m_outputFormat = format;
  m_frameSize = frameSize;
  m_outputLayout = layout;
  m_outputRate = rate;
  m_graphReady = false;
}

bool FfmpegResampler::Core::ProcessSound() {
  Oru::Sound sound;
  if (!m_queue.Get(sound)) {
    return true; // cancelled: the thread ends
  }
  if (!sound.IsValid()) {
    // The drain marker (PutSound never queues an invalid sound): the graph
    // gives its last, possibly short, frame; the next sound builds a new one.
    FlushFilterGraph();
    EmptyFifo();
    m_anchored = false;
    m_graphReady = false;
    m_drains.Pass();
    return true;
  }
  if (sound.GetSampleFrequency() == 0 || sound.GetSampleCount() == 0) {
    return true; // nothing a graph could take
  }
  bool const settingsChanged = !m_graphReady.exchange(true);
  bool const inputChanged = sound.GetInfo() != m_inputInfo;
  if (settingsChanged) {
    // New output settings drop the samples of the old ones: they are in a
    // form the reconfigured encoder no longer takes.
    FreeFilterGraph();
    m_fifo.reset();
    m_anchored = false;
  } else if (inputChanged) {
    // A sound of another rate or layout cannot enter the graph built for the
    // old one: that graph's remainder goes into the FIFO first, then the
    // sound gets a graph of its own.
    FlushFilterGraph();
  }
  AVFrame* work = m_workFrame.get();
  if (!ConvertSoundToAvFrame(sound, work)) {
    // Refused (with its line): whatever was taken down above for it is built
    // again by the next sound.
    m_inputInfo = decltype(m_inputInfo)();
    if (settingsChanged) {
      m_graphReady = false;
    }
    return true;
  }
  if (settingsChanged || inputChanged) {
    m_inputInfo = sound.GetInfo();
    ConfigureFilterGraph();
  }
  if (m_source == nullptr) {
    // No graph (output not configured, or building failed): the sound is dropped.
    av_frame_unref(work);
    return true;
  }
  if (work->pts != AV_NOPTS_VALUE) {
    work->pts = av_rescale_q(work->pts, AVRational{1, 90000}, AVRational{1, work->sample_rate});
  }
  int const result = av_buffersrc_add_frame(m_source, work);
  if (result < 0) {
    char text[64] = {};
    av_strerror(result, text, sizeof(text));
    Tz::MyPrintf("FfmpegResampler: Unable to add frame to buffer source: %s", text);
  }
  av_frame_unref(work);
  ReceiveFrames();
  return true;
}

void FfmpegResampler::Core::FlushFilterGraph() {
  if (m_source == nullptr) {
    FreeFilterGraph();
    return;
  }
  int const result = av_buffersrc_add_frame(m_source, nullptr);
  if (result < 0) {
    char text[64] = {};
    av_strerror(result, text, sizeof(text));
    Tz::MyPrintf("FfmpegResampler: Unable to add frame to buffer source: %s", text);
  }
  ReceiveFrames();
  FreeFilterGraph();
}

void FfmpegResampler::Core::ReceiveFrames() {
  if (m_sink == nullptr) {
    return;
  }
  int const frameSize = m_graphFrameSize;
  AVFrame* work = m_workFrame.get();
  while (av_buffersink_get_frame(m_sink, work) >= 0) {
    bool const fits = m_fifo && work->sample_rate == m_fifoRate && work->format == m_fifoFormat &&
                      av_channel_layout_compare(&work->ch_layout, &m_fifoLayout) == 0;
    if (!fits) {
      // Output that follows the input's rate or layout: what the FIFO holds
      // cannot be joined to these samples and goes out as it is.
      EmptyFifo();
      m_fifo.reset(av_audio_fifo_alloc(static_cast<AVSampleFormat>(work->format), work->ch_layout.nb_channels,
                                       std::max(frameSize, work->nb_samples)));
      if (!m_fifo || av_channel_layout_copy(&m_fifoLayout, &work->ch_layout) < 0) {
        Tz::MyPrintf("FfmpegResampler: Cannot allocate the sample FIFO");
        m_fifo.reset();
        av_frame_unref(work);
        continue;
      }
      m_fifoRate = work->sample_rate;
      m_fifoFormat = work->format;
      m_anchored = false;
    }
    m_fifoFrameSize = frameSize;
    if (!m_anchored || (av_audio_fifo_size(m_fifo.get()) == 0 && m_nextPts == AV_NOPTS_VALUE)) {
      m_nextPts = work->pts;
      m_anchored = true;
    }
    if (av_audio_fifo_write(m_fifo.get(), reinterpret_cast<void**>(work->extended_data), work->nb_samples) <
        work->nb_samples) {
      Tz::MyPrintf("FfmpegResampler: Cannot allocate the sample FIFO");
    }
    av_frame_unref(work);
    while (frameSize > 0 && av_audio_fifo_size(m_fifo.get()) >= frameSize) {
      DeliverFromFifo(frameSize);
    }
  }
}

void FfmpegResampler::Core::EmptyFifo() {
  if (!m_fifo) {
    return;
  }
  int const frameSize = m_fifoFrameSize > 0 ? m_fifoFrameSize : av_audio_fifo_size(m_fifo.get());
  while (av_audio_fifo_size(m_fifo.get()) > 0) {
    DeliverFromFifo(std::min(frameSize, av_audio_fifo_size(m_fifo.get())));
  }
}

void FfmpegResampler::Core::DeliverFromFifo(int count) {
  Ffmpeg::FramePtr frame(av_frame_alloc());
  bool ready = frame != nullptr;
  if (ready) {
    frame->format = m_fifoFormat;
    frame->sample_rate = m_fifoRate;
    frame->nb_samples = count;
    ready = av_channel_layout_copy(&frame->ch_layout, &m_fifoLayout) >= 0 && av_frame_get_buffer(frame.get(), 0) >= 0;
  }
  if (!ready) {
    av_audio_fifo_drain(m_fifo.get(), count);
    Tz::MyPrintf("FfmpegResampler: Cannot allocate an output frame");
    return;
  }
  av_audio_fifo_read(m_fifo.get(), reinterpret_cast<void**>(frame->extended_data), count);
  frame->pts = m_nextPts;
  frame->time_base = AVRational{1, m_fifoRate};
  if (m_nextPts != AV_NOPTS_VALUE) {
    m_nextPts += count;
  }
  Deliver(frame.release());
}

void FfmpegResampler::Core::Deliver(AVFrame* frame) {
  if (m_subscribers.IsEmpty() || Tz::CThread::IsCurrentCancelled()) {
    av_frame_free(&frame); // nobody takes it over
    return;
  }
  m_subscribers(frame);
}

void FfmpegResampler::Core::FreeFilterGraph() {
  m_source = nullptr;
  m_sink = nullptr;
  m_graph.reset();
}

void FfmpegResampler::Core::ConfigureFilterGraph() {
  AVSampleFormat format = AV_SAMPLE_FMT_NONE;
  int frameSize = 0;
  uint64_t outputLayout = 0;
  int outputRate = 0;
  {
    Tz::CAutoLock lock(m_outputLock);
    format = m_outputFormat;
    frameSize = m_frameSize;
    outputLayout = m_outputLayout;
    outputRate = m_outputRate;
  }
  // The old graph goes in any case: its format or frame size no longer holds.
  FreeFilterGraph();
  m_graphFrameSize = frameSize;
  if (format == AV_SAMPLE_FMT_NONE || frameSize <= 0) {
    return;
  }
  m_graph.reset(avfilter_graph_alloc());
  if (!m_graph) {
    Tz::MyPrintf("FfmpegResampler: Cannot create filter graph");
    return;
  }
  AVFilterGraph* graph = m_graph.get();
  // None of these filters works in slices: without this the graph would
  // start (and later join) a pool of one thread per processor, which costs
  // more than the whole build.
  graph->nb_threads = 1;
  int const rate = static_cast<int>(m_inputInfo.sampleFrequency);

  AVFilterContext* source = avfilter_graph_alloc_filter(graph, avfilter_get_by_name("abuffer"), "in");
  if (source == nullptr) {
    Tz::MyPrintf("FfmpegResampler: Cannot create filter buffer source");
    FreeFilterGraph();
    return;
  }
  int result = AVERROR(ENOMEM);
  if (AVBufferSrcParameters* parameters = av_buffersrc_parameters_alloc(); parameters != nullptr) {
    parameters->format = AV_SAMPLE_FMT_FLTP;
    parameters->time_base = AVRational{1, rate};
    parameters->sample_rate = rate;
    result = av_channel_layout_copy(&parameters->ch_layout, &m_workFrame->ch_layout);
    if (result >= 0) {
      result = av_buffersrc_parameters_set(source, parameters);
    }
    av_channel_layout_uninit(&parameters->ch_layout);
    av_free(parameters);
  }
  if (result >= 0) {
    result = avfilter_init_str(source, nullptr);
  }
  if (result < 0) {
    Tz::MyPrintf("FfmpegResampler: Cannot init buffer source");
  }

  AVFilterContext* resample = avfilter_graph_alloc_filter(graph, avfilter_get_by_name("aresample"), "resample");
  if (resample == nullptr) {
    Tz::MyPrintf("FfmpegResampler: Cannot create resample filter");
    FreeFilterGraph();
    return;
  }
  // The encoder's rate and layout: the samples reach it as it was opened,
  // whatever rate and layout the sound has.
  if (av_opt_set_int(resample, "out_sample_rate", outputRate > 0 ? outputRate : rate, AV_OPT_SEARCH_CHILDREN) < 0) {
    Tz::MyPrintf("FfmpegResampler: Failed to set output sample rate");
  }
  if (outputLayout != 0) {
    AVChannelLayout layout{};
    if (av_channel_layout_from_mask(&layout, outputLayout) < 0 ||
        av_opt_set_chlayout(resample, "out_chlayout", &layout, AV_OPT_SEARCH_CHILDREN) < 0) {
      Tz::MyPrintf("FfmpegResampler: Cannot set output channel layout");
    }
    av_channel_layout_uninit(&layout);
  }
  if (av_opt_set_int(resample, "out_sample_fmt", format, AV_OPT_SEARCH_CHILDREN) < 0) {
    Tz::MyPrintf("FfmpegResampler: Cannot set output sample formats");
  }
  if (avfilter_init_str(resample, nullptr) < 0) {
    Tz::MyPrintf("FfmpegResampler: Cannot init resample filter");
  }

  AVFilterContext* sink = avfilter_graph_alloc_filter(graph, avfilter_get_by_name("abuffersink"), "out");
  if (sink == nullptr) {
    Tz::MyPrintf("FfmpegResampler: Cannot create filter buffer sink");
    FreeFilterGraph();
    return;
  }
  if (avfilter_init_str(sink, nullptr) < 0) {
    Tz::MyPrintf("FfmpegResampler: Cannot init buffer sink");
    FreeFilterGraph();
    return;
  }

  if (avfilter_link(source, 0, resample, 0) < 0) {
    Tz::MyPrintf("FfmpegResampler: Unable to link buffer source to resample");
  }
  if (avfilter_link(resample, 0, sink, 0) < 0) {
    Tz::MyPrintf("FfmpegResampler: Unable to link resample to buffer sink");
  }
  if (avfilter_graph_config(graph, nullptr) < 0) {
    Tz::MyPrintf("Unable to configure the filter graph");
    // A graph that failed its configuration must not be fed.
    FreeFilterGraph();
    return;
  }
  m_source = source;
  m_sink = sink;
}
