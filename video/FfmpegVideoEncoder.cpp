#include "video/FfmpegVideoEncoder.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

#include "Oru/AvcEncoder.h"
#include "Oru/Math.h"
#include "Oru/Mpeg2VideoEncoder.h"
#include "Oru/Picture.h"
#include "Tz/MyPrintf.h"
#include "common/FfmpegConvert.h"
#include "video/FfmpegDrainFrame.h"

namespace {

constexpr AVRational BASE_TIME_BASE{1, static_cast<int>(Oru::Pcr::BASE_FREQUENCY)};

int ReadMetadataInt(AVFrame const* frame, char const* key, int fallback) {
  AVDictionaryEntry const* entry = av_dict_get(frame->metadata, key, nullptr, 0);
  int value = fallback;
  if (entry != nullptr && std::sscanf(entry->value, "%d", &value) != 1) {
    value = fallback;
  }
  return value;
}

// The rate a picture was described with ("frameRateNum"/"frameRateDen").
AVRational ReadFrameRate(AVFrame const* frame) {
  return AVRational{ReadMetadataInt(frame, "frameRateNum", 0), ReadMetadataInt(frame, "frameRateDen", 1)};
}

int ClampToInt(int64_t value) { return value < 0 ? 0 : value > INT_MAX ? INT_MAX : static_cast<int>(value); }

} // namespace

template <class Interface>
FfmpegVideoEncoder<Interface>::FfmpegVideoEncoder(Settings_t const& settings)
    : m_settings(settings), m_queue(MAX_QUEUE_SIZE),
      m_worker(Tz::MakeMemberFunctor<&FfmpegVideoEncoder::Encode>(this), settings.threadName,
               Tz::CThread::GetPriority(), Tz::CThread::GetPolicy()),
      m_alive(std::make_shared<std::atomic<bool>>(true)), m_poolLock("FfmpegVideoEncoder"),
      m_configLock("FfmpegVideoEncoder") {
  m_outputInfo.codec = Oru::VideoCodecInfo_t::CODEC_OTHER;
  Init();
}

template <class Interface> FfmpegVideoEncoder<Interface>::~FfmpegVideoEncoder() {
  // From a subscriber's callback on the worker, the worker sees this and
  // leaves without touching the encoder again.
  m_alive->store(false);
  StopWorker();
  // Frames still queued are freed; a drain still waiting is let go.
  m_queue.Clear([](AVFrame* frame) {
    FfmpegDrainFrame::Reach(frame, false);
    av_frame_free(&frame);
  });
  DeleteEncoderContext();
  ReleasePools();
}

template <class Interface> void FfmpegVideoEncoder<Interface>::Init() { m_lastFrameRate = AVRational{0, 0}; }

template <class Interface>
void FfmpegVideoEncoder<Interface>::Configure(Oru::VideoEncoder::VideoEncoderConfig_t const& config) {
  {
    Tz::CAutoLock lock(m_configLock);
    m_config = config;
  }
  m_contextValid.store(false);
}

template <class Interface> void FfmpegVideoEncoder<Interface>::PutPicture(Oru::Picture const& picture) {
  if (!m_started.load()) {
    return;
  }
  std::shared_ptr<Oru::PictureInfo_t> const& info = picture.GetInfo();
  if (!picture.IsValid() || !info || picture.GetWidth() <= 0 || picture.GetHeight() <= 0 ||
      ConvertToAvFramePixelFormat(info->pixelFormat.format) == AV_PIX_FMT_NONE) {
    return; // nothing to encode; never mistaken for a drain
  }
  bool const blocking = m_allowInputBlocking.load();
  if (!blocking && m_queue.Count() >= MAX_QUEUE_SIZE) {
    Tz::MyPrintf("%s()%d: %s:: dropping picture", "PutPicture", __LINE__, m_settings.className);
    return;
  }
  Ffmpeg::FramePtr frame(av_frame_alloc());
  if (!frame) {
    return;
  }
  ConvertPictureToAvFrame(picture, frame.get());
  // The encoder owns pixels the host cannot change while the frame waits.
  if (!CopyPixels(frame.get())) {
    Tz::MyPrintf("%s:: dropping picture, no memory for its copy", m_settings.className);
    return;
  }
  m_ccInsert.SetFrameRateInfo(static_cast<unsigned long>(info->frameRateDen),
                              static_cast<unsigned long>(info->frameRateNum));
  AVFrame* raw = frame.get();
  if (m_queue.Put(raw, blocking ? Tz::CMessageQueue<AVFrame*>::WAIT_FOREVER : 0)) {
    (void)frame.release(); // the queue's entry owns it now
    return;
  }
  if (!blocking) {
    Tz::MyPrintf("%s()%d: %s:: dropping picture", "PutPicture", __LINE__, m_settings.className);
  } else if (!Tz::CThread::IsCurrentCancelled()) {
    Tz::MyPrintf("%s:: Failed to queue packet", m_settings.className);
  }
}

