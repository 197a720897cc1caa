/*
 * Turns queued pictures into JPEG units on a worker thread. PutPicture wraps a picture in a frame
 * and queues it; Encode takes one frame at a time, rebuilds the encoder if the description or
 * configuration changed, converts the layout if needed, and hands each packet to the subscribers.
 * Drain sends a marker through the same queue, so it is reached after the pictures queued before
 * it. Other threads never touch the encoder context while the worker runs: Configure only clears
 * m_contextValid, which the worker checks at its next picture.
 */
#include "video/FfmpegJpegEncoder.h"

#include <cstdio>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "Oru/AccessUnit.h"
#include "Oru/Pcr.h"
#include "Oru/Picture.h"
#include "Tz/MyPrintf.h"
#include "common/FfmpegConvert.h"
#include "video/FfmpegDrainFrame.h"

namespace {

// A missing entry and one that does not start with a number both give 0, which
// AllocateEncoderContext rejects as a frame rate.
int ReadMetadataInt(AVFrame const* frame, char const* key) {
  AVDictionaryEntry const* entry = av_dict_get(frame->metadata, key, nullptr, 0);
  int value = 0;
  if (entry == nullptr || std::sscanf(entry->value, "%d", &value) != 1) {
    return 0;
  }
  return value;
}

// The presentation time every image carries: all bits set.
Oru::Pcr ImageTime() { return Oru::Pcr(static_cast<int64_t>(~uint64_t{0})); }

} // namespace

FfmpegJpegEncoder::FfmpegJpegEncoder()
    : m_queue(MAX_QUEUE_SIZE), m_worker(Tz::MakeMemberFunctor<&FfmpegJpegEncoder::Encode>(this), "ORU-FfJpegEnc",
                                        Tz::CThread::GetPriority(), Tz::CThread::GetPolicy()),
      m_alive(std::make_shared<std::atomic<bool>>(true)), m_configLock("FfmpegJpegEncoder") {
  m_currentInfo.codec = Oru::VideoCodecInfo_t::CODEC_OTHER;
  m_frameInfo.codec = Oru::VideoCodecInfo_t::CODEC_OTHER;
  m_frameInfo.picture.pixelFormat.format = Oru::PictureInfo_t::PIXEL_FORMAT_NONE;
  // Started last, because Encode uses members that are declared after m_worker and so are
  // constructed after it.
  m_worker.Run();
}

FfmpegJpegEncoder::~FfmpegJpegEncoder() {
  // Cleared first: when a subscriber destroys the encoder from its callback, Encode finds the flag
  // down as soon as the delivery returns and leaves without using a member.
  m_alive->store(false);
  m_worker.Cancel();
  m_queue.Clear([](AVFrame* frame) {
    // A Drain whose marker is still queued is woken here and returns false; without this it would
    // wait forever.
    FfmpegDrainFrame::Reach(frame, false);
    av_frame_free(&frame);
  });
  DeleteEncoderContext();
  m_scaler.reset();
}

void FfmpegJpegEncoder::Configure(Oru::VideoEncoder::VideoEncoderConfig_t const& config) {
  {
    Tz::CAutoLock lock(m_configLock);
    m_config = config;
  }
  // The new configuration is stored before the flag drops. The context itself is left alone, since
  // the worker may be encoding with it.
  m_contextValid.store(false);
}

void FfmpegJpegEncoder::PutPicture(Oru::Picture const& picture) {
  std::shared_ptr<Oru::PictureInfo_t> const& info = picture.GetInfo();
  if (!picture.IsValid() || !info || picture.GetWidth() <= 0 || picture.GetHeight() <= 0 ||
      ConvertToAvFramePixelFormat(info->pixelFormat.format) == AV_PIX_FMT_NONE) {
    return; // nothing to encode; never mistaken for a drain
  }
  bool const blocking = m_allowInputBlocking.load();
  // Spares the allocation when the queue is already full. Another thread can still take the last
  // slot after this check, so the Put below, with no waiting time, may fail as well.
  if (!blocking && m_queue.Count() >= MAX_QUEUE_SIZE) {
    Tz::MyPrintf("%s()%d: FfmpegJpegEncoder:: dropping picture", "PutPicture", __LINE__);
    return;
  }
  Ffmpeg::FramePtr frame(av_frame_alloc());
  if (!frame) {
    return;
  }
  // Shares the picture's memory; the frame's buffers keep it alive.
  ConvertPictureToAvFrame(picture, frame.get());
  AVFrame* raw = frame.get();
  // Ownership passes to the queue only if Put succeeds; otherwise the smart pointer still holds
  // the frame and frees it on return. After success the worker may already have freed it, so raw
  // must not be used again.
  if (m_queue.Put(raw, blocking ? Tz::CMessageQueue<AVFrame*>::WAIT_FOREVER : 0)) {
    (void)frame.release();
    return;
  }
  if (!blocking) {
    Tz::MyPrintf("%s()%d: FfmpegJpegEncoder:: dropping picture", "PutPicture", __LINE__);
  } else if (!Tz::CThread::IsCurrentCancelled()) {
    Tz::MyPrintf("FfmpegJpegEncoder:: Failed to queue packet");
  }
}

