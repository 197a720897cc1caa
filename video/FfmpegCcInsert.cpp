/*
 * Pairs queued caption packets with frames by time. ReceiveCc appends at the back,
 * InsertCcIntoFrame hands at most one packet from the front to Attach, and Attach makes side data
 * of it or falls back to the filler. The frame rate sets both the matching window and the queue
 * bound. MaxPending and TrimPending do not lock, so their callers hold m_lock.
 */
#include "video/FfmpegCcInsert.h"

#include <algorithm>

#include "Oru/BitstreamWriter.h"
#include "Oru/Math.h"
#include "Tz/MyPrintf.h"
#include "common/FfmpegConvert.h"

namespace Oru {

FfmpegCcInsert::FfmpegCcInsert()
    : m_lock("FfmpegCcInsert"), m_invalidCc(Tz::CSlice<unsigned char>::Allocate(INVALID_CC_BUFFER_SIZE)) {
  InitializeInvalidCc();
}

FfmpegCcInsert::~FfmpegCcInsert() = default;

void FfmpegCcInsert::InitializeInvalidCc() {
  BitstreamWriter writer(m_invalidCc);
  writer.PutBits(63, 5); // marker bits: the low five bits, 11111
  writer.PutBit(false);  // cc_valid
  writer.PutBits(2, 2);  // cc_type
  writer.PutByte(0);
  writer.PutByte(0);
}

void FfmpegCcInsert::SetFrameRateInfo(unsigned long frameRateDen, unsigned long frameRateNum) {
  Tz::CAutoLock lock(m_lock);
  if (frameRateDen == m_frameRateDen && frameRateNum == m_frameRateNum) {
    return;
  }
  m_frameRateDen = frameRateDen;
  m_frameRateNum = frameRateNum;
  TrimPending(); // a lower rate lowers the bound
}

void FfmpegCcInsert::ReceiveCc(CcPacket_t const& packet) {
  // The bytes are copied before the lock is taken, which keeps the time under it short.
  CcPacket_t clone = CcPacket_t::Clone(packet);
  Tz::CAutoLock lock(m_lock);
  m_pendingCc.push_back(std::move(clone));
  TrimPending();
}

uint64_t FfmpegCcInsert::GetPendingCount() const {
  Tz::CAutoLock lock(m_lock);
  return m_pendingCc.size();
}

uint64_t FfmpegCcInsert::MaxPending() const {
  if (m_frameRateNum == 0 || m_frameRateDen == 0) {
    return MAX_PENDING_UNKNOWN_RATE;
  }
  // Multiplying first keeps the precision of fractional rates: 10 * 30000 / 1001 gives 299
  // packets. Very low rates would round to 0, so the bound is at least 1.
  uint64_t const packets = MAX_PENDING_SECONDS * m_frameRateNum / m_frameRateDen;
  return std::max<uint64_t>(packets, 1);
}

void FfmpegCcInsert::TrimPending() {
  uint64_t const bound = MaxPending();
  if (m_pendingCc.size() <= bound) {
    if (m_dropping && m_pendingCc.size() <= bound / 2) {
      m_dropping = false;
    }
    return;
  }
  if (!m_dropping) {
    m_dropping = true;
    Tz::MyPrintf("FfmpegCcInsert:: Caption queue full (%llu packets), dropping the oldest",
                 static_cast<unsigned long long>(bound));
  }
  while (m_pendingCc.size() > bound) {
    m_pendingCc.pop_front();
  }
}

void FfmpegCcInsert::SetFrameSideData(AVFrame* frame, Tz::CSlice<unsigned char> const& bytes) {
  // Old captions go first, so the frame never carries two sets, and empty input leaves it with
  // none.
  av_frame_remove_side_data(frame, AV_FRAME_DATA_A53_CC);
  if (bytes.GetData() == nullptr || bytes.GetSize() == 0) {
    return;
  }
  AVFrameSideData* side = av_frame_new_side_data(frame, AV_FRAME_DATA_A53_CC, bytes.GetSize());
  if (side == nullptr || side->data == nullptr) {
    return; // no captions on this frame rather than a copy into nothing
  }
  std::copy_n(bytes.GetData(), bytes.GetSize(), side->data);
}

void FfmpegCcInsert::Attach(AVFrame* frame, CcPacket_t const* packet) {
  uint64_t const size = packet != nullptr ? packet->data.GetSize() : 0;
  if (packet == nullptr || packet->data.GetData() == nullptr || size < INVALID_CC_BUFFER_SIZE) {
    SetFrameSideData(frame, m_invalidCc);
    return;
  }
  // Whole triplets only, and no more than a frame carries: a count that
  // disagrees with the bytes makes a malformed bitstream.
  uint64_t const payload = size - CcPacket_t::HEADER_SIZE;
  // A payload of 32 triplets is cut to 31, and bytes after the last whole triplet are left out;
  // both cases are logged.
  uint64_t const triplets = std::min(payload / CcPacket_t::TRIPLET_SIZE, MAX_TRIPLETS_PER_FRAME);
  if (triplets * CcPacket_t::TRIPLET_SIZE != payload) {
    Tz::MyPrintf("FfmpegCcInsert:: Caption packet of %llu bytes cut to %llu triplets",
                 static_cast<unsigned long long>(size), static_cast<unsigned long long>(triplets));
  }
  if (triplets == 0) {
    SetFrameSideData(frame, m_invalidCc);
    return;
  }
  SetFrameSideData(frame, packet->data.Sub(CcPacket_t::HEADER_SIZE, triplets * CcPacket_t::TRIPLET_SIZE));
}

void FfmpegCcInsert::InsertCcIntoFrame(AVFrame* frame) {
  Pcr const frameTime = ConvertAvPtsToPts(frame->pts);
  Tz::CAutoLock lock(m_lock);
  if (m_pendingCc.empty()) {
    SetFrameSideData(frame, m_invalidCc);
    return;
  }
  if (m_frameRateDen == 0 || m_frameRateNum == 0) {
    return; // the packets wait until the rate is known
  }
  // At 30000/1001 a frame lasts 3003 ticks of 90 kHz, and half of that is 1501.
  int64_t const duration =
      Math::Scale(Pcr::BASE_FREQUENCY, static_cast<int64_t>(m_frameRateDen), static_cast<int64_t>(m_frameRateNum));
  int64_t const halfDuration = duration >> 1;

  bool taken = false;
  CcPacket_t packet;
  CcPacket_t const& front = m_pendingCc.front();
  int64_t const distance = front.pts.AbsDiff(frameTime).GetBase();
  // With those numbers a packet up to 1501 ticks away matches. One 9009 or more away, or without a
  // valid time on either side, is taken in queue order, since its time says nothing useful about
  // this frame. In between, an early packet is dropped below and a late one stays queued while
  // this frame gets the filler.
  if (!front.pts.IsValid() || !frameTime.IsValid() || distance <= halfDuration || distance >= 3 * duration) {
    taken = true;
  } else if (front.pts.IsEarlierThan(frameTime)) {
    // For a frame at 90000 and packets at 87000 and 90003, the first is dropped and the second
    // taken. The loop reads the queue afresh because the reference front dangles after the first
    // pop.
    while (!m_pendingCc.empty() && m_pendingCc.front().pts.IsValid() &&
           m_pendingCc.front().pts.IsEarlierThan(frameTime)) {
      Tz::MyPrintf("Drop packet to catch up to the picture.");
      m_pendingCc.pop_front();
    }
    taken = !m_pendingCc.empty();
  }
  if (taken) {
    packet = std::move(m_pendingCc.front());
    m_pendingCc.pop_front();
    TrimPending(); // ends a burst of drops once the queue has emptied enough
  }
  Attach(frame, taken ? &packet : nullptr);
}

} // namespace Oru