template <class Interface> bool FfmpegVideoEncoder<Interface>::CopyPixels(AVFrame* frame) {
  for (int plane = 0; plane < static_cast<int>(POOL_COUNT); ++plane) {
    AVBufferRef* const shared = frame->buf[plane];
    if (shared == nullptr) {
      continue;
    }
    size_t const size = shared->size;
    AVBufferRef* copy = nullptr;
    {
      // Buffers of the size of this plane, recycled once the encoder lets go
      // of them: no fresh memory (and no page faults) for every picture.
      Tz::CAutoLock lock(m_poolLock);
      if (m_pools[plane] == nullptr || m_poolSizes[plane] != size) {
        av_buffer_pool_uninit(&m_pools[plane]); // buffers still out go when released
        m_pools[plane] = av_buffer_pool_init(size + AV_INPUT_BUFFER_PADDING_SIZE, &av_buffer_allocz);
        m_poolSizes[plane] = size;
      }
      copy = m_pools[plane] != nullptr ? av_buffer_pool_get(m_pools[plane]) : nullptr;
    }
    if (copy == nullptr) {
      return false;
    }
    std::memcpy(copy->data, frame->data[plane], size);
    av_buffer_unref(&frame->buf[plane]); // the host's picture is no longer referenced
    frame->buf[plane] = copy;
    frame->data[plane] = copy->data;
  }
  return true;
}

template <class Interface> void FfmpegVideoEncoder<Interface>::ReceiveCc(Oru::CcPacket_t const& packet) {
  m_ccInsert.ReceiveCc(packet);
}

template <class Interface>
uint64_t FfmpegVideoEncoder<Interface>::Subscribe(Oru::VideoEncoder::AuFunctor_t const& functor) {
  return m_subscribers.Subscribe(functor);
}

template <class Interface>
uint64_t FfmpegVideoEncoder<Interface>::Unsubscribe(Oru::VideoEncoder::AuFunctor_t const& functor) {
  return m_subscribers.Unsubscribe(functor);
}

template <class Interface>
uint64_t FfmpegVideoEncoder<Interface>::SubscribeDelay(Oru::VideoEncoder::DelayFunctor_t const& functor) {
  return m_delaySubscribers.Subscribe(functor);
}

template <class Interface>
uint64_t FfmpegVideoEncoder<Interface>::UnsubscribeDelay(Oru::VideoEncoder::DelayFunctor_t const& functor) {
  return m_delaySubscribers.Unsubscribe(functor);
}

template <class Interface> void FfmpegVideoEncoder<Interface>::Start() { m_started.store(true); }

template <class Interface> void FfmpegVideoEncoder<Interface>::AllowInputBlocking(bool allow) {
  m_allowInputBlocking.store(allow);
}

