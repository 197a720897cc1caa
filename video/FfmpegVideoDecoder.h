#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "Oru/Pcr.h"
#include "Oru/VideoDecoder.h"
#include "Tz/CMessageQueue.h"
#include "Tz/CSlice.h"
#include "Tz/CThread.h"
#include "common/FfmpegPtr.h"
#include "video/FfmpegDrainMarker.h"
#include "video/FfmpegFrameToPictureProxy.h"

namespace Oru {
class VideoAccessUnit;
struct VideoCodecInfo_t;
} // namespace Oru

// Engine shared by the framework's coded-video decoders (AVC, MPEG-2, HEVC,
// JPEG 2000). `PutAu` copies each access unit into an AVPacket and queues it;
// a worker thread feeds the packets to FFmpeg, labels the decoded frames with
// frame rate and aspect ratio and hands them to a frame-to-picture proxy,
// which calls the picture subscribers on its own thread. The worker also
// publishes the decoding delay.
//
// The most derived class starts the worker at the end of its constructor
// (`StartWorker`) and stops it first thing in its destructor (`StopWorker`),
// so the worker never runs a hook of a class that is not fully there.
//
// A codec context is never dropped with frames inside: whenever the worker
// retires one (a drain, `Configure`, a restart) it flushes it first and
// delivers what it held. The decoder may be destroyed from any of its
// callbacks: delay subscribers are called last in a worker step, and the
// worker touches nothing of the decoder after a call that destroyed it.
template <class Interface> class FfmpegVideoDecoder : public Interface {
public:
  static constexpr long MAX_ENQUEUE_WAIT_MS = 2000;
  // Receive errors in a row after which the worker stops asking for frames
  // for the current packet.
  static constexpr int MAX_RECEIVE_FAILURES = 64;

  ~FfmpegVideoDecoder() override;

  void Configure(Oru::VideoDecoder::Config_t const& config) override;
  void PutAu(Oru::VideoAccessUnit const& unit) override;
  uint64_t Subscribe(Oru::VideoDecoder::PictureFunctor_t const& functor) override;
  uint64_t Unsubscribe(Oru::VideoDecoder::PictureFunctor_t const& functor) override;
  bool Drain() override;
  void AllowInputBlocking(bool allow) override;

protected:
  struct Settings_t {
    char const* className;  // prefix of every log line, "FfmpegAvcDecoder"
    char const* threadName; // "ORU-FfAvcDec"
    AVCodecID codecId;
    uint32_t queueSize;
    bool detailedSendLog; // HEVC, JPEG 2000: EINVAL and ENOMEM have their own lines, invalid data is silent
  };

  explicit FfmpegVideoDecoder(Settings_t const& settings);

  void StartWorker() { m_worker.Run(); }
  void StopWorker() {
    m_alive->store(false);
    m_worker.Cancel();
  }

  // With blocking disallowed: drops the unit when the queue is too full for
  // its frame type (B at two below capacity, P at one below, the rest at
  // capacity), logs the drop and calls the dropped-frames subscribers.
  bool DropByFrameType(int frameType);
  // With blocking disallowed: drops any unit once the queue is full.
  bool DropWhenFull();
  // A packet holding a copy of `data` with presentation time `pts`; null
  // (and logged) when it cannot be made.
  Ffmpeg::PacketPtr MakePacket(Tz::CSlice<unsigned char> const& data, int64_t pts);
  // Queues `packet`, waiting at most MAX_ENQUEUE_WAIT_MS for a free slot.
  bool QueuePacket(Ffmpeg::PacketPtr packet);
  void StoreAspectRatio(Oru::VideoCodecInfo_t const& info);
  AVRational GetUnitAspectRatio() const;

  // Hooks run on the host's thread while PutAu holds the unit's packet.
  virtual void BeforeQueue(Oru::VideoAccessUnit const& unit) { (void)unit; }
  // Hooks run on the worker. `HandleFrame` gets each decoded frame (the
  // decoder's own, unreferenced after the call).
  virtual void HandleFrame(AVCodecContext* context, AVFrame* decoded);
  virtual void AfterReceive(AVCodecContext* context, bool flushed);
  // Adjusts a clone just before it goes to the proxy.
  virtual void AdjustFrame(AVFrame* clone) { (void)clone; }

  // Labels `clone` (rate, field, aspect ratio) and hands it to the proxy.
  void DeliverFrame(AVFrame* clone, AVRational rate, bool field);
  // Publishes threadCount frame durations at `rate` when the rate is known
  // and differs from the last one published. The subscribers are called at
  // the end of the worker's step.
  void PublishDelay(AVRational rate);
  void InvalidateContext() { m_contextValid.store(false); }
  // Like Drain: returns once every unit queued before has been decoded and
  // delivered, the old context flushed to its end; the next unit starts a
  // new context.
  bool Restart();
  uint32_t GetQueuedPacketCount() { return m_queue.Count(); }
  char const* ClassName() const { return m_settings.className; }

private:
  void Init();
  int64_t GetThreadCount() const;
  // A packet, or a drain marker (packet null).
  struct Item_t {
    AVPacket* packet = nullptr;
    FfmpegDrainMarkerPtr marker;
  };

  void AllocateDecoderContext();
  void DeleteDecoderContext();
  // Flushes an open context to its end, delivering every frame it still
  // holds, and deletes it.
  void RetireContext();
  // Takes every frame FFmpeg has ready; `flushed` after a flush.
  void ReceiveFrames(bool flushed);
  // Calls the delay subscribers with what PublishDelay collected; false when
  // one of them destroyed the decoder.
  bool PublishPendingDelays();
  bool Decode();
  bool QueueMarkerAndWait();
  void ReportSendResult(int result);
  bool ReportDrop(char const* what);

  Settings_t const m_settings;
  FfmpegFrameToPictureProxy m_proxy;
  Ffmpeg::CodecContextPtr m_context; // worker only (and the destructor)
  Tz::CMessageQueue<Item_t> m_queue;
  Tz::CThread m_worker;
  Ffmpeg::FramePtr m_frame;
  // Cleared when destruction begins; the worker keeps its own reference, so
  // it can tell after a callback that the decoder is gone.
  std::shared_ptr<std::atomic<bool>> m_alive = std::make_shared<std::atomic<bool>>(true);
  std::vector<Oru::Pcr> m_pendingDelays; // worker only
  // Written by the host's thread, read by the worker: the pair is packed
  // into one word so a frame sees both halves of the same unit.
  std::atomic<uint64_t> m_unitAspectRatio{0};
  std::atomic<bool> m_allowInputBlocking{true};
  AVRational m_lastFrameRate{0, 0}; // worker only
  std::atomic<bool> m_contextValid{false};
  std::atomic<int64_t> m_threadCount{0};
};
