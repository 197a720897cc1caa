/*
 * Matches decoded subtitle bitmaps to pictures by time and passes both to a blending overlay.
 * PutSubtitle decodes into m_queue; OverlayPicture adapts to the picture's format, expires or
 * refreshes m_current, perhaps replaces it with the queue's front, and puts the picture last, so
 * the image is set before the picture that needs it. The queue and m_current carry no lock; only
 * m_deliveryThread is shared with the proxy's thread.
 */
#include "picture/FfmpegSubtitleOverlay.h"

#include "Oru/Picture.h"
#include "Tz/MyPrintf.h"
#include "picture/FfmpegCaptionDecoder.h"
#include "picture/FfmpegPictureOverlayInterlaced.h"
#include "picture/FfmpegPictureOverlayProgressive.h"
#include "picture/FfmpegSubtitleDecoder.h"

namespace {

int64_t Distance(Oru::Pcr const& a, Oru::Pcr const& b) { return a.AbsDiff(b).GetBase(); }

bool IsInterlacedScan(int32_t scanType) {
  return scanType == Oru::PictureInfo_t::SCAN_TYPE_PSF || scanType == Oru::PictureInfo_t::SCAN_TYPE_INTERLACED;
}

} // namespace

FfmpegSubtitleOverlay::FfmpegSubtitleOverlay() : m_overlay(std::make_shared<FfmpegPictureOverlayProgressive>(m_proxy)) {
  // Subscribed first, so it runs before the host's subscribers.
  m_proxy.Subscribe(Tz::MakeMemberFunctor<&FfmpegSubtitleOverlay::OnDelivery>(this));
}

FfmpegSubtitleOverlay::~FfmpegSubtitleOverlay() {
  // Before the first delivery the stored id belongs to no thread, so the overlay is drained then
  // too.
  if (std::this_thread::get_id() != m_deliveryThread.load()) {
    Drain();
  }
  m_queue.clear();
  m_overlay.reset();
  m_decoder.reset();
}

// Each listed type gets a new decoder, so half-decoded state does not carry over. An unlisted type
// keeps the present decoder and only passes the info on.
void FfmpegSubtitleOverlay::SetSubtitleInfo(Oru::SubtitleOverlayInfo_t const& info) {
  switch (info.subtitleType) {
  case Oru::SubtitleOverlayInfo_t::SUBTITLE_TYPE_NONE:
    m_decoder.reset();
    return;
  case Oru::SubtitleOverlayInfo_t::SUBTITLE_TYPE_TELETEXT:
    m_decoder = std::make_shared<FfmpegSubtitleDecoder>(AV_CODEC_ID_DVB_TELETEXT);
    break;
  case Oru::SubtitleOverlayInfo_t::SUBTITLE_TYPE_DVB:
    m_decoder = std::make_shared<FfmpegSubtitleDecoder>(AV_CODEC_ID_DVB_SUBTITLE);
    break;
  case Oru::SubtitleOverlayInfo_t::SUBTITLE_TYPE_CLOSED_CAPTION:
    m_decoder = std::make_shared<FfmpegCaptionDecoder>();
    break;
  default:
    break;
  }
  if (m_decoder) {
    m_decoder->SetSubtitleInfo(info);
  }
}

void FfmpegSubtitleOverlay::PutSubtitle(Oru::SubtitlePesData_t const& pes) {
  if (!m_decoder) {
    return;
  }
  SubVideo subtitle;
  if (!m_decoder->Decode(pes.au, subtitle)) {
    return;
  }
  // The oldest bitmap gives way: with 100 waiting, one is popped and the new one makes 100 again.
  while (m_queue.size() >= MAX_QUEUE_SIZE) {
    Tz::MyPrintf("FfmpegSubtitleOverlay: Popping subtitle.");
    m_queue.pop_front();
  }
  m_queue.push_back(subtitle);
}

void FfmpegSubtitleOverlay::OverlayPicture(Oru::Picture const& picture) {
  std::shared_ptr<Oru::PictureInfo_t> const info = picture.GetInfo();
  if (!info) {
    return;
  }
  // Only a new geometry, layout or scan type starts over: field order and
  // repeated fields alternate from picture to picture in soft telecine.
  if (info->width != m_info.width || info->height != m_info.height || info->pixelFormat != m_info.pixelFormat ||
      info->scanType != m_info.scanType) {
    // Saved before m_info is overwritten, since the overlay is swapped only when the scan type
    // itself changed.
    int32_t const oldScanType = m_info.scanType;
    m_info = *info;
    SubVideoInit();
    if (info->scanType != oldScanType) {
      std::shared_ptr<FfmpegPictureOverlayBase> replacement;
      if (info->scanType == Oru::PictureInfo_t::SCAN_TYPE_UNKNOWN ||
          info->scanType == Oru::PictureInfo_t::SCAN_TYPE_PROGRESSIVE) {
        replacement = std::make_shared<FfmpegPictureOverlayProgressive>(m_proxy);
      } else if (IsInterlacedScan(info->scanType)) {
        replacement = std::make_shared<FfmpegPictureOverlayInterlaced>(m_proxy);
      }
      if (replacement) {
        // The pictures still inside the old overlay go out first.
        m_overlay->Drain();
        m_overlay = replacement;
      }
    }
  } else {
    m_info = *info;
  }
  // Expiry comes before the choice of a new subtitle, so one due on this picture replaces the
  // blank just set.
  SubVideoHeartbeat(picture.GetPts());
  OverlaySubtitle(picture);
  m_overlay->PutPicture(picture);
}

