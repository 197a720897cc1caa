#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "Oru/JpegEncoder.h"
#include "Oru/VideoAccessUnit.h"
#include "Oru/VideoCodecInfo.h"
#include "Tz/CDelegate.h"
#include "Tz/CMessageQueue.h"
#include "Tz/CMutex.h"
#include "Tz/CThread.h"
#include "common/FfmpegPtr.h"

// Encodes each picture as one JPEG image with FFmpeg's MJPEG encoder, on the
// "ORU-FfJpegEnc" worker. The queued frame shares the host's picture memory
// (no copy) and holds a reference to it until it has been encoded. A picture
// not already in a full-range JPEG layout is converted with libswscale first
// (NV12, 10-bit and limited-range pictures included). Every image is
// described by the picture it came from; the encoder is rebuilt whenever that
// description changes. Images carry a presentation time with all bits set.
class FfmpegJpegEncoder final : public Oru::JpegEncoder {
public:
  static constexpr uint32_t MAX_QUEUE_SIZE = 150;
  // Receive errors in a row after which the worker stops asking for packets.
  static constexpr int MAX_RECEIVE_ERRORS = 8;

  FfmpegJpegEncoder();
  ~FfmpegJpegEncoder() override;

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

  // The full-range JPEG layout a picture layout is encoded in: 4:2:2 layouts
  // give YUVJ422P, 4:4:4 and RGB give YUVJ444P, the rest YUVJ420P.
  static AVPixelFormat FrameToJpegPixelFormat(int format);

  // Encoders opened since construction.
  uint64_t GetOpenCount() const { return m_openCount.load(); }

private:
  using Alive_t = std::shared_ptr<std::atomic<bool>>;

  void AllocateEncoderContext(AVFrame const* frame);
  void DeleteEncoderContext();
  void ConvertFrameInfo(AVFrame const* frame);
  // The frame in the encoder's layout: the frame itself when it already is,
  // else a converted copy; null when it cannot be converted.
  AVFrame* ToEncoderLayout(AVFrame* frame, Ffmpeg::FramePtr& converted);
  void ReportSendResult(int result);
  bool Encode();

  Ffmpeg::CodecContextPtr m_context; // worker only (and the destructor)
  Ffmpeg::SwsContextPtr m_scaler;    // worker only
  int64_t m_imageCount = 0;          // worker only: images sent to the open encoder
  Oru::VideoCodecInfo_t m_currentInfo;
  Oru::VideoCodecInfo_t m_frameInfo;
  Tz::CMessageQueue<AVFrame*> m_queue;
  Tz::CThread m_worker;
  std::atomic<bool> m_contextValid{false};
  std::atomic<bool> m_allowInputBlocking{true};
  std::atomic<uint64_t> m_openCount{0};
  Alive_t m_alive;
  Tz::CMutex m_configLock; // the record is stored by Configure; nothing in it is used
  Oru::VideoEncoder::VideoEncoderConfig_t m_config;
  Tz::CDelegate<void(Oru::VideoAccessUnit const&)> m_subscribers;
};
