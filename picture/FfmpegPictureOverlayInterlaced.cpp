/*
 * Sends pictures and overlay images through an FFmpeg filter graph and hands the blended frames to
 * the proxy. PutPicture writes to the main source and SetOverlayImage to the overlay source;
 * ReceiveFrames empties the sink and matches what comes out against m_pending. The graph can be
 * built only when the picture geometry and the image size are both known, and either one changing
 * rebuilds it. Draining ends the graph for good, so the next picture or image builds a new one.
 */
#include "picture/FfmpegPictureOverlayInterlaced.h"

#include <algorithm>
#include <string>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

#include "Oru/Picture.h"
#include "Tz/MyPrintf.h"
#include "common/FfmpegConvert.h"
#include "video/FfmpegFrameToPictureProxy.h"

namespace {

// The buffer starts zeroed and av_strerror terminates what it writes, so a code without a text of
// its own still gives a valid string.
std::string ErrorText(int error) {
  char text[256] = {0};
  av_strerror(error, text, sizeof(text));
  return text;
}

} // namespace

// Only the reusable frame shells are made here; the graph has to wait for a picture and an image.
FfmpegPictureOverlayInterlaced::FfmpegPictureOverlayInterlaced(FfmpegFrameToPictureProxy& proxy)
    : m_proxy(proxy), m_pictureFrame(av_frame_alloc()), m_outputFrame(av_frame_alloc()),
      m_overlayFrame(av_frame_alloc()), m_lastImage(av_frame_alloc()) {}

// Freeing the graph frees the filters in it, so the source and sink pointers need no release of
// their own. Pictures still inside are dropped, not delivered: Drain has to come first if they
// matter.
FfmpegPictureOverlayInterlaced::~FfmpegPictureOverlayInterlaced() { avfilter_graph_free(&m_graph); }

// The size is read while a graph is being built; a graph already running keeps the scale it was
// built with.
void FfmpegPictureOverlayInterlaced::SetScalerConfig(int width, int height) {
  m_configuredWidth = width;
  m_configuredHeight = height;
}

// The counter lives in the buffer source, so it starts again from 0 with each rebuilt graph and
// reads 0 while there is none.
int FfmpegPictureOverlayInterlaced::GetOverlayFailedRequestNumber() {
  return m_overlaySource != nullptr ? static_cast<int>(av_buffersrc_get_nb_failed_requests(m_overlaySource)) : 0;
}

// Gives a value for the overlay filter's "format" option, which has names of its own: 8-bit 4:2:0
// is "yuv420", without the p of the pixel format name. The J formats differ in sample range, not
// in layout, and so share the plain names.
char const* FfmpegPictureOverlayInterlaced::Translate(Oru::PictureInfo_t::PixelFormat_e format) {
  switch (format) {
  case Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P:
  case Oru::PictureInfo_t::PIXEL_FORMAT_YUVJ420P:
    return "yuv420";
  case Oru::PictureInfo_t::PIXEL_FORMAT_YUV420P10:
    return "yuv420p10";
  case Oru::PictureInfo_t::PIXEL_FORMAT_YUV422P:
  case Oru::PictureInfo_t::PIXEL_FORMAT_YUVJ422P:
    return "yuv422";
  case Oru::PictureInfo_t::PIXEL_FORMAT_YUV422P10:
    return "yuv422p10";
  case Oru::PictureInfo_t::PIXEL_FORMAT_YUV444P:
  case Oru::PictureInfo_t::PIXEL_FORMAT_YUVJ444P:
    return "yuv444";
  default:
    return "yuv420";
  }
}

// Serves as the reset before a build as well as the cleanup after a failed one. The filters die
// with the graph, so the pointers must be cleared with it: the other methods test them to learn
// whether a graph exists.
void FfmpegPictureOverlayInterlaced::ConfigureFilterFailed() {
  avfilter_graph_free(&m_graph);
  m_sink = nullptr;
  m_mainSource = nullptr;
  m_overlaySource = nullptr;
  m_pending.clear();
}

