/*
 * Runs interlaced pictures through a filter graph of buffer, bwdif, settb and buffersink:
 * PutPicture feeds one frame, ReceiveFrames takes out what is ready, and the proxy delivers it.
 * The stored m_info tells which input the graph was built for, and the usable and ended flags tell
 * whether it can take more. The graph helpers take no lock themselves; PutPicture and Drain call
 * them with m_graphLock held. Both release that lock before they wait for the proxy to deliver.
 */
#include "picture/FfmpegPictureDeinterlacer.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "Oru/Picture.h"
#include "Tz/MyPrintf.h"
#include "common/FfmpegConvert.h"

namespace {

constexpr AVRational TIME_BASE = {1, 90000};

} // namespace

FfmpegPictureDeinterlacer::FfmpegPictureDeinterlacer() : m_frame(av_frame_alloc()) {
  m_info.pixelFormat.format = Oru::PictureInfo_t::PIXEL_FORMAT_NONE;
}

// Nothing is flushed here, so a picture still held by the graph is not delivered; a host that
// wants it calls Drain first.
FfmpegPictureDeinterlacer::~FfmpegPictureDeinterlacer() {
  FreeGraph();
  m_frame.reset();
  // The proxy member goes last and stops its thread first.
}

uint64_t FfmpegPictureDeinterlacer::Subscribe(PictureFunctor_t const& functor) { return m_proxy.Subscribe(functor); }

uint64_t FfmpegPictureDeinterlacer::Unsubscribe(PictureFunctor_t const& functor) {
  return m_proxy.Unsubscribe(functor);
}

uint64_t FfmpegPictureDeinterlacer::GetGraphBuildCount() const {
  std::lock_guard<std::mutex> guard(m_graphLock);
  return m_builds;
}

// Scan type and field order are left out because they may change from picture to picture without
// needing another graph.
bool FfmpegPictureDeinterlacer::NeedsNewGraph(Oru::PictureInfo_t const& info) const {
  return info.width != m_info.width || info.height != m_info.height || info.pixelFormat != m_info.pixelFormat ||
         info.frameRateNum != m_info.frameRateNum || info.frameRateDen != m_info.frameRateDen ||
         info.aspectRatioNum != m_info.aspectRatioNum || info.aspectRatioDen != m_info.aspectRatioDen;
}

// The source and sink contexts belong to the graph, so their pointers are cleared along with it
// and never outlive it. Clearing m_graphUsable keeps ReceiveFrames and FlushGraph away from them
// until the next successful build.
void FfmpegPictureDeinterlacer::FreeGraph() {
  m_sink = nullptr;
  m_source = nullptr;
  m_graph.reset();
  m_graphUsable = false;
  m_graphEnded = false;
}

