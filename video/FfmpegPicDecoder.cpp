/*
 * Decodes still images synchronously and passes the results to a proxy that serves the
 * subscribers. PutAu copies the bytes into a packet, sends it to the codec context, then takes
 * frames until FFmpeg wants more input, putting each through ConvertFormat first. Configure just
 * stores the type and clears m_contextValid; the next PutAu reacts by replacing the context.
 */
#include "video/FfmpegPicDecoder.h"

#include <cstring>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/pixdesc.h>
}

#include "Oru/VideoAccessUnit.h"
#include "Tz/MyPrintf.h"
#include "common/FfmpegConvert.h"

namespace {

bool NeedsConversion(int format) {
  switch (format) {
  case AV_PIX_FMT_RGB24:
  case AV_PIX_FMT_YUV444P:
  case AV_PIX_FMT_YUVJ444P:
  case AV_PIX_FMT_ARGB:
  case AV_PIX_FMT_RGBA:
  case AV_PIX_FMT_BGRA:
  case AV_PIX_FMT_RGB565BE:
  case AV_PIX_FMT_RGB565LE:
  case AV_PIX_FMT_RGB555BE:
  case AV_PIX_FMT_RGB555LE:
    return true;
  default:
    return false;
  }
}

// FFmpeg returns null for a value it does not know, and null must not reach a %s in the log.
char const* FormatName(int format) {
  char const* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
  return name != nullptr ? name : "none";
}

} // namespace

FfmpegPicDecoder::FfmpegPicDecoder() : m_frame(av_frame_alloc()) {}

FfmpegPicDecoder::~FfmpegPicDecoder() { DeleteDecoderContext(); }

void FfmpegPicDecoder::Configure(Oru::PicDecoder::Config_t const& config) {
  m_imageType.store(config.imageType);
  m_contextValid.store(false);
}

uint64_t FfmpegPicDecoder::Subscribe(PictureFunctor_t const& functor) { return m_proxy.Subscribe(functor); }

uint64_t FfmpegPicDecoder::Unsubscribe(PictureFunctor_t const& functor) { return m_proxy.Unsubscribe(functor); }

// An unlisted type gives AV_CODEC_ID_NONE, for which FFmpeg finds no decoder, so
// AllocateDecoderContext fails with a log line.
AVCodecID FfmpegPicDecoder::GetCodecIdForExt() const {
  switch (m_imageType.load()) {
  case IMAGE_PNG:
    return AV_CODEC_ID_PNG;
  case IMAGE_JPEG:
    return AV_CODEC_ID_MJPEG;
  case IMAGE_BMP:
    return AV_CODEC_ID_BMP;
  case IMAGE_GIF:
    return AV_CODEC_ID_GIF;
  default:
    return AV_CODEC_ID_NONE;
  }
}

bool FfmpegPicDecoder::AllocateDecoderContext() {
  AVCodec const* codec = avcodec_find_decoder(GetCodecIdForExt());
  if (codec == nullptr) {
    Tz::MyPrintf("%s %d: Codec not found.", __func__, __LINE__);
    return false;
  }
  m_context.reset(avcodec_alloc_context3(codec));
  if (m_context == nullptr) {
    Tz::MyPrintf("%s %d: Could not allocate codec context.", __func__, __LINE__);
    return false;
  }
  if (avcodec_open2(m_context.get(), codec, nullptr) < 0) {
    Tz::MyPrintf("%s %d: Could not open codec.", __func__, __LINE__);
    // PutAu tests only for a null context, so one that failed to open must go; the next PutAu then
    // tries again.
    DeleteDecoderContext();
    return false;
  }
  return true;
}

void FfmpegPicDecoder::DeleteDecoderContext() { m_context.reset(); }

