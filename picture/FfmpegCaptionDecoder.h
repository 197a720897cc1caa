#pragma once

#include <memory>

#include "Oru/CaptionDecoder.h"
#include "Oru/GenerateBitmap.h"
#include "picture/FfmpegSubtitleDecoderBase.h"

// Closed captions through the framework's caption renderer registered under
// "ccdecoder"; the rendered page becomes the SubVideo canvas.
class FfmpegCaptionDecoder : public FfmpegSubtitleDecoderBase {
public:
  static constexpr char const* PLUGIN_NAME = "ccdecoder";

  FfmpegCaptionDecoder();
  ~FfmpegCaptionDecoder() override;

  bool Decode(Oru::AccessUnit const& au, SubVideo& out) override;
  void SetSubtitleInfo(Oru::SubtitleOverlayInfo_t const& info) override;

  // Copies a page of width x height BGRA pixels into a new canvas of `out`.
  static bool ConvertBitmapToVideo(Oru::AccessUnit const& au, Oru::GenerateBitmap::BitmapInfo_t const& bitmap,
                                   SubVideo& out);

private:
  std::unique_ptr<Oru::CaptionDecoder> m_plugin;
};
