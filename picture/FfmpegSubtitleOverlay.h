#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>

#include "Oru/PictureInfo.h"
#include "Oru/SubtitleOverlay.h"
#include "picture/FfmpegPictureOverlayBase.h"
#include "picture/FfmpegSubtitleDecoderBase.h"
#include "picture/SubVideo.h"
#include "video/FfmpegFrameToPictureProxy.h"

// Burns DVB subtitles, teletext subtitles or closed captions into pictures.
// Subtitle units are decoded at once (on the caller's thread) into bitmaps
// that wait in a queue; each picture decides from its pts which bitmap is on
// screen, a picture overlay (progressive or interlaced by the pictures' scan
// type) blends it in, and the finished pictures reach the subscribers on the
// proxy's thread. SetSubtitleInfo, PutSubtitle, OverlayPicture and Drain
// must not run concurrently.
class FfmpegSubtitleOverlay : public Oru::SubtitleOverlay {
public:
  static constexpr size_t MAX_QUEUE_SIZE = 100;
  static constexpr int64_t SHOW_WINDOW = 9000;     // 100 ms, in 90 kHz ticks
  static constexpr int64_t DROP_AGE = 90000;       // 1 s
  static constexpr int64_t BACKWARD_JUMP = 270000; // 3 s
  static constexpr int32_t BLANK_WIDTH = 720;
  static constexpr int32_t BLANK_HEIGHT = 576;
  static constexpr int64_t BLANK_DURATION = 900000; // 27 MHz ticks, 1/30 s

  FfmpegSubtitleOverlay();
  ~FfmpegSubtitleOverlay() override;

  void SetSubtitleInfo(Oru::SubtitleOverlayInfo_t const& info) override;
  void PutSubtitle(Oru::SubtitlePesData_t const& pes) override;
  void OverlayPicture(Oru::Picture const& picture) override;
  uint64_t Subscribe(PictureFunctor_t const& functor) override;
  uint64_t Unsubscribe(PictureFunctor_t const& functor) override;
  bool Drain() override;

  void OverlaySubtitle(Oru::Picture const& picture);
  void SubVideoHeartbeat(Oru::Pcr const& pts);
  void SubVideoUpdateNew(SubVideo const& sv);
  void SubVideoUpdateEmpty(Oru::Pcr const& pts);
  void SubVideoUpdatePrevious(Oru::Pcr const& pts);
  void SubVideoInit();

  size_t GetQueuedCount() const { return m_queue.size(); }
  SubVideo const& GetCurrent() const { return m_current; }
  FfmpegPictureOverlayBase const* GetOverlay() const { return m_overlay.get(); }

private:
  void OnDelivery(Oru::Picture const& picture);

  // The proxy's thread, learnt from its first delivery: a host that destroys
  // the overlay from its picture callback must not wait for that thread.
  // Declared first, so it outlives the proxy that writes it.
  std::atomic<std::thread::id> m_deliveryThread{};
  FfmpegFrameToPictureProxy m_proxy;
  std::shared_ptr<FfmpegSubtitleDecoderBase> m_decoder;
  std::shared_ptr<FfmpegPictureOverlayBase> m_overlay;
  std::deque<SubVideo> m_queue;
  SubVideo m_current;
  Oru::PictureInfo_t m_info;
};