void FfmpegPictureOverlayInterlaced::FlushFilterGraph() {
  if (m_mainSource == nullptr || m_flushed) {
    return;
  }
  // A null frame marks end of stream. Both inputs need it, because the overlay filter can hold
  // pictures back while a further image might still arrive.
  if (av_buffersrc_add_frame(m_mainSource, nullptr) < 0) {
    Tz::MyPrintf("%s(): Unable to send nullptr frame to main buffer source", "Drain");
  }
  if (m_overlaySource != nullptr && av_buffersrc_add_frame(m_overlaySource, nullptr) < 0) {
    Tz::MyPrintf("%s(): Unable to send nullptr frame to overlay buffer source", "Drain");
  }
  ReceiveFrames();
  // Whatever did not come out by end of stream never will, so its times must not be matched
  // against frames of a later graph.
  m_pending.clear();
  m_flushed = true;
}

void FfmpegPictureOverlayInterlaced::ConfigureFilterGraph() {
  char const* const name = "ConfigureFilterGraph";
  // What is still inside the old graph goes out before it is freed.
  FlushFilterGraph();
  // Must follow the flush, which still needs the old sink and the pending times.
  ConfigureFilterFailed();
  m_rebuildNeeded = false;
  m_flushed = false;
  AVPixelFormat const format = ConvertToAvFramePixelFormat(m_pictureInfo.pixelFormat.format);
  if (m_pictureInfo.width <= 0 || m_pictureInfo.height <= 0 || format == AV_PIX_FMT_NONE || m_overlayWidth <= 0 ||
      m_overlayHeight <= 0) {
    return; // built once both the pictures and the image are known
  }
  m_graph = avfilter_graph_alloc();
  if (m_graph == nullptr) {
    Tz::MyPrintf("%s(): Cannot create filter graph", name);
    return;
  }
  AVRational const frameRate{static_cast<int>(m_pictureInfo.frameRateNum),
                             static_cast<int>(m_pictureInfo.frameRateDen)};

  m_mainSource = avfilter_graph_alloc_filter(m_graph, avfilter_get_by_name("buffer"), "bufferSourceMain");
  if (m_mainSource == nullptr) {
    Tz::MyPrintf("%s(): Cannot create filter main buffer source", name);
  }
  // A buffer source takes its format and size between allocation and init; init fails when they
  // are missing.
  AVBufferSrcParameters* parameters = av_buffersrc_parameters_alloc();
  if (parameters != nullptr && m_mainSource != nullptr) {
    parameters->format = format;
    // Timestamps count 1/90000 s: at 25 pictures a second, neighbouring pictures are 3600 apart.
    parameters->time_base = AVRational{1, 90000};
    parameters->width = static_cast<int>(m_pictureInfo.width);
    parameters->height = static_cast<int>(m_pictureInfo.height);
    parameters->sample_aspect_ratio = AVRational{1, 1};
    parameters->frame_rate = frameRate;
    av_buffersrc_parameters_set(m_mainSource, parameters);
  }
  // Also catches parameters that could not be allocated, since the source then has no size or
  // format and refuses to init.
  if (m_mainSource == nullptr || avfilter_init_str(m_mainSource, nullptr) < 0) {
    av_free(parameters);
    Tz::MyPrintf("%s(): Cannot init main buffer source", name);
    ConfigureFilterFailed();
    return;
  }

  m_overlaySource = avfilter_graph_alloc_filter(m_graph, avfilter_get_by_name("buffer"), "bufferSourceOverlay");
  if (m_overlaySource == nullptr) {
    Tz::MyPrintf("%s(): Cannot create filter overlay buffer source", name);
  }
  // The parameter block is used a second time: time base, aspect ratio and frame rate stay as set
  // for the pictures, and only format and size change to those of the image.
  if (parameters != nullptr && m_overlaySource != nullptr) {
    parameters->format = m_overlayFormat;
    parameters->width = m_overlayWidth;
    parameters->height = m_overlayHeight;
    av_buffersrc_parameters_set(m_overlaySource, parameters);
  }
  av_free(parameters);
  if (m_overlaySource == nullptr || avfilter_init_str(m_overlaySource, nullptr) < 0) {
    Tz::MyPrintf("%s(): Cannot init overlay buffer", name);
    ConfigureFilterFailed();
    return;
  }

  AVFilterContext* scale = avfilter_graph_alloc_filter(m_graph, avfilter_get_by_name("scale"), "scaleFilter");
  if (scale == nullptr) {
    Tz::MyPrintf("Cannot create scale filter");
  }
  // Both values have to be set: 1280 x 0 counts as not configured and gives the picture's size, as
  // 0 x 0 does.
  bool const configured = m_configuredWidth != 0 && m_configuredHeight != 0;
  std::string const width = std::to_string(configured ? m_configuredWidth : m_pictureInfo.width);
  std::string const height = std::to_string(configured ? m_configuredHeight : m_pictureInfo.height);
  AVDictionary* options = nullptr;
  av_dict_set(&options, "w", width.c_str(), 0);
  av_dict_set(&options, "h", height.c_str(), 0);
  // The -1 lets a filter that could not be allocated take the same way out as a failed init.
  // Freeing the dictionary afterwards also resets it to null, so the overlay options below start
  // empty.
  int ret = scale != nullptr ? avfilter_init_dict(scale, &options) : -1;
  av_dict_free(&options);
  if (ret < 0) {
    Tz::MyPrintf("%s(): Cannot init scale filter", name);
    ConfigureFilterFailed();
    return;
  }

  AVFilterContext* overlay = avfilter_graph_alloc_filter(m_graph, avfilter_get_by_name("overlay"), "overlay");
  if (overlay == nullptr) {
    Tz::MyPrintf("%s(): Cannot create overlay filter", name);
  }
  av_dict_set(&options, "x", "0", 0);
  av_dict_set(&options, "y", "0", 0);
  av_dict_set(&options, "format", Translate(m_pictureInfo.pixelFormat.format), 0);
  ret = overlay != nullptr ? avfilter_init_dict(overlay, &options) : -1;
  av_dict_free(&options);
  if (ret < 0) {
    Tz::MyPrintf("%s(): Cannot init overlay filter", name);
    ConfigureFilterFailed();
    return;
  }

  m_sink = avfilter_graph_alloc_filter(m_graph, avfilter_get_by_name("buffersink"), "out");
  if (m_sink == nullptr) {
    Tz::MyPrintf("%s(): Cannot create filter buffer sink", name);
    ConfigureFilterFailed();
    return;
  }
  // Allowing just the picture's own format makes the graph convert back if blending ran in another
  // one, so frames leave in the format they came in.
  AVPixelFormat const sinkFormats[] = {format};
  if (av_opt_set_bin(m_sink, "pix_fmts", reinterpret_cast<uint8_t const*>(sinkFormats), sizeof(sinkFormats),
                     AV_OPT_SEARCH_CHILDREN) < 0) {
    Tz::MyPrintf("%s(): Cannot set sink pix formats", name);
  }
  if (avfilter_init_str(m_sink, nullptr) < 0) {
    Tz::MyPrintf("%s(): Cannot init buffer sink", name);
  }
  // Input 0 of the overlay filter is the picture, input 1 the scaled image. A failed link is only
  // logged here, because the pad left open makes avfilter_graph_config fail below, and that clears
  // the graph.
  if (avfilter_link(m_mainSource, 0, overlay, 0) < 0) {
    Tz::MyPrintf("%s(): Unable to link buffer filter", name);
  }
  if (avfilter_link(m_overlaySource, 0, scale, 0) < 0) {
    Tz::MyPrintf("%s(): Unable to link overlay filter", name);
  }
  if (avfilter_link(scale, 0, overlay, 1) < 0) {
    Tz::MyPrintf("%s(): Unable to link scale filter", name);
  }
  if (avfilter_link(overlay, 0, m_sink, 0) < 0) {
    Tz::MyPrintf("%s(): Unable to link buffer sink filter", name);
  }
  if (avfilter_graph_config(m_graph, nullptr) < 0) {
    Tz::MyPrintf("%s(): Unable to configure the filter graph", name);
    ConfigureFilterFailed(); // a graph that is not configured cannot take frames
  }
}

