/*
 * Moves coded units from the host's thread to a worker and decodes them there. PutAu drops a unit
 * or queues a copy of it; Decode takes one queue item per step, sends it to the codec context,
 * collects the frames and calls the delay subscribers last. Drain and Restart send a marker
 * through the same queue, so it arrives behind the units queued before it. Configure only stores
 * the thread count and clears m_contextValid, and the worker retires the old context when the next
 * packet comes.
 */
#include "video/FfmpegVideoDecoder.h"

#include "Oru/AvcDecoder.h"
#include "Oru/HevcDecoder.h"
#include "Oru/Jpeg2000Decoder.h"
#include "Oru/Mpeg2VideoDecoder.h"
#include "Oru/VideoAccessUnit.h"
#include "Oru/VideoCodecInfo.h"
#include "Tz/MyPrintf.h"
#include "common/FfmpegConvert.h"

#include <cstring>

namespace {

// Both halves pass through uint32_t so that a negative den is not sign-extended over num. 16/9
// packs to 0x0000001000000009, and GetUnitAspectRatio undoes it.
uint64_t PackRational(int32_t num, int32_t den) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(num)) << 32) | static_cast<uint32_t>(den);
}

} // namespace

template <class Interface>
FfmpegVideoDecoder<Interface>::FfmpegVideoDecoder(Settings_t const& settings)
    : m_settings(settings), m_queue(settings.queueSize),
      m_worker(Tz::MakeMemberFunctor<&FfmpegVideoDecoder::Decode>(this), settings.threadName,
               Tz::CThread::GetPriority(), Tz::CThread::GetPolicy()),
      m_frame(av_frame_alloc()) {
  Init();
}

template <class Interface> FfmpegVideoDecoder<Interface>::~FfmpegVideoDecoder() {
  // The worker uses the queue and the context, so it must have stopped before either is emptied.
  StopWorker();
  // Packets still queued are freed; a drain still waiting is woken with a
  // failure.
  m_queue.Clear([](Item_t& item) {
    av_packet_free(&item.packet);
    if (item.marker) {
      item.marker->Reach(false);
    }
  });
  DeleteDecoderContext();
}

template <class Interface> int64_t FfmpegVideoDecoder<Interface>::GetThreadCount() const {
  // A count FFmpeg cannot take means "let FFmpeg choose", as 0 does.
  int64_t const threads = m_threadCount.load();
  return threads < 0 || threads > INT32_MAX ? 0 : threads;
}

// PublishDelay rejects a rate with a zero in it, so 0/0 matches no real rate and the first known
// one gets published.
template <class Interface> void FfmpegVideoDecoder<Interface>::Init() { m_lastFrameRate = AVRational{0, 0}; }

template <class Interface> void FfmpegVideoDecoder<Interface>::Configure(Oru::VideoDecoder::Config_t const& config) {
  // The count is stored before the flag is cleared, so a worker that sees the cleared flag also
  // reads the new count.
  m_threadCount.store(config.threadCount);
  m_contextValid.store(false);
}

template <class Interface>
uint64_t FfmpegVideoDecoder<Interface>::Subscribe(Oru::VideoDecoder::PictureFunctor_t const& functor) {
  return m_proxy.Subscribe(functor);
}

template <class Interface>
uint64_t FfmpegVideoDecoder<Interface>::Unsubscribe(Oru::VideoDecoder::PictureFunctor_t const& functor) {
  return m_proxy.Unsubscribe(functor);
}

template <class Interface> void FfmpegVideoDecoder<Interface>::AllowInputBlocking(bool allow) {
  m_allowInputBlocking.store(allow);
}

template <class Interface> bool FfmpegVideoDecoder<Interface>::ReportDrop(char const* what) {
  Tz::MyPrintf("%s:: Dropping %s.", m_settings.className, what);
  this->m_droppedFramesDelegate();
  return true;
}

