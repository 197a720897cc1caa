#pragma once

#include <cstdint>
#include <mutex>

#include "Oru/Jpeg2000Decoder.h"
#include "video/FfmpegPicInfoQueue.h"
#include "video/FfmpegVideoDecoder.h"

// JPEG 2000 video access units (as carried in transport streams) to
// pictures. Each unit holds one code stream (a frame) or two (the fields of
// an interlaced frame) behind an elementary stream header ("elsm", as the
// transport stream standard lays it out or as a sized box) or a 16-byte
// vendor header; every code stream is decoded as its own packet, and a side
// queue of descriptions, matched by a per-code-stream index, tells which
// decoded frame is which field.
class FfmpegJpeg2000Decoder final : public FfmpegVideoDecoder<Oru::Jpeg2000Decoder> {
public:
  static constexpr uint32_t MAX_QUEUE_SIZE = 120;
  static constexpr uint8_t FIELD_ORDER_BOTTOM_FIRST = 6;

  FfmpegJpeg2000Decoder();
  ~FfmpegJpeg2000Decoder() override;

  void PutAu(Oru::VideoAccessUnit const& unit) override;

private:
  // Queues one code stream with its description, which gets the next index.
  void PutCodeStreamInQueue(Tz::CSlice<unsigned char> const& codeStream, FfmpegPicInfo info);
  void HandleFrame(AVCodecContext* context, AVFrame* decoded) override;
  void AfterReceive(AVCodecContext* context, bool flushed) override;

  FfmpegPicInfoQueue m_picInfoQueue;
  std::mutex m_putLock;
  int64_t m_codeStreamIndex = 0; // under m_putLock
};