template <class Interface> bool FfmpegVideoEncoder<Interface>::Drain() {
  // Pictures are ignored from here until Start(). Every call waits for its
  // own marker, so a second drain (also from another thread) returns once
  // everything queued before it has passed.
  m_started.store(false);
  auto const done = std::make_shared<FfmpegDrainMarker>();
  AVFrame* marker = FfmpegDrainFrame::Make(done);
  if (marker == nullptr) {
    return false;
  }
  if (!m_queue.Put(marker)) {
    av_frame_free(&marker);
    return false;
  }
  bool const drained = done->Wait();
  ReleasePools(); // the copies of a burst are not kept past its end
  return drained;
}

template <class Interface> void FfmpegVideoEncoder<Interface>::ReleasePools() {
  Tz::CAutoLock lock(m_poolLock);
  for (AVBufferPool*& pool : m_pools) {
    av_buffer_pool_uninit(&pool); // buffers still out go when released
  }
}

template <class Interface>
std::optional<typename FfmpegVideoEncoder<Interface>::OpenedContext_t>
FfmpegVideoEncoder<Interface>::GetLastOpenedContext() const {
  Tz::CAutoLock lock(m_configLock);
  return m_lastOpened;
}

template <class Interface>
typename FfmpegVideoEncoder<Interface>::StreamKey_t FfmpegVideoEncoder<Interface>::GetStreamKey(AVFrame const* frame) {
  StreamKey_t key;
  key.width = frame->width;
  key.height = frame->height;
  key.format = frame->format;
  key.rate = ReadFrameRate(frame);
  key.interlaced = (frame->flags & AV_FRAME_FLAG_INTERLACED) != 0;
  if (frame->sample_aspect_ratio.num > 0 && frame->sample_aspect_ratio.den > 0) {
    av_reduce(&key.aspect.num, &key.aspect.den, frame->sample_aspect_ratio.num, frame->sample_aspect_ratio.den,
              INT_MAX);
  }
  return key;
}

template <class Interface>
void FfmpegVideoEncoder<Interface>::LogOpenFailure(char const* what, StreamKey_t const& key) {
  if (m_failedKey && *m_failedKey == key && m_failedWhat == what) {
    return; // the same cause again: logged once
  }
  m_failedKey = key;
  m_failedWhat = what;
  Tz::MyPrintf("%s:: %s", m_settings.className, what);
}

