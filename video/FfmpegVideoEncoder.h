#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/rational.h>
}

#include "Oru/CcPacket.h"
#include "Oru/Pcr.h"
#include "Oru/VideoAccessUnit.h"
#include "Oru/VideoCodecInfo.h"
#include "Oru/VideoEncoder.h"
#include "Tz/CDelegate.h"
#include "Tz/CMessageQueue.h"
#include "Tz/CMutex.h"
#include "Tz/CThread.h"
#include "common/FfmpegPtr.h"
#include "video/FfmpegCcInsert.h"

namespace Oru {
class Picture;
}

// What a video encoder was opened with (read back by tests and tools).
struct FfmpegOpenedEncoder_t {
  int width = 0;
  int height = 0;
  int pixelFormat = -1;
  AVRational timeBase{0, 1};
  AVRational framerate{0, 1};
  AVRational sampleAspectRatio{0, 1};
  int threadCount = 0;
  int gopSize = 0;
  int flags = 0;
  int64_t bitRate = 0;
  int bitRateTolerance = 0;
  int rcBufferSize = 0;
  int64_t rcMaxRate = 0;
  int64_t rcMinRate = 0;
  int qmin = 0;
  int qmax = 0;
  int profile = 0;
  int level = 0;
};

// Engine shared by the AVC and MPEG-2 video encoders. `PutPicture` wraps the
// picture in an AVFrame, copies its pixels into recycled buffers and queues
// it; a worker thread opens
// the FFmpeg encoder from the first frame, gives every frame the captions of
// its time, encodes it and calls the subscribers with one access unit per
// packet. The unit holds a reference to the packet's buffer, so a subscriber
// may keep it. The worker also publishes the encoder's delay.
//
// An encoder is retired (flushed to its end, every held picture delivered,
// an MPEG-2 sequence closed by its end code, then freed) at the end of a drain, after `Configure`, and when a frame's
// size, pixel format, frame rate, interlacing or sample aspect ratio (SD
// switching between 4:3 and 16:9) differs from what it was opened for; the
// next frame opens a new one. A failed open leaves no
// encoder behind, so the next picture tries again.
//
// The most derived class starts the worker at the end of its constructor and
// stops it first thing in its destructor. A subscriber may destroy the
// encoder from inside its callback: the worker then returns without touching
// the encoder again.
template <class Interface> class FfmpegVideoEncoder : public Interface {
public:
  static constexpr uint32_t MAX_QUEUE_SIZE = 150;
  // Receive errors in a row after which the worker stops asking for packets.
  static constexpr int MAX_RECEIVE_ERRORS = 8;

  using OpenedContext_t = FfmpegOpenedEncoder_t;

  ~FfmpegVideoEncoder() override;

  void Configure(Oru::VideoEncoder::VideoEncoderConfig_t const& config) override;
  void PutPicture(Oru::Picture const& picture) override;
  void ReceiveCc(Oru::CcPacket_t const& packet) override;
  uint64_t Subscribe(Oru::VideoEncoder::AuFunctor_t const& functor) override;
  uint64_t Unsubscribe(Oru::VideoEncoder::AuFunctor_t const& functor) override;
  uint64_t SubscribeDelay(Oru::VideoEncoder::DelayFunctor_t const& functor) override;
  uint64_t UnsubscribeDelay(Oru::VideoEncoder::DelayFunctor_t const& functor) override;
  void Start() override;
  bool Drain() override;
  void AllowInputBlocking(bool allow) override;

  std::optional<OpenedContext_t> GetLastOpenedContext() const;
  // Encoders opened since construction.
  uint64_t GetOpenCount() const { return m_openCount.load(); }
  // Caption packets waiting for their picture.
  uint64_t GetPendingCcCount() const { return m_ccInsert.GetPendingCount(); }

protected:
  struct Settings_t {
    char const* className;  // prefix of the log lines, "FfmpegAvcEncoder"
    char const* threadName; // "ORU-FfAvcEnc"
    AVCodecID codecId;
    bool mpeg2; // MPEG-2 rate control and profile rules
  };

  explicit FfmpegVideoEncoder(Settings_t const& settings);

  void StartWorker() { m_worker.Run(); }
  void StopWorker() { m_worker.Cancel(); }

private:
  // What an open encoder is bound to; a frame that differs needs a new one.
  struct StreamKey_t {
    int width = 0;
    int height = 0;
    int format = -1;
    AVRational rate{0, 0};
    bool interlaced = false;
    AVRational aspect{0, 1}; // the picture's sample aspect ratio, reduced; 0/1 when it has none

    bool operator==(StreamKey_t const& other) const {
      return width == other.width && height == other.height && format == other.format && rate.num == other.rate.num &&
             rate.den == other.rate.den && interlaced == other.interlaced && av_cmp_q(aspect, other.aspect) == 0;
    }
  };

  using Alive_t = std::shared_ptr<std::atomic<bool>>;

  static StreamKey_t GetStreamKey(AVFrame const* frame);
  void Init();
  bool Encode();
  // Opens an encoder for the frame; leaves none when that fails.
  void AllocateEncoderContext(AVFrame const* frame);
  void DeleteEncoderContext();
  // Flushes the open encoder to its end, delivers what it held and frees it.
  // False when a subscriber destroyed the encoder meanwhile.
  bool RetireEncoderContext(Alive_t const& alive);
  // Replaces the frame's planes, shared with the host's picture, by copies.
  bool CopyPixels(AVFrame* frame);
  void ReleasePools();
  // Gives a frame without a pts the previous one's plus one frame.
  void AssignTimestamp(AVFrame* frame);
  void ReportSendResult(int result);
  // Receives and delivers every packet ready (at the end of a sequence, the
  // MPEG-2 end code follows the last); false when a subscriber destroyed the
  // encoder meanwhile.
  bool ReceivePackets(Alive_t const& alive, bool endOfSequence = false);
  bool Deliver(Oru::AccessUnit const& unit, Alive_t const& alive);
  bool PublishDelay(Alive_t const& alive);
  void LogOpenFailure(char const* what, StreamKey_t const& key);

  Settings_t const m_settings;
  Ffmpeg::CodecContextPtr m_context; // worker only (and the destructor)
  Oru::VideoCodecInfo_t m_outputInfo;
  Tz::CMessageQueue<AVFrame*> m_queue;
  Tz::CThread m_worker;
  std::atomic<bool> m_contextValid{false};
  std::atomic<bool> m_started{true};
  std::atomic<bool> m_allowInputBlocking{true};
  Alive_t m_alive;

  // The copies of the pictures' planes, one pool per plane; emptied by each
  // drain, so they keep no more than one burst of pictures.
  static constexpr size_t POOL_COUNT = 3;
  Tz::CMutex m_poolLock;
  AVBufferPool* m_pools[POOL_COUNT] = {nullptr, nullptr, nullptr};
  size_t m_poolSizes[POOL_COUNT] = {0, 0, 0};

  // Worker only.
  AVRational m_lastFrameRate{0, 0};
  StreamKey_t m_contextKey;
  int64_t m_lastInputPts = AV_NOPTS_VALUE; // 90 kHz, of the last frame taken
  int64_t m_lastSentPts = AV_NOPTS_VALUE;  // in the open encoder's time base
  int64_t m_ptsOrigin = AV_NOPTS_VALUE;    // 90 kHz time of the open encoder's first frame
  bool m_droppingStale = false;
  std::optional<StreamKey_t> m_failedKey; // the cause of the last open failure logged
  char const* m_failedWhat = nullptr;

  mutable Tz::CMutex m_configLock; // guards the two below
  Oru::VideoEncoder::VideoEncoderConfig_t m_config;
  std::optional<OpenedContext_t> m_lastOpened;
  std::atomic<uint64_t> m_openCount{0};

  Tz::CDelegate<void(Oru::VideoAccessUnit const&)> m_subscribers;
  Tz::CDelegate<void(Oru::Pcr const&)> m_delaySubscribers;
  Oru::FfmpegCcInsert m_ccInsert;
};
