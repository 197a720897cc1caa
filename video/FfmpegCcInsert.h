#pragma once

#include <cstdint>
#include <deque>

extern "C" {
#include <libavutil/frame.h>
}

#include "Oru/CcPacket.h"
#include "Tz/CMutex.h"
#include "Tz/CSlice.h"
#include "Tz/CUncopyable.h"

namespace Oru {

// Carries closed captions received beside the pictures into the encoded
// video. Packets wait here until the encoder's worker asks for the captions of
// a frame; the packet whose time matches the frame (within half a frame) is
// attached to it as AV_FRAME_DATA_A53_CC side data, which FFmpeg's AVC and
// MPEG-2 encoders write as A/53 user data. A frame without a matching packet
// carries one filler triplet, so the caption channel stays continuous.
//
// ReceiveCc runs on the host's thread, SetFrameRateInfo on the thread that
// puts pictures and InsertCcIntoFrame on the encoder's worker: one lock
// guards the queue and the rate.
class FfmpegCcInsert : private Tz::CUncopyable {
public:
  // Bytes of the filler triplet (0xFA 0x00 0x00: marker bits, not valid, type 2).
  static constexpr uint64_t INVALID_CC_BUFFER_SIZE = 3;
  // Triplets one frame can carry: both bitstreams count them in five bits.
  static constexpr uint64_t MAX_TRIPLETS_PER_FRAME = 31;
  // The queue holds at most this many seconds of packets (one per frame) at
  // the current rate, or MAX_PENDING_UNKNOWN_RATE packets while the rate is
  // unknown; beyond that the oldest are dropped.
  static constexpr uint64_t MAX_PENDING_SECONDS = 10;
  static constexpr uint64_t MAX_PENDING_UNKNOWN_RATE = 600;

  FfmpegCcInsert();
  ~FfmpegCcInsert();

  // Writes the filler triplet into its buffer.
  void InitializeInvalidCc();
  // The rate of the pictures; it sets the matching window.
  void SetFrameRateInfo(unsigned long frameRateDen, unsigned long frameRateNum);
  // Queues a copy of the packet (its bytes are copied).
  void ReceiveCc(CcPacket_t const& packet);
  // Attaches the captions of the frame's time; the frame's pts is in 90 kHz.
  void InsertCcIntoFrame(AVFrame* frame);
  // Replaces the frame's A/53 side data by a copy of `bytes`; a frame whose
  // side data cannot be added keeps none.
  static void SetFrameSideData(AVFrame* frame, Tz::CSlice<unsigned char> const& bytes);

  // Packets waiting for their frame.
  uint64_t GetPendingCount() const;

private:
  uint64_t MaxPending() const;
  void TrimPending();
  void Attach(AVFrame* frame, CcPacket_t const* packet);

  mutable Tz::CMutex m_lock;
  std::deque<CcPacket_t> m_pendingCc;
  uint64_t m_frameRateDen = 0;
  uint64_t m_frameRateNum = 0;
  Tz::CSlice<unsigned char> m_invalidCc;
  // True from the first packet dropped at the bound until the queue has
  // emptied to half the bound: one line per burst of drops.
  bool m_dropping = false;
};

} // namespace Oru