// Keeps the last slots for frames that others depend on: with a capacity of 90, B frames go from
// 88 queued on, P frames from 89 and the rest at 90. Adding to the count rather than subtracting
// from the capacity avoids unsigned wrap-around for a capacity below 2.
template <class Interface> bool FfmpegVideoDecoder<Interface>::DropByFrameType(int frameType) {
  if (m_allowInputBlocking.load()) {
    return false;
  }
  uint32_t const queued = m_queue.Count();
  uint32_t const capacity = m_settings.queueSize;
  switch (frameType) {
  case Oru::VideoAccessUnit::FRAME_TYPE_B:
    return queued + 2 >= capacity ? ReportDrop("B frame") : false;
  case Oru::VideoAccessUnit::FRAME_TYPE_P:
    return queued + 1 >= capacity ? ReportDrop("P frame") : false;
  case Oru::VideoAccessUnit::FRAME_TYPE_I:
    return queued >= capacity ? ReportDrop("I frame") : false;
  default:
    return queued >= capacity ? ReportDrop("unknown frame") : false;
  }
}

template <class Interface> bool FfmpegVideoDecoder<Interface>::DropWhenFull() {
  if (m_allowInputBlocking.load() || m_queue.Count() < m_settings.queueSize) {
    return false;
  }
  return ReportDrop("frame");
}

template <class Interface>
Ffmpeg::PacketPtr FfmpegVideoDecoder<Interface>::MakePacket(Tz::CSlice<unsigned char> const& data, int64_t pts) {
  Ffmpeg::PacketPtr packet(av_packet_alloc());
  if (!packet || data.GetSize() > static_cast<uint64_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) ||
      av_new_packet(packet.get(), static_cast<int>(data.GetSize())) < 0) {
    Tz::MyPrintf("%s:: Failed to initialize packet", m_settings.className);
    return nullptr;
  }
  if (data.GetSize() > 0) {
    std::memcpy(packet->data, data.GetData(), data.GetSize());
  }
  packet->pts = pts;
  return packet;
}

template <class Interface> bool FfmpegVideoDecoder<Interface>::QueuePacket(Ffmpeg::PacketPtr packet) {
  AVPacket* raw = packet.get();
  // When Put fails, packet still owns the memory and frees it. After success raw is left alone,
  // since the worker may already have freed it.
  if (!m_queue.Put(Item_t{raw, nullptr}, MAX_ENQUEUE_WAIT_MS)) {
    Tz::MyPrintf("%s:: Failed to queue packet", m_settings.className);
    return false;
  }
  (void)packet.release(); // the queue's entry owns it now
  return true;
}

template <class Interface> void FfmpegVideoDecoder<Interface>::StoreAspectRatio(Oru::VideoCodecInfo_t const& info) {
  m_unitAspectRatio.store(
      PackRational(static_cast<int32_t>(info.aspectRatioNum), static_cast<int32_t>(info.aspectRatioDen)));
}

template <class Interface> AVRational FfmpegVideoDecoder<Interface>::GetUnitAspectRatio() const {
  uint64_t const packed = m_unitAspectRatio.load();
  return AVRational{static_cast<int32_t>(packed >> 32), static_cast<int32_t>(packed & 0xFFFFFFFFu)};
}

template <class Interface> void FfmpegVideoDecoder<Interface>::PutAu(Oru::VideoAccessUnit const& unit) {
  if (unit.GetData().GetSize() == 0) {
    return; // nothing to decode (FFmpeg would refuse the empty packet with a line each time)
  }
  // Tested before MakePacket so that a dropped unit costs no copy.
  if (DropByFrameType(unit.GetFrameType())) {
    return;
  }
  Ffmpeg::PacketPtr packet = MakePacket(unit.GetData(), ConvertPtsToAvPts(unit.GetPts()));
  if (!packet) {
    return;
  }
  // Aspect ratio and hook come before the queue, because the worker may take the packet the moment
  // it is in.
  StoreAspectRatio(unit.GetCodecInfo());
  BeforeQueue(unit);
  QueuePacket(std::move(packet));
}

// Must not be called on the worker, for example from a delay subscriber: it is the worker that
// reaches the marker this call waits for.
template <class Interface> bool FfmpegVideoDecoder<Interface>::QueueMarkerAndWait() {
  // Each caller waits for its own marker: drains from several threads at
  // once do not release one another.
  auto marker = std::make_shared<FfmpegDrainMarker>();
  if (!m_queue.Put(Item_t{nullptr, marker})) {
    return false;
  }
  if (!marker->Wait()) {
    return false; // discarded: the decoder is going away
  }
  // The worker has handed over its frames by now; the proxy's own thread may still be delivering
  // them.
  return m_proxy.Drain();
}