bool FfmpegPictureOverlayInterlaced::IsSameGeometry(Oru::PictureInfo_t const& info) const {
  // Field order and repeated fields change from picture to picture in soft
  // telecine; the graph only cares about the layout and the rate.
  return info.width == m_pictureInfo.width && info.height == m_pictureInfo.height &&
         info.pixelFormat == m_pictureInfo.pixelFormat && info.frameRateNum == m_pictureInfo.frameRateNum &&
         info.frameRateDen == m_pictureInfo.frameRateDen;
}

// An image without a buffer is ignored and the previous one stays in use.
void FfmpegPictureOverlayInterlaced::SetOverlayImage(AVFrame* frame) {
  if (frame == nullptr || frame->buf[0] == nullptr) {
    return;
  }
  // A buffer source is fixed to one size and format, so a different image needs a new graph. The
  // new values are stored first because ConfigureFilterGraph reads them.
  if (frame->width != m_overlayWidth || frame->height != m_overlayHeight || frame->format != m_overlayFormat ||
      m_rebuildNeeded) {
    m_overlayWidth = frame->width;
    m_overlayHeight = frame->height;
    m_overlayFormat = frame->format;
    ConfigureFilterGraph();
  }
  // av_frame_ref expects an empty target, hence the unref before it.
  av_frame_unref(m_lastImage.get());
  av_frame_ref(m_lastImage.get(), frame);
  if (m_overlaySource != nullptr) {
    av_frame_ref(m_overlayFrame.get(), frame);
    // Writing leaves m_overlayFrame with its own reference, which is released below. The image's
    // pts decides where it starts: one at 9000 covers pictures from 9000 on. Nothing is read from
    // the sink here; that happens in PutPicture or on a flush.
    int const ret = av_buffersrc_write_frame(m_overlaySource, m_overlayFrame.get());
    if (ret < 0) {
      Tz::MyPrintf("%s(): Unable to add frame to overlay source: %s", "SetOverlayImage", ErrorText(ret).c_str());
    }
    av_frame_unref(m_overlayFrame.get());
  }
}