void FfmpegPictureDeinterlacer::PutPicture(Oru::Picture const& picture) {
  std::shared_ptr<Oru::PictureInfo_t> const& info = picture.GetInfo();
  if (!info || !picture.IsValid()) {
    return; // nothing to deinterlace
  }
  if (info->scanType == Oru::PictureInfo_t::SCAN_TYPE_PSF) {
    Tz::MyPrintf("Progressive Segmented Frame not supported.");
    return;
  }
  // A unique_lock, because the progressive path has to release it before waiting for the proxy.
  std::unique_lock<std::mutex> guard(m_graphLock);
  if (info->scanType == Oru::PictureInfo_t::SCAN_TYPE_PROGRESSIVE) {
    bool const graphLive = m_graphUsable && !m_graphEnded && !NeedsNewGraph(*info);
    // The counter advances only while the graph is live. Progressive pictures 1 to 4 in a row go
    // through the graph; the fifth makes the count 5, flushes the graph and is bypassed. That
    // flush ends the graph, so later ones are bypassed without counting until an interlaced
    // picture resets the run and triggers a rebuild.
    if (graphLive && ++m_progressiveRun <= MAX_PROGRESSIVE_RUN) {
      // A progressive picture amid interlaced ones (soft telecine flags
      // every other picture so) follows them through the graph: the order
      // and the output rate hold.
    } else {
      // The interlaced pictures before this one, the last still in the
      // graph, come out first.
      bool const flushed = FlushGraph();
      guard.unlock();
      if (flushed) {
        (void)m_proxy.Drain();
      }
      m_proxy.Bypass(picture);
      return;
    }
  } else {
    m_progressiveRun = 0;
  }
  // A graph that was allocated but failed to configure stays in m_graph, so it is not rebuilt for
  // each picture; a changed description is what triggers the next attempt.
  if (NeedsNewGraph(*info) || m_graphEnded || !m_graph) {
    FlushGraph(); // the old graph's last picture is not lost with it
    // Stored before the build, since ConfigureFilterGraph takes size, format, rate and aspect
    // ratio from m_info.
    m_info = *info;
    ConfigureFilterGraph();
  }
  if (!m_graphUsable || m_frame == nullptr) {
    if (!m_dropLogged) {
      Tz::MyPrintf("FfmpegPictureDeinterlacer: No usable filter graph, dropping pictures");
      m_dropLogged = true;
    }
    return;
  }

  ConvertPictureToAvFrame(picture, m_frame.get());
  // bwdif reads the field order from each frame.
  if (info->topFieldFirst) {
    m_frame->flags |= AV_FRAME_FLAG_TOP_FIELD_FIRST;
  } else {
    m_frame->flags &= ~AV_FRAME_FLAG_TOP_FIELD_FIRST;
  }
  if (av_buffersrc_add_frame(m_source, m_frame.get()) < 0) {
    Tz::MyPrintf("Unable to add frame to buffer source");
  }
  // A successful add has already moved the references out of the frame, but a failed one leaves
  // them in place. Either way the frame must be empty here, because ReceiveFrames reuses it for
  // output.
  av_frame_unref(m_frame.get());
  ReceiveFrames();
}

bool FfmpegPictureDeinterlacer::ConfigureFilterGraph() {
  FreeGraph();
  ++m_builds;
  m_dropLogged = false;
  m_graph.reset(avfilter_graph_alloc());
  if (!m_graph) {
    Tz::MyPrintf("Cannot create filter graph");
    return false;
  }
  AVPixelFormat const format = ConvertToAvFramePixelFormat(m_info.pixelFormat.format);
  // A failure clears this flag but does not stop the build, so the log shows each filter that
  // failed. The null checks before linking keep a missing filter from being passed on.
  bool usable = true;

  m_source = avfilter_graph_alloc_filter(m_graph.get(), avfilter_get_by_name("buffer"), "in");
  if (m_source == nullptr) {
    Tz::MyPrintf("Cannot create filter buffer source");
    usable = false;
  } else {
    AVBufferSrcParameters* parameters = av_buffersrc_parameters_alloc();
    // Preset to an error so that a failed parameter allocation ends in the same branch as a
    // rejected parameter set.
    int result = AVERROR(ENOMEM);
    if (parameters != nullptr) {
      parameters->format = format;
      parameters->time_base = TIME_BASE;
      parameters->width = static_cast<int>(m_info.width);
      parameters->height = static_cast<int>(m_info.height);
      parameters->sample_aspect_ratio = {static_cast<int>(m_info.aspectRatioNum),
                                         static_cast<int>(m_info.aspectRatioDen)};
      parameters->frame_rate = {static_cast<int>(m_info.frameRateNum), static_cast<int>(m_info.frameRateDen)};
      result = av_buffersrc_parameters_set(m_source, parameters);
      av_free(parameters);
    }
    if (result < 0 || avfilter_init_str(m_source, nullptr) < 0) {
      Tz::MyPrintf("Cannot init buffer source");
      usable = false;
    }
  }

  AVFilterContext* bwdif = avfilter_graph_alloc_filter(m_graph.get(), avfilter_get_by_name("bwdif"), "bwdif");
  if (bwdif == nullptr) {
    Tz::MyPrintf("Cannot create deinterlace filter");
    usable = false;
  } else {
    // With its default options bwdif emits one frame per field and deinterlaces frames whatever
    // their interlaced flag, so short progressive runs keep the doubled output rate.
    if (avfilter_init_str(bwdif, nullptr) < 0) {
      Tz::MyPrintf("Cannot init deinterlace filter");
      usable = false;
    }
    if (m_source == nullptr || avfilter_link(m_source, 0, bwdif, 0) < 0) {
      Tz::MyPrintf("Unable to link deinterlace filter");
      usable = false;
    }
  }

  AVFilterContext* settb = avfilter_graph_alloc_filter(m_graph.get(), avfilter_get_by_name("settb"), "settb");
  if (settb == nullptr) {
    Tz::MyPrintf("Cannot create settb filter");
    usable = false;
  } else {
    // bwdif halves the time base to 1/180000 to place the second field; settb brings it back. At
    // 25 frames per second, a picture at 7200 gives fields at 7200 and 9000.
    if (avfilter_init_str(settb, "expr=1/90000") < 0) {
      Tz::MyPrintf("Cannot init settb filter");
      usable = false;
    }
    if (bwdif == nullptr || avfilter_link(bwdif, 0, settb, 0) < 0) {
      Tz::MyPrintf("Unable to link settb filter");
      usable = false;
    }
  }

  m_sink = avfilter_graph_alloc_filter(m_graph.get(), avfilter_get_by_name("buffersink"), "out");
  if (m_sink == nullptr) {
    Tz::MyPrintf("Cannot create filter buffer sink");
    usable = false;
  } else {
    // Restricts the output to the input's pixel format. Failing to set this is logged but does not
    // make the graph unusable.
    AVPixelFormat const formats[] = {format, AV_PIX_FMT_NONE};
    if (av_opt_set_int_list(m_sink, "pix_fmts", formats, AV_PIX_FMT_NONE, AV_OPT_SEARCH_CHILDREN) < 0) {
      Tz::MyPrintf("Cannot set sink pixel formats");
    }
    if (avfilter_init_str(m_sink, nullptr) < 0) {
      Tz::MyPrintf("Cannot init buffer sink");
      usable = false;
    }
    if (settb == nullptr || avfilter_link(settb, 0, m_sink, 0) < 0) {
      Tz::MyPrintf("Unable to link buffer sink filter");
      usable = false;
    }
  }

  // A graph with a missing or uninitialised filter is never configured.
  if (usable && avfilter_graph_config(m_graph.get(), nullptr) < 0) {
    Tz::MyPrintf("Unable to configure the filter graph");
    usable = false;
  }
  m_graphUsable = usable;
  return usable;
}