template <class Interface> bool FfmpegVideoDecoder<Interface>::Drain() { return QueueMarkerAndWait(); }

template <class Interface> bool FfmpegVideoDecoder<Interface>::Restart() { return QueueMarkerAndWait(); }

template <class Interface> void FfmpegVideoDecoder<Interface>::AllocateDecoderContext() {
  AVCodec const* codec = avcodec_find_decoder(m_settings.codecId);
  if (codec == nullptr) {
    Tz::MyPrintf("%s:: Codec not found", m_settings.className);
  }
  m_context.reset(avcodec_alloc_context3(codec));
  if (m_context == nullptr) {
    Tz::MyPrintf("%s:: Could not allocate video codec context", m_settings.className);
    return;
  }
  m_context->thread_count = static_cast<int>(GetThreadCount());
  m_context->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  // A context that fails to open stays in place: Decode sees that it is not open, reports each
  // unit and does not try again until the context is retired.
  if (avcodec_open2(m_context.get(), codec, nullptr) < 0) {
    Tz::MyPrintf("%s:: Could not open codec", m_settings.className);
  }
}

template <class Interface> void FfmpegVideoDecoder<Interface>::DeleteDecoderContext() { m_context.reset(); }

template <class Interface> void FfmpegVideoDecoder<Interface>::RetireContext() {
  // A null packet starts FFmpeg's flush, which ReceiveFrames follows to end of stream. A flushed
  // context takes no more input and is deleted; the next packet finds m_context null and gets a
  // new one.
  if (m_context != nullptr && avcodec_is_open(m_context.get()) && avcodec_send_packet(m_context.get(), nullptr) == 0) {
    ReceiveFrames(true);
  }
  DeleteDecoderContext();
}

template <class Interface> void FfmpegVideoDecoder<Interface>::ReceiveFrames(bool flushed) {
  // A decoding error of one frame (reported here with frame threads) is
  // skipped and the frames behind it still come; only end of stream and "more
  // input needed" end the loop. The bound guards against a decoder that would
  // fail forever.
  int result = 0;
  int failures = 0;
  do {
    result = avcodec_receive_frame(m_context.get(), m_frame.get());
    if (result == 0) {
      failures = 0;
      HandleFrame(m_context.get(), m_frame.get());
    } else if (result != AVERROR_EOF && result != AVERROR(EAGAIN)) {
      ++failures;
    }
    av_frame_unref(m_frame.get());
  } while (result != AVERROR_EOF && result != AVERROR(EAGAIN) && failures < MAX_RECEIVE_FAILURES);
  AfterReceive(m_context.get(), flushed);
}

template <class Interface> bool FfmpegVideoDecoder<Interface>::PublishPendingDelays() {
  if (m_pendingDelays.empty()) {
    return true;
  }
  // The delays and the alive flag are held in locals because a subscriber may destroy the decoder,
  // and its members with it, in mid-loop.
  std::vector<Oru::Pcr> delays;
  delays.swap(m_pendingDelays);
  std::shared_ptr<std::atomic<bool>> const alive = m_alive;
  for (Oru::Pcr const& delay : delays) {
    if (!alive->load()) {
      return false;
    }
    this->m_delayDelegate(delay); // may destroy the decoder
  }
  return alive->load();
}

// With detailedSendLog false, EINVAL and ENOMEM fall to the last branch, which prints the number,
// -22 for EINVAL on Linux.
template <class Interface> void FfmpegVideoDecoder<Interface>::ReportSendResult(int result) {
  char const* name = m_settings.className;
  if (result == 0 || result == AVERROR_EOF) {
    return;
  }
  if (result == AVERROR(EAGAIN)) {
    Tz::MyPrintf("%s::Decode() - send_packet result: input not accepted", name);
  } else if (result == AVERROR_INVALIDDATA) {
    if (!m_settings.detailedSendLog) {
      Tz::MyPrintf("%s::Decode() - send_packet result: invalid data", name);
    }
  } else if (m_settings.detailedSendLog && result == AVERROR(EINVAL)) {
    Tz::MyPrintf("%s::Decode() - send_packet result: codec not ready", name);
  } else if (m_settings.detailedSendLog && result == AVERROR(ENOMEM)) {
    Tz::MyPrintf("%s::Decode() - send_packet result: no mem", name);
  } else {
    Tz::MyPrintf("%s::Decode() - send_packet result: %d", name, result);
  }
}