void FfmpegJpegEncoder::ReceiveCc(Oru::CcPacket_t const& /*packet*/) {}

uint64_t FfmpegJpegEncoder::Subscribe(Oru::VideoEncoder::AuFunctor_t const& functor) {
  return m_subscribers.Subscribe(functor);
}

uint64_t FfmpegJpegEncoder::Unsubscribe(Oru::VideoEncoder::AuFunctor_t const& functor) {
  return m_subscribers.Unsubscribe(functor);
}

// Delay functors are not stored, so none is ever called.
uint64_t FfmpegJpegEncoder::SubscribeDelay(Oru::VideoEncoder::DelayFunctor_t const& /*functor*/) { return 0; }

uint64_t FfmpegJpegEncoder::UnsubscribeDelay(Oru::VideoEncoder::DelayFunctor_t const& /*functor*/) { return 0; }

void FfmpegJpegEncoder::Start() {}

void FfmpegJpegEncoder::AllowInputBlocking(bool allow) { m_allowInputBlocking.store(allow); }

// Must not be called from a subscriber: that runs on the worker, which would then wait for a
// marker only it can reach.
bool FfmpegJpegEncoder::Drain() {
  auto const done = std::make_shared<FfmpegDrainMarker>();
  AVFrame* marker = FfmpegDrainFrame::Make(done);
  if (marker == nullptr) {
    return false;
  }
  if (!m_queue.Put(marker)) {
    av_frame_free(&marker);
    return false;
  }
  return done->Wait();
}

AVPixelFormat FfmpegJpegEncoder::FrameToJpegPixelFormat(int format) {
  AVPixFmtDescriptor const* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
  if (descriptor == nullptr) {
    return AV_PIX_FMT_YUVJ420P;
  }
  // Chroma shifts are powers of two: 0 and 0 means full resolution, 1 and 0 half width, and NV12
  // with 1 and 1 ends at 4:2:0. The component count keeps grey layouts, whose shifts are also 0,
  // out of 4:4:4.
  if ((descriptor->flags & AV_PIX_FMT_FLAG_RGB) != 0 ||
      (descriptor->log2_chroma_w == 0 && descriptor->log2_chroma_h == 0 && descriptor->nb_components >= 3)) {
    return AV_PIX_FMT_YUVJ444P;
  }
  if (descriptor->log2_chroma_w == 1 && descriptor->log2_chroma_h == 0) {
    return AV_PIX_FMT_YUVJ422P;
  }
  return AV_PIX_FMT_YUVJ420P;
}

void FfmpegJpegEncoder::ConvertFrameInfo(AVFrame const* frame) {
  Oru::PictureInfo_t& picture = m_frameInfo.picture;
  picture.width = frame->width;
  picture.height = frame->height;
  picture.frameRateNum = ReadMetadataInt(frame, "frameRateNum");
  picture.frameRateDen = ReadMetadataInt(frame, "frameRateDen");
  picture.pixelFormat = ConvertToPicturePixelFormat(static_cast<AVPixelFormat>(frame->format), false);
}

// On any failure m_context stays null, which Encode takes as a dropped picture.
void FfmpegJpegEncoder::AllocateEncoderContext(AVFrame const* frame) {
  int const rateNum = ReadMetadataInt(frame, "frameRateNum");
  int const rateDen = ReadMetadataInt(frame, "frameRateDen");
  if (rateNum <= 0 || rateDen <= 0) {
    // FFmpeg opens no encoder without a time base.
    Tz::MyPrintf("FfmpegJpegEncoder:: Picture without a frame rate (%d/%d) not encoded", rateNum, rateDen);
    return;
  }
  AVCodec const* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (codec == nullptr) {
    Tz::MyPrintf("FfmpegJpegEncoder:: Codec not found");
    return;
  }
  Ffmpeg::CodecContextPtr context(avcodec_alloc_context3(codec));
  if (!context) {
    Tz::MyPrintf("FfmpegJpegEncoder:: Could not allocate video codec context");
    return;
  }
  context->pix_fmt = FrameToJpegPixelFormat(frame->format);
  context->width = frame->width;
  context->height = frame->height;
  // The time base is the inverse of the rate: 30000/1001 pictures a second give 1001/30000 of a
  // second.
  context->time_base = AVRational{rateDen, rateNum}; // one frame
  if (avcodec_open2(context.get(), codec, nullptr) < 0) {
    Tz::MyPrintf("FfmpegJpegEncoder:: Could not open codec");
    return;
  }
  ++m_openCount;
  // Stored only once opened, so a context that is set can always be sent frames.
  m_context = std::move(context);
  m_imageCount = 0;
}

void FfmpegJpegEncoder::DeleteEncoderContext() { m_context.reset(); }