void FfmpegPictureOverlayInterlaced::PutPicture(Oru::Picture const& picture) {
  std::shared_ptr<Oru::PictureInfo_t> const info = picture.GetInfo();
  if (!IsSameGeometry(*info) || m_rebuildNeeded) {
    // Can be replaced before the old graph is flushed, because ReceiveFrames takes the frame rate
    // from the old sink and not from here.
    m_pictureInfo = *info;
    ConfigureFilterGraph();
    if (m_overlaySource != nullptr && m_lastImage->buf[0] != nullptr) {
      // The image set before the rebuild applies to this picture too.
      av_frame_ref(m_overlayFrame.get(), m_lastImage.get());
      // An image older than this picture is lifted to its time, one due later keeps its own: with
      // the picture at 90000, an image at 9000 becomes 90000 and one at 99000 stays.
      // AV_NOPTS_VALUE is the smallest int64_t, so an image without a time gets the picture's.
      m_overlayFrame->pts = std::max(m_overlayFrame->pts, ConvertPtsToAvPts(picture.GetPts()));
      int const ret = av_buffersrc_write_frame(m_overlaySource, m_overlayFrame.get());
      if (ret < 0) {
        Tz::MyPrintf("%s(): Unable to add frame to overlay source: %s", "PutPicture", ErrorText(ret).c_str());
      }
      av_frame_unref(m_overlayFrame.get());
    }
  }
  AVFrame* frame = m_pictureFrame.get();
  av_frame_unref(frame);
  ConvertPictureToAvFrame(picture, frame);
  if (m_mainSource == nullptr) {
    if (m_overlayWidth <= 0 && frame->buf[0] != nullptr) {
      // No image known yet: the picture goes on as it is.
      AVFrame* clone = av_frame_clone(frame);
      if (clone != nullptr) {
        SetAvFrameMetadata(
            clone, AVRational{static_cast<int>(info->frameRateNum), static_cast<int>(info->frameRateDen)}, false);
        m_proxy.PutFrame(clone);
      }
    }
    av_frame_unref(frame);
    return;
  }
  // The picture's buffers are read-only views of its memory: the overlay
  // filter blends into a copy of its own.
  int64_t const pts = frame->pts;
  // On success the source takes over the reference and resets the frame, which is why pts was
  // saved before. On failure the frame keeps its content, and the unref below releases it.
  int const ret = av_buffersrc_add_frame(m_mainSource, frame);
  if (ret < 0) {
    Tz::MyPrintf("%s(): Unable to add frame to buffer source: %s", "PutPicture", ErrorText(ret).c_str());
  } else {
    // Only accepted pictures are noted, as an entry stands for a frame still expected from the
    // sink.
    m_pending.push_back(pts);
  }
  av_frame_unref(frame);
  ReceiveFrames();
}