template <class Interface> void FfmpegVideoEncoder<Interface>::AllocateEncoderContext(AVFrame const* frame) {
  StreamKey_t const key = GetStreamKey(frame);
  AVCodec const* codec = avcodec_find_encoder(m_settings.codecId);
  if (codec == nullptr) {
    LogOpenFailure("Codec not found", key);
    return;
  }
  Ffmpeg::CodecContextPtr context(avcodec_alloc_context3(codec));
  if (!context) {
    LogOpenFailure("Could not allocate video codec context", key);
    return;
  }
  Oru::VideoEncoder::VideoEncoderConfig_t config;
  {
    Tz::CAutoLock lock(m_configLock);
    config = m_config;
  }
  AVCodecContext* c = context.get();
  c->pix_fmt = static_cast<AVPixelFormat>(frame->format);
  c->thread_count = ClampToInt(config.threadCount);
  c->width = frame->width;
  c->height = frame->height;
  // One tick of the time base is one frame.
  c->time_base = AVRational{key.rate.den, key.rate.num};
  // Tells the encoder the rate of its input; it also sets the published delay.
  c->framerate = key.rate;
  if (config.gopSize != 0) {
    c->gop_size = config.gopSize;
  }
  if (config.openGop) {
    c->flags &= ~AV_CODEC_FLAG_CLOSED_GOP;
  } else {
    c->flags |= AV_CODEC_FLAG_CLOSED_GOP;
  }
  if (key.interlaced) {
    c->flags |= AV_CODEC_FLAG_INTERLACED_DCT;
  }
  if (config.displayAspectNum != 0 && config.displayAspectDen != 0) {
    c->sample_aspect_ratio = AVRational{static_cast<int>(config.displayAspectNum * frame->height),
                                        static_cast<int>(config.displayAspectDen * frame->width)};
  } else if (frame->sample_aspect_ratio.num > 0 && frame->sample_aspect_ratio.den > 0) {
    c->sample_aspect_ratio = frame->sample_aspect_ratio; // the picture's own, when none is configured
  }
  if (config.bitRate != 0) {
    c->bit_rate = config.bitRate;
    if (config.bitRate == config.maxBitRate) {
      c->rc_buffer_size = ClampToInt(config.bitRate);
      c->rc_max_rate = config.bitRate;
      c->rc_min_rate = config.bitRate;
      if (m_settings.mpeg2) {
        c->bit_rate_tolerance = ClampToInt(config.bitRate);
        c->qmin = 17;
        c->qmax = 27;
      }
    } else {
      c->rc_buffer_size = m_settings.mpeg2 ? config.maxBitRate / 2 : config.maxBitRate;
      c->rc_max_rate = config.maxBitRate;
      c->rc_min_rate = config.bitRate / 2;
    }
  }
  if (m_settings.mpeg2) {
    if (config.profile != 0) {
      c->profile = ConvertVideoProfileToAvProfile(config.profile);
      c->level = AV_LEVEL_UNKNOWN;
    }
  } else if (config.profile != 0 && config.level != 0) {
    c->profile = ConvertVideoProfileToAvProfile(config.profile);
    c->level = ConvertVideoLevelToAvAvcLevel(config.level);
  }
  Ffmpeg::DictionaryPtr options;
  if (m_settings.mpeg2 && (c->flags & AV_CODEC_FLAG_CLOSED_GOP) != 0) {
    // FFmpeg's MPEG-2 encoder opens closed groups of pictures only with its
    // scene-change detection off.
    AVDictionary* raw = nullptr;
    av_dict_set(&raw, "sc_threshold", "1000000000", 0);
    options.reset(raw);
  }
  AVDictionary* remaining = options.release();
  int const result = avcodec_open2(c, codec, &remaining);
  options.reset(remaining);
  if (result < 0) {
    // Nothing is kept: the next picture tries again.
    LogOpenFailure("Could not open codec", key);
    return;
  }
  m_failedKey.reset();
  m_failedWhat = nullptr;
  OpenedContext_t opened{};
  opened.width = c->width;
  opened.height = c->height;
  opened.pixelFormat = c->pix_fmt;
  opened.timeBase = c->time_base;
  opened.framerate = c->framerate;
  opened.sampleAspectRatio = c->sample_aspect_ratio;
  opened.threadCount = c->thread_count;
  opened.gopSize = c->gop_size;
  opened.flags = c->flags;
  opened.bitRate = c->bit_rate;
  opened.bitRateTolerance = c->bit_rate_tolerance;
  opened.rcBufferSize = c->rc_buffer_size;
  opened.rcMaxRate = c->rc_max_rate;
  opened.rcMinRate = c->rc_min_rate;
  opened.qmin = c->qmin;
  opened.qmax = c->qmax;
  opened.profile = c->profile;
  opened.level = c->level;
  {
    Tz::CAutoLock lock(m_configLock);
    m_lastOpened = opened;
  }
  ++m_openCount;
  m_context = std::move(context);
  m_contextKey = key;
  m_lastSentPts = AV_NOPTS_VALUE;
  m_ptsOrigin = AV_NOPTS_VALUE;
}

template <class Interface> void FfmpegVideoEncoder<Interface>::DeleteEncoderContext() { m_context.reset(); }

template <class Interface> bool FfmpegVideoEncoder<Interface>::RetireEncoderContext(Alive_t const& alive) {
  if (!m_context) {
    return true;
  }
  // Lookahead and reordered pictures come out here rather than vanish.
  ReportSendResult(avcodec_send_frame(m_context.get(), nullptr));
  if (!ReceivePackets(alive, true) || !PublishDelay(alive)) {
    return false;
  }
  DeleteEncoderContext();
  m_lastSentPts = AV_NOPTS_VALUE;
  return true;
}

