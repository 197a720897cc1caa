#pragma once

#include "Oru/AccessUnit.h"
#include "Oru/SubtitleOverlayInfo.h"
#include "picture/SubVideo.h"

// Turns one subtitle or caption unit into a SubVideo, on the caller's thread.
class FfmpegSubtitleDecoderBase {
public:
  FfmpegSubtitleDecoderBase() = default;
  FfmpegSubtitleDecoderBase(FfmpegSubtitleDecoderBase const&) = delete;
  FfmpegSubtitleDecoderBase& operator=(FfmpegSubtitleDecoderBase const&) = delete;
  virtual ~FfmpegSubtitleDecoderBase();
  // True when a subtitle was decoded and painted into `out`.
  virtual bool Decode(Oru::AccessUnit const& au, SubVideo& out) = 0;
  virtual void SetSubtitleInfo(Oru::SubtitleOverlayInfo_t const& info) = 0;
};
