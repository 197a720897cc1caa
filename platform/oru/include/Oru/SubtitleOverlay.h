#pragma once

#include <cstdint>

#include "Oru/SubtitleOverlayInfo.h"
#include "Tz/CFunctor.h"

namespace Oru {

class Picture;

// Burns the subtitles or captions of a stream into the pictures of a video
// stream. Call SetSubtitleInfo, Subscribe, then PutSubtitle and
// OverlayPicture in stream order from one thread, Drain at the end.
class SubtitleOverlay {
public:
  static constexpr char const* INTERFACE_NAME = "SubtitleOverlay";

  using PictureFunctor_t = Tz::CFunctor<void(Picture const&)>;

  SubtitleOverlay() = default;
  SubtitleOverlay(SubtitleOverlay const&) = delete;
  SubtitleOverlay& operator=(SubtitleOverlay const&) = delete;
  virtual ~SubtitleOverlay() = default;

  virtual void SetSubtitleInfo(SubtitleOverlayInfo_t const& info) = 0;
  virtual void PutSubtitle(SubtitlePesData_t const& pes) = 0;
  virtual void OverlayPicture(Picture const& picture) = 0;
  virtual uint64_t Subscribe(PictureFunctor_t const& functor) = 0;
  virtual uint64_t Unsubscribe(PictureFunctor_t const& functor) = 0;
  // Returns once every picture given before has been delivered.
  virtual bool Drain() = 0;
};

} // namespace Oru