// Empties the sink: one picture may release no frame or several. The value returned is the code
// that ended the loop, normally AVERROR(EAGAIN) when more input is needed or AVERROR_EOF after a
// flush.
int FfmpegPictureOverlayInterlaced::ReceiveFrames() {
  if (m_sink == nullptr) {
    return AVERROR(EINVAL);
  }
  AVRational const rate = av_buffersink_get_frame_rate(m_sink);
  int ret = 0;
  while ((ret = av_buffersink_get_frame(m_sink, m_outputFrame.get())) >= 0) {
    int64_t const pts = m_outputFrame->pts;
    // Pictures the graph lost on the way are skipped; a frame that matches
    // no picture put is one the filter made up.
    while (!m_pending.empty() && m_pending.front() != AV_NOPTS_VALUE && pts != AV_NOPTS_VALUE &&
           m_pending.front() < pts) {
      m_pending.pop_front();
    }
    // With 3600 and 7200 pending, a frame at 7200 discards 3600 and matches; a second frame at
    // 7200 then finds the queue empty and is let go. A pending AV_NOPTS_VALUE accepts whatever
    // frame comes next, having no time to compare.
    if (m_pending.empty() || (m_pending.front() != pts && m_pending.front() != AV_NOPTS_VALUE)) {
      av_frame_unref(m_outputFrame.get());
      continue;
    }
    m_pending.pop_front();
    // Has to come after the matching above, which compares the time as the graph gave it.
    if (m_outputFrame->pts < 0) {
      m_outputFrame->pts = AV_NOPTS_VALUE;
    }
    AVFrame* clone = av_frame_clone(m_outputFrame.get());
    av_frame_unref(m_outputFrame.get());
    if (clone != nullptr) {
      SetAvFrameMetadata(clone, rate, false);
      m_proxy.PutFrame(clone);
    }
  }
  return ret;
}

// The graph is flushed first so that its last pictures reach the proxy before the proxy drains.
// The ended sources take no more frames, hence the rebuild on the next call.
bool FfmpegPictureOverlayInterlaced::Drain() {
  FlushFilterGraph();
  m_proxy.Drain();
  m_rebuildNeeded = true;
  return true;
}