AVFrame* FfmpegJpegEncoder::ToEncoderLayout(AVFrame* frame, Ffmpeg::FramePtr& converted) {
  AVPixelFormat const target = m_context->pix_fmt;
  if (frame->format == target) {
    return frame;
  }
  auto const source = static_cast<AVPixelFormat>(frame->format);
  // sws_getCachedContext returns the old context if the parameters match and otherwise frees it
  // and makes a new one. Ownership is therefore released to it first, or the old context would be
  // freed twice.
  m_scaler.reset(sws_getCachedContext(m_scaler.release(), frame->width, frame->height, source, frame->width,
                                      frame->height, target, SWS_BICUBIC | SWS_ACCURATE_RND, nullptr, nullptr,
                                      nullptr));
  if (!m_scaler) {
    Tz::MyPrintf("Unable to create sws context");
    return nullptr;
  }
  converted.reset(av_frame_alloc());
  if (!converted) {
    return nullptr;
  }
  converted->format = target;
  converted->width = frame->width;
  converted->height = frame->height;
  if (av_frame_get_buffer(converted.get(), 0) < 0) {
    return nullptr;
  }
  converted->pts = frame->pts;
  converted->color_range = AVCOL_RANGE_JPEG;
  // The source planes are only read.
  if (sws_scale(m_scaler.get(), frame->data, frame->linesize, 0, frame->height, converted->data, converted->linesize) !=
      frame->height) {
    return nullptr;
  }
  return converted.get();
}

void FfmpegJpegEncoder::ReportSendResult(int result) {
  if (result == 0 || result == AVERROR_INVALIDDATA || result == AVERROR_EOF) {
    return;
  }
  if (result == AVERROR(EAGAIN)) {
    Tz::MyPrintf("FfmpegJpegEncoder::Encode() - send_frame result: input not accepted");
  } else if (result == AVERROR(EINVAL)) {
    Tz::MyPrintf("FfmpegJpegEncoder::Encode() - send_frame result: codec not ready");
  } else if (result == AVERROR(ENOMEM)) {
    Tz::MyPrintf("FfmpegJpegEncoder::Encode() - send_frame result: no mem");
  } else {
    // Only an error not named above condemns the context; the next picture then gets a new
    // encoder.
    m_contextValid.store(false);
    Tz::MyPrintf("FfmpegJpegEncoder::Encode() - send_frame result: %d", result);
  }
}

bool FfmpegJpegEncoder::Encode() {
  AVFrame* taken = nullptr;
  if (!m_queue.Get(taken)) {
    return false; // cancelled
  }
  Ffmpeg::FramePtr frame(taken);
  // A copy of its own keeps the flag readable after the encoder is gone.
  Alive_t const alive = m_alive;
  if (FfmpegDrainFrame::IsMarker(frame.get())) {
    // The MJPEG encoder holds nothing back: no flush. The worker carries on.
    FfmpegDrainFrame::Reach(frame.get(), true);
    return true;
  }
  ConvertFrameInfo(frame.get());
  if (m_frameInfo != m_currentInfo) {
    m_currentInfo = m_frameInfo;
    DeleteEncoderContext();
  }
  // Reads and resets the request in one step, so a Configure arriving later in this picture is
  // kept for the next. The flag starts false, which is harmless for the first picture as there is
  // no context yet.
  if (!m_contextValid.exchange(true)) {
    DeleteEncoderContext();
  }
  if (!m_context) {
    AllocateEncoderContext(frame.get());
    if (!m_context) {
      return true; // this picture is dropped (logged); the next one tries again
    }
  }
  Ffmpeg::FramePtr converted;
  AVFrame* input = ToEncoderLayout(frame.get(), converted);
  if (input == nullptr) {
    Tz::MyPrintf("FfmpegJpegEncoder:: Could not convert the picture");
    return true;
  }
  // Images are independent of one another and of time; the encoder only
  // insists that its input times advance.
  input->pts = m_imageCount++;
  ReportSendResult(avcodec_send_frame(m_context.get(), input));
  // Lets go of the picture before delivery, so a slow subscriber does not hold up the host's
  // memory; the encoder keeps its own reference to whatever it still needs.
  converted.reset();
  frame.reset();

  Ffmpeg::PacketPtr packet(av_packet_alloc());
  if (!packet) {
    Tz::MyPrintf("%s()%d: av_packet_alloc() failed", "Encode", __LINE__);
    return true;
  }
  int errors = 0;
  for (;;) {
    int const result = avcodec_receive_packet(m_context.get(), packet.get());
    if (result == AVERROR_EOF || result == AVERROR(EAGAIN) || result == AVERROR(EINVAL)) {
      break;
    }
    if (result < 0) {
      // Counts errors in a row: seven are retried, the eighth ends the loop, and a received packet
      // starts the count again. This keeps a persistent error from spinning the worker forever.
      if (++errors >= MAX_RECEIVE_ERRORS) {
        break;
      }
      continue;
    }
    errors = 0;
    // The unit holds a reference to the packet's buffer (no copy).
    Oru::AccessUnit const unit(ConvertAvPacketToCBuffer(packet.get()), ImageTime(), Oru::Pcr());
    av_packet_unref(packet.get());
    m_subscribers(Oru::VideoAccessUnit(unit, m_currentInfo));
    if (!alive->load()) {
      return false; // destroyed by a subscriber: touch nothing
    }
  }
  return true;
}