int FfmpegPictureDeinterlacer::ReceiveFrames() {
  if (!m_graphUsable || m_frame == nullptr) {
    return AVERROR(EINVAL);
  }
  // This is the rate after bwdif, twice the input's: 25 pictures per second give 50 here.
  AVRational const rate = av_buffersink_get_frame_rate(m_sink);
  int result = 0;
  // The loop normally ends with a negative result too: EAGAIN when the filter needs more input, or
  // end of file after a flush.
  while ((result = av_buffersink_get_frame(m_sink, m_frame.get())) >= 0) {
    if (m_frame->pts < 0) {
      m_frame->pts = AV_NOPTS_VALUE;
    }
    // The clone shares the pixel data by reference, which frees m_frame for the next round. If
    // cloning fails, that one picture is skipped and the loop goes on.
    AVFrame* clone = av_frame_clone(m_frame.get());
    av_frame_unref(m_frame.get());
    if (clone == nullptr) {
      continue;
    }
    SetAvFrameMetadata(clone, rate, false);
    m_proxy.PutFrame(clone);
  }
  return result;
}

bool FfmpegPictureDeinterlacer::FlushGraph() {
  if (!m_graphUsable || m_graphEnded) {
    return false;
  }
  // A null frame signals end of stream, which makes bwdif release the picture it was holding back
  // for its successor.
  if (av_buffersrc_add_frame(m_source, nullptr) < 0) {
    Tz::MyPrintf("Unable to send nullptr frame");
  }
  ReceiveFrames();
  // The graph has ended its stream: the next picture builds a new one.
  m_graphEnded = true;
  return true;
}

// The proxy is drained even when there was no graph to flush, since pictures handed over earlier
// may still await delivery. The graph lock covers the flush alone, so other threads are not kept
// out during the wait.
bool FfmpegPictureDeinterlacer::Drain() {
  std::lock_guard<std::mutex> drainGuard(m_drainLock);
  {
    std::lock_guard<std::mutex> guard(m_graphLock);
    FlushGraph();
  }
  return m_proxy.Drain();
}
