#pragma once

#include "Oru/AccessUnit.h"
#include "Oru/GenerateBitmap.h"
#include "Oru/SubtitleOverlayInfo.h"

namespace Oru {

// Caption renderer provided by a framework plug-in (registered under
// "ccdecoder"): decodes closed-caption data and renders the caption page.
class CaptionDecoder {
public:
  static constexpr char const* INTERFACE_NAME = "CaptionDecoder";
  virtual ~CaptionDecoder() = default;
  // Decodes the caption data of `unit`; true when `bitmap` was filled with a
  // page to show (the page changed).
  virtual bool Decode(AccessUnit const& unit, GenerateBitmap::BitmapInfo_t& bitmap) = 0;
  virtual void SetSubtitleInfo(SubtitleOverlayInfo_t const& info) = 0;
};

} // namespace Oru