void FfmpegSubtitleOverlay::OnDelivery(Oru::Picture const& /*picture*/) {
  m_deliveryThread.store(std::this_thread::get_id());
}

// The counts leave out the overlay's own subscriber.
uint64_t FfmpegSubtitleOverlay::Subscribe(PictureFunctor_t const& functor) { return m_proxy.Subscribe(functor) - 1; }

uint64_t FfmpegSubtitleOverlay::Unsubscribe(PictureFunctor_t const& functor) {
  return m_proxy.Unsubscribe(functor) - 1;
}

// Bitmaps not yet shown are discarded, while the overlay is told to drain its pictures; m_current
// is left alone.
bool FfmpegSubtitleOverlay::Drain() {
  m_queue.clear();
  return m_overlay->Drain();
}

void FfmpegSubtitleOverlay::SubVideoHeartbeat(Oru::Pcr const& pts) {
  AVFrame const* frame = m_current.GetFrame();
  if (frame == nullptr) {
    return;
  }
  Oru::Pcr const last = m_current.GetLastPts();
  // Small steps back are tolerated; a larger one means a new timeline, where queued times no
  // longer fit. From 900000, a pts of 700000 carries on (200000 ticks), but 600000 resets (300000
  // exceeds 270000).
  if (pts.GetBase() < last.GetBase() && Distance(pts, last) > BACKWARD_JUMP) {
    Tz::MyPrintf("FfmpegSubtitleOverlay: New pts(%ld) is smaller than current pts(%ld)",
                 static_cast<long>(pts.GetBase()), static_cast<long>(last.GetBase()));
    Drain();
    SubVideoInit();
    return;
  }
  bool const stays = pts.GetBase() < m_current.GetEndPts().GetBase() && frame->buf[0] != nullptr;
  if (!stays) {
    SubVideoUpdateEmpty(pts);
  }
  if (m_overlay->GetOverlayFailedRequestNumber() > 0) {
    SubVideoUpdatePrevious(pts);
  }
}

void FfmpegSubtitleOverlay::OverlaySubtitle(Oru::Picture const& picture) {
  if (m_queue.empty()) {
    return;
  }
  SubVideo candidate = m_queue.front();
  Oru::Pcr const pts = picture.GetPts();
  // The window reaches both ways: a subtitle at 90000 is taken by a picture at 81000 but not yet
  // at 80999. Without a valid time on either side it is shown at once.
  bool show =
      !candidate.GetLastPts().IsValid() || !pts.IsValid() || Distance(candidate.GetLastPts(), pts) <= SHOW_WINDOW;
  if (!show) {
    // Only bitmaps more than 1 s behind are dropped. One at 100000 is still shown, late, on a
    // picture at 150000, but dropped at 200000, and the next in the queue is then judged.
    while (candidate.GetLastPts().IsValid() && candidate.GetLastPts().IsEarlierThan(pts) &&
           Distance(pts, candidate.GetLastPts()) > DROP_AGE) {
      Tz::MyPrintf("FfmpegSubtitleOverlay: Dropping subtitle.");
      m_queue.pop_front();
      if (m_queue.empty()) {
        return;
      }
      candidate = m_queue.front();
    }
    Oru::Pcr const last = candidate.GetLastPts();
    if (last.IsValid() && last.IsLaterThan(pts) && Distance(last, pts) > SHOW_WINDOW) {
      return; // not due yet
    }
  }
  // An undated subtitle starts with this picture, and its relative end time is counted from there.
  if (!candidate.GetLastPts().IsValid()) {
    candidate.SetLastPts(pts);
    candidate.SetEndPts(pts + candidate.GetEndTime());
  }
  SubVideoUpdateNew(candidate);
  m_queue.pop_front();
}

void FfmpegSubtitleOverlay::SubVideoUpdateNew(SubVideo const& sv) {
  m_overlay->SetOverlayImage(sv.GetFrame());
  m_current = sv;
}

void FfmpegSubtitleOverlay::SubVideoUpdateEmpty(Oru::Pcr const& pts) {
  // A failure leaves m_current without a buffer, so the next heartbeat counts it as expired and
  // tries again.
  if (!SubVideo::GenerateVideoEmptyData(Sub2VideoParams_t{BLANK_WIDTH, BLANK_HEIGHT}, m_current)) {
    return;
  }
  m_current.SetLastPts(pts);
  m_current.SetEndPts(pts + Oru::Pcr(BLANK_DURATION));
  m_overlay->SetOverlayImage(m_current.GetFrame());
}

// Only the start is restamped; the end stays, so repeating the image does not lengthen its
// display.
void FfmpegSubtitleOverlay::SubVideoUpdatePrevious(Oru::Pcr const& pts) {
  m_current.SetLastPts(pts);
  m_overlay->SetOverlayImage(m_current.GetFrame());
}

// The new object's frame has no buffer, which the heartbeat takes as expired: it then sends the
// overlay a blank canvas.
void FfmpegSubtitleOverlay::SubVideoInit() { m_current = SubVideo(); }