void FfmpegPicDecoder::PutAu(Oru::VideoAccessUnit const& unit) {
  // The exchange reads the flag and sets it in one step. It was false on the first call, after
  // Configure and after end of stream, and in those cases the old context is dropped.
  if (!m_contextValid.exchange(true)) {
    DeleteDecoderContext();
  }
  if (m_context == nullptr && !AllocateDecoderContext()) {
    Tz::MyPrintf("%s %d: Failed to allocate decoder context.", __func__, __LINE__);
    return;
  }

  Tz::CSlice<unsigned char> const data = unit.GetData();
  Ffmpeg::PacketPtr packet(av_packet_alloc());
  // The size is checked before the cast because av_new_packet takes an int and adds padding:
  // 4294967306 bytes would otherwise narrow to 10.
  if (!packet || data.GetSize() > static_cast<uint64_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) ||
      av_new_packet(packet.get(), static_cast<int>(data.GetSize())) < 0) {
    Tz::MyPrintf("%s %d: Failed to initialize packet.", __func__, __LINE__);
    return;
  }
  if (data.GetSize() > 0) {
    std::memcpy(packet->data, data.GetData(), data.GetSize());
  }

  // A failed send is only logged; the loop below still runs and collects whatever the decoder has
  // ready.
  int const sent = avcodec_send_packet(m_context.get(), packet.get());
  if (sent == AVERROR(EAGAIN)) {
    Tz::MyPrintf("%s %d: - send_packet result: input not accepted", __func__, __LINE__);
  } else if (sent == AVERROR_INVALIDDATA) {
    Tz::MyPrintf("%s %d: - send_packet result: invalid data", __func__, __LINE__);
  } else if (sent == AVERROR_EOF) {
    // silent
  } else if (sent == AVERROR(EINVAL)) {
    Tz::MyPrintf("%s %d: - send_packet result: codec not ready", __func__, __LINE__);
  } else if (sent == AVERROR(ENOMEM)) {
    Tz::MyPrintf("%s %d: - send_packet result: no mem", __func__, __LINE__);
  } else if (sent != 0) {
    Tz::MyPrintf("%s %d: - send_packet unknown error: %d", __func__, __LINE__, sent);
  }
  packet.reset();

  int result = 0;
  // Counts over the whole call; a good frame in between does not reset it.
  int failures = 0;
  do {
    result = avcodec_receive_frame(m_context.get(), m_frame.get());
    if (result != 0 && result != AVERROR_EOF && result != AVERROR(EAGAIN)) {
      ++failures;
    }
    if (result == 0) {
      // The clone holds its own reference to the pixels, because m_frame is unreferenced and
      // reused on every pass.
      AVFrame* const output = ConvertFormat(av_frame_clone(m_frame.get()));
      if (output != nullptr) {
        output->pts = 0;
        output->repeat_pict = 0;
        output->flags &= ~(AV_FRAME_FLAG_INTERLACED | AV_FRAME_FLAG_TOP_FIELD_FIRST);
        SetAvFrameMetadata(output, AVRational{0, 0}, false);
        m_proxy.PutFrame(output);
      }
    }
    av_frame_unref(m_frame.get());
    // A failing frame is skipped; the bound guards against a decoder that
    // would fail forever.
  } while (result != AVERROR_EOF && result != AVERROR(EAGAIN) && failures < MAX_RECEIVE_FAILURES);
  // A context at end of stream takes no more input, so the next PutAu has to open a new one.
  if (result == AVERROR_EOF) {
    m_contextValid.store(false);
  }
}

// Takes ownership of the clone on every path: it is returned as is, or freed here once converted
// or when a step fails.
AVFrame* FfmpegPicDecoder::ConvertFormat(AVFrame* clone) {
  // Part of PutAu's work: its lines carry PutAu's name.
  static constexpr char const* PUT_AU = "PutAu";
  Ffmpeg::FramePtr source(clone);
  if (!source) {
    return nullptr;
  }
  if (!NeedsConversion(source->format)) {
    return source.release();
  }
  Ffmpeg::FramePtr destination(av_frame_alloc());
  if (!destination) {
    Tz::MyPrintf("%s %d: Failed to allocate destination frame", PUT_AU, __LINE__);
    return nullptr;
  }
  // Format and size must be set before av_frame_get_buffer, which derives the planes from them. A
  // 100x50 RGB24 image gets a 100x50 luma plane and two 50x50 chroma planes.
  destination->format = AV_PIX_FMT_YUVJ422P;
  destination->color_range = AVCOL_RANGE_JPEG;
  destination->width = source->width;
  destination->height = source->height;
  int const allocated = av_frame_get_buffer(destination.get(), 32);
  if (allocated < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(allocated, text, sizeof(text));
    Tz::MyPrintf("%s %d: Failed to allocate buffer for destination frame: %d (%s)", PUT_AU, __LINE__, allocated, text);
    return nullptr;
  }
  Ffmpeg::SwsContextPtr scaler(sws_getContext(source->width, source->height, static_cast<AVPixelFormat>(source->format),
                                              source->width, source->height, AV_PIX_FMT_YUVJ422P, SWS_BILINEAR, nullptr,
                                              nullptr, nullptr));
  if (!scaler) {
    Tz::MyPrintf("%s %d: Failed to create swscale context for format conversion: %s -> %s", PUT_AU, __LINE__,
                 FormatName(source->format), FormatName(AV_PIX_FMT_YUVJ422P));
    return nullptr;
  }
  int const rows = sws_scale(scaler.get(), source->data, source->linesize, 0, source->height, destination->data,
                             destination->linesize);
  if (rows <= 0) {
    Tz::MyPrintf("%s %d: sws_scale failed: %d", PUT_AU, __LINE__, rows);
    return nullptr;
  }
  // The new frame inherits nothing from the source; PutAu sets the time and flags afterwards, but
  // not the shape of the pixels.
  destination->sample_aspect_ratio = source->sample_aspect_ratio;
  return destination.release();
}