template <class Interface> void FfmpegVideoEncoder<Interface>::AssignTimestamp(AVFrame* frame) {
  if (frame->pts == AV_NOPTS_VALUE) {
    // Frames without a time (a deinterlacer's, say) follow the previous one
    // by one frame.
    AVRational const rate = ReadFrameRate(frame);
    int64_t const duration =
        rate.num > 0 && rate.den > 0 ? Oru::Math::Scale(Oru::Pcr::BASE_FREQUENCY, rate.den, rate.num) : 0;
    frame->pts = m_lastInputPts == AV_NOPTS_VALUE ? 0 : m_lastInputPts + duration;
  }
  m_lastInputPts = frame->pts;
}

template <class Interface> void FfmpegVideoEncoder<Interface>::ReportSendResult(int result) {
  char const* name = m_settings.className;
  if (result == 0 || result == AVERROR_INVALIDDATA || result == AVERROR_EOF) {
    return;
  }
  if (result == AVERROR(EAGAIN)) {
    Tz::MyPrintf("%s::Encode() - send_frame result: input not accepted", name);
  } else if (result == AVERROR(EINVAL)) {
    Tz::MyPrintf("%s::Encode() - send_frame result: codec not ready", name);
  } else if (result == AVERROR(ENOMEM)) {
    Tz::MyPrintf("%s::Encode() - send_frame result: no mem", name);
  } else {
    m_contextValid.store(false); // the next frame starts a new encoder
    Tz::MyPrintf("%s::Encode() - send_frame result: %d", name, result);
  }
}

template <class Interface>
bool FfmpegVideoEncoder<Interface>::Deliver(Oru::AccessUnit const& unit, Alive_t const& alive) {
  m_subscribers(Oru::VideoAccessUnit(unit, m_outputInfo));
  return alive->load(); // false: destroyed by a subscriber, touch nothing
}

template <class Interface>
bool FfmpegVideoEncoder<Interface>::ReceivePackets(Alive_t const& alive, bool endOfSequence) {
  Ffmpeg::PacketPtr packet(av_packet_alloc());
  if (!packet) {
    Tz::MyPrintf("%s()%d: av_packet_alloc() failed", "Encode", __LINE__);
    return true;
  }
  // An MPEG-2 sequence that ends gets its end code after its last unit, so
  // that a decoder gives up the picture it holds before the next sequence
  // (of another size, say) starts.
  bool const holdLast = endOfSequence && m_settings.mpeg2;
  std::optional<Oru::AccessUnit> held;
  int errors = 0;
  for (;;) {
    AVCodecContext* context = m_context.get();
    int const result = avcodec_receive_packet(context, packet.get());
    if (result == AVERROR_EOF || result == AVERROR(EAGAIN) || result == AVERROR(EINVAL)) {
      break;
    }
    if (result < 0) {
      if (++errors >= MAX_RECEIVE_ERRORS) {
        break;
      }
      continue;
    }
    errors = 0;
    av_packet_rescale_ts(packet.get(), context->time_base, BASE_TIME_BASE);
    if (m_ptsOrigin != AV_NOPTS_VALUE) {
      packet->pts = packet->pts != AV_NOPTS_VALUE ? packet->pts + m_ptsOrigin : AV_NOPTS_VALUE;
      packet->dts = packet->dts != AV_NOPTS_VALUE ? packet->dts + m_ptsOrigin : AV_NOPTS_VALUE;
    }
    // The unit holds a reference to the packet's buffer: no byte is copied,
    // and a subscriber that keeps the unit keeps valid bytes.
    Oru::AccessUnit unit(ConvertAvPacketToCBuffer(packet.get()), ConvertAvPtsToPts(packet->pts),
                         ConvertAvPtsToPts(packet->dts));
    av_packet_unref(packet.get());
    if (holdLast) {
      if (held && !Deliver(*held, alive)) {
        return false;
      }
      held = std::move(unit);
    } else if (!Deliver(unit, alive)) {
      return false;
    }
  }
  if (held) {
    Tz::CSlice<unsigned char> const& bytes = held->GetData();
    Tz::CSlice<unsigned char> ended = Tz::CSlice<unsigned char>::Allocate(bytes.GetSize() + 4);
    std::copy_n(bytes.GetData(), bytes.GetSize(), ended.GetData());
    unsigned char const endCode[4] = {0x00, 0x00, 0x01, 0xB7};
    std::copy_n(endCode, 4, ended.GetData() + bytes.GetSize());
    if (!Deliver(Oru::AccessUnit(ended, held->GetPts(), held->GetDts()), alive)) {
      return false;
    }
  }
  return true;
}