template <class Interface> bool FfmpegVideoDecoder<Interface>::Decode() {
  Item_t item;
  if (!m_queue.Get(item)) {
    return false;
  }
  if (item.packet == nullptr) {
    // A drain: the context is flushed to its end and the next unit starts a
    // new one. The caller is released after the delay subscribers ran.
    RetireContext();
    bool const alive = PublishPendingDelays();
    if (item.marker) {
      // The item is local and shares the marker, so the waiter is released even when the decoder
      // is gone, and then gets false.
      item.marker->Reach(alive);
    }
    return alive;
  }
  Ffmpeg::PacketPtr packet(item.packet);
  // The flag is set before the old context is retired, so a Configure that arrives meanwhile
  // clears it again and is honoured at the next packet.
  if (!m_contextValid.exchange(true)) {
    RetireContext();
  }
  if (m_context == nullptr) {
    AllocateDecoderContext();
  }
  if (m_context == nullptr || !avcodec_is_open(m_context.get())) {
    // Nothing can decode: report the unit as FFmpeg would an unopened context.
    ReportSendResult(AVERROR(EINVAL));
    return PublishPendingDelays();
  }
  ReportSendResult(avcodec_send_packet(m_context.get(), packet.get()));
  packet.reset();
  ReceiveFrames(false);
  return PublishPendingDelays();
}

template <class Interface> void FfmpegVideoDecoder<Interface>::HandleFrame(AVCodecContext* context, AVFrame* decoded) {
  // The clone is a new reference, since ReceiveFrames unreferences the decoded frame right after
  // this call.
  DeliverFrame(av_frame_clone(decoded), context->framerate, false);
}

template <class Interface> void FfmpegVideoDecoder<Interface>::AfterReceive(AVCodecContext* context, bool flushed) {
  (void)flushed;
  PublishDelay(context->framerate);
}

template <class Interface>
void FfmpegVideoDecoder<Interface>::DeliverFrame(AVFrame* clone, AVRational rate, bool field) {
  if (clone == nullptr) {
    return;
  }
  SetAvFrameMetadata(clone, rate, field);
  // Replaces the ratio FFmpeg read from the stream with the last one given to StoreAspectRatio.
  clone->sample_aspect_ratio = GetUnitAspectRatio();
  // The hook runs after the labels, so what it sets is what the proxy gets.
  AdjustFrame(clone);
  m_proxy.PutFrame(clone);
}

// The delay is one frame duration per thread: 30000/1001 with 4 threads gives 1001 * 4 * 90000 /
// 30000 = 12012 ticks, and a thread count of 0 gives 0. A new thread count at an unchanged rate is
// not published.
template <class Interface> void FfmpegVideoDecoder<Interface>::PublishDelay(AVRational rate) {
  if (rate.num == 0 || rate.den == 0 || (rate.num == m_lastFrameRate.num && rate.den == m_lastFrameRate.den)) {
    return;
  }
  m_lastFrameRate = rate;
  uint64_t const ticks = static_cast<uint64_t>(rate.den) * static_cast<uint64_t>(GetThreadCount()) *
                         static_cast<uint64_t>(Oru::Pcr::BASE_FREQUENCY) / static_cast<uint64_t>(rate.num);
  m_pendingDelays.emplace_back(static_cast<int64_t>(ticks), 0);
}

// The member bodies are in this file, so a decoder for another interface needs its own line here
// or it will not link.
template class FfmpegVideoDecoder<Oru::AvcDecoder>;
template class FfmpegVideoDecoder<Oru::Mpeg2VideoDecoder>;
template class FfmpegVideoDecoder<Oru::HevcDecoder>;
template class FfmpegVideoDecoder<Oru::Jpeg2000Decoder>;
