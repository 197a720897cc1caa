#include "audio/FfmpegResampler.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "Tz/MyPrintf.h"
#include "common/FfmpegConvert.h"

FfmpegResampler::FfmpegResampler()
    : m_workFrame(Ffmpeg::MakeFrame()), m_outputLock("FfmpegResampler"), m_queue(MAX_QUEUE_SIZE),
      m_thread(Tz::MakeMemberFunctor<&FfmpegResampler::ProcessSound>(this), "ORU-FfResampler",
               Tz::CThread::GetPriority(), Tz::CThread::GetPolicy()),
      m_drained(0) {
  m_thread.Run();
}

FfmpegResampler::~FfmpegResampler() {
  m_thread.Cancel();
  FreeFilterGraph();
  m_workFrame.reset();
  m_subscribers.Clear();
}

void FfmpegResampler::ConfigureOutput(AVSampleFormat format, int frameSize) {
  Tz::CAutoLock lock(m_outputLock);
  if (format == m_outputFormat && frameSize == m_frameSize) {
    return;
  }
  m_outputFormat = format;
  m_frameSize = frameSize;
  m_graphReady = false;
}

void FfmpegResampler::PutSound(Oru::Sound const& sound) { m_queue.Put(sound); }

void FfmpegResampler::Drain() {
  if (m_queue.Put(Oru::Sound())) {
    m_drained.Wait();
  }
}

uint64_t FfmpegResampler::Subscribe(FrameFunctor_t const& functor) { return m_subscribers.Subscribe(functor); }

uint64_t FfmpegResampler::Unsubscribe(FrameFunctor_t const& functor) { return m_subscribers.Unsubscribe(functor); }

bool FfmpegResampler::ProcessSound() {
  Oru::Sound sound;
  if (!m_queue.Get(sound)) {
    return true;
  }
  AVFrame* work = m_workFrame.get();
  int result = 0;
  if (sound.IsValid()) {
    if (sound.GetSampleFrequency() == 0 || sound.GetSampleCount() == 0) {
      return true; // nothing a graph could take
    }
    ConvertSoundToAvFrame(sound, work);
    // A sound of another rate or layout cannot enter a graph built for the
    // old one: it gets a graph of its own.
    bool const rebuild = !m_graphReady.exchange(true);
    if (rebuild || sound.GetInfo() != m_inputInfo) {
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
    result = av_buffersrc_add_frame(m_source, work);
  } else {
    if (m_source == nullptr) {
      // Nothing to flush; the drain still completes.
      m_drained.Signal();
      return true;
    }
    result = av_buffersrc_add_frame(m_source, nullptr);
  }
  if (result < 0) {
    char text[64] = {};
    av_strerror(result, text, sizeof(text));
    Tz::MyPrintf("FfmpegResampler: Unable to add frame to buffer source: %s", text);
  }
  av_frame_unref(work);
  bool const ended = ReceiveFrames();
  if (!sound.IsValid() && !ended) {
    // The graph could not be flushed to its end: it is given up so that the
    // drain completes and the next sound starts afresh.
    FreeFilterGraph();
    m_graphReady = false;
    m_drained.Signal();
  }
  return true;
}

bool FfmpegResampler::ReceiveFrames() {
  if (m_sink == nullptr) {
    return false;
  }
  AVFrame* work = m_workFrame.get();
  int result = av_buffersink_get_frame(m_sink, work);
  while (result >= 0) {
    Deliver(work);
    av_frame_unref(work);
    result = av_buffersink_get_frame(m_sink, work);
  }
  if (result != AVERROR_EOF) {
    return false; // no more output for now
  }
  // Flushed to the end: the next sound builds a fresh graph.
  FreeFilterGraph();
  m_graphReady = false;
  m_drained.Signal();
  return true;
}

void FfmpegResampler::Deliver(AVFrame* frame) {
  if (m_subscribers.IsEmpty()) {
    return; // a clone nobody takes over would leak
  }
  AVFrame* clone = av_frame_clone(frame);
  if (clone != nullptr) {
    m_subscribers(clone);
  }
}

void FfmpegResampler::FreeFilterGraph() {
  m_source = nullptr;
  m_sink = nullptr;
  m_graph.reset();
}

void FfmpegResampler::ConfigureFilterGraph() {
  AVSampleFormat format = AV_SAMPLE_FMT_NONE;
  int frameSize = 0;
  {
    Tz::CAutoLock lock(m_outputLock);
    format = m_outputFormat;
    frameSize = m_frameSize;
  }
  // The old graph goes in any case: its format or frame size no longer holds.
  FreeFilterGraph();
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
  if (av_opt_set_int(resample, "out_sample_rate", rate, AV_OPT_SEARCH_CHILDREN) < 0) {
    Tz::MyPrintf("FfmpegResampler: Failed to set output sample rate");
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
  if (sink->nb_inputs > 0 && sink->inputs[0] != nullptr) {
    av_buffersink_set_frame_size(sink, static_cast<unsigned>(frameSize));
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