template <class Interface> bool FfmpegVideoEncoder<Interface>::PublishDelay(Alive_t const& alive) {
  if (!m_context) {
    return true;
  }
  AVRational const rate = m_context->framerate;
  if (rate.num <= 0 || rate.den <= 0 || (rate.num == m_lastFrameRate.num && rate.den == m_lastFrameRate.den)) {
    return true;
  }
  m_lastFrameRate = rate;
  int64_t threads = 0;
  {
    Tz::CAutoLock lock(m_configLock);
    threads = m_config.threadCount < 0 ? 0 : m_config.threadCount;
  }
  uint64_t const ticks = static_cast<uint64_t>(rate.den) * static_cast<uint64_t>(threads) *
                         static_cast<uint64_t>(Oru::Pcr::BASE_FREQUENCY) / static_cast<uint64_t>(rate.num);
  m_delaySubscribers(Oru::Pcr(static_cast<int64_t>(ticks), 0));
  return alive->load();
}

template <class Interface> bool FfmpegVideoEncoder<Interface>::Encode() {
  AVFrame* taken = nullptr;
  if (!m_queue.Get(taken)) {
    return false; // cancelled
  }
  Ffmpeg::FramePtr frame(taken);
  Alive_t const alive = m_alive;

  if (FfmpegDrainFrame::IsMarker(frame.get())) {
    // No captions for the marker; the open encoder is flushed to its end
    // and the next frame opens a new one.
    if (!RetireEncoderContext(alive)) {
      return false;
    }
    m_contextValid.store(false);
    m_lastInputPts = AV_NOPTS_VALUE;
    m_droppingStale = false;
    FfmpegDrainFrame::Reach(frame.get(), true);
    return true;
  }

  if (!m_contextValid.exchange(true) && !RetireEncoderContext(alive)) {
    return false; // reconfigured: the old encoder's pictures were delivered first
  }
  AssignTimestamp(frame.get());
  if (m_context && !(GetStreamKey(frame.get()) == m_contextKey) && !RetireEncoderContext(alive)) {
    return false; // size, format, rate or interlacing changed
  }
  if (!m_context) {
    AllocateEncoderContext(frame.get());
    if (!m_context) {
      return true; // the picture is dropped; the next one tries again
    }
  }

  AVCodecContext* context = m_context.get();
  if (m_ptsOrigin == AV_NOPTS_VALUE) {
    // Times count from the encoder's first frame, so that rounding to whole
    // frames of the time base moves none of them.
    m_ptsOrigin = frame->pts;
  }
  int64_t const pts = av_rescale_q(frame->pts - m_ptsOrigin, BASE_TIME_BASE, context->time_base);
  if (m_lastSentPts != AV_NOPTS_VALUE && pts <= m_lastSentPts) {
    // The encoder refuses a time that does not advance; the frame goes, the
    // encoder stays.
    if (!m_droppingStale) {
      m_droppingStale = true;
      Tz::MyPrintf("%s:: Dropping pictures whose time does not advance", m_settings.className);
    }
    return true;
  }
  m_droppingStale = false;
  m_ccInsert.InsertCcIntoFrame(frame.get()); // matched on the 90 kHz time
  frame->pts = pts;
  m_lastSentPts = pts;
  ReportSendResult(avcodec_send_frame(context, frame.get()));
  frame.reset();
  if (!ReceivePackets(alive)) {
    return false;
  }
  return PublishDelay(alive);
}

template class FfmpegVideoEncoder<Oru::AvcEncoder>;
template class FfmpegVideoEncoder<Oru::Mpeg2VideoEncoder>;
