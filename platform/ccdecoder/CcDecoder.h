#pragma once

#include <cstdint>
#include <vector>

#include <libzvbi.h>

#include "Oru/CaptionDecoder.h"

// The framework's caption renderer: decodes CEA-608 field-1 caption data
// (cc_data triplets, 3 bytes each: marker/valid/type, then two bytes with odd
// parity) with libzvbi's closed-caption decoder and renders the page of the
// chosen service (CC1 by default) as a BGRA canvas, transparent outside the
// text and its box. Pop-on, roll-up and paint-on captions all come through
// libzvbi's page updates.
class CcDecoder : public Oru::CaptionDecoder {
public:
  static constexpr int CELL_WIDTH = 16; // pixels per caption cell, as libzvbi draws it
  static constexpr int CELL_HEIGHT = 26;
  // How long a page stays up without a change, in 90 kHz ticks.
  static constexpr uint64_t DISPLAY_TIME = 16 * 90000;

  CcDecoder();
  ~CcDecoder() override;
  CcDecoder(CcDecoder const&) = delete;
  CcDecoder& operator=(CcDecoder const&) = delete;

  bool Decode(Oru::AccessUnit const& unit, Oru::GenerateBitmap::BitmapInfo_t& bitmap) override;
  void SetSubtitleInfo(Oru::SubtitleOverlayInfo_t const& info) override;

private:
  static void OnEvent(vbi_event* event, void* user);
  bool Render(Oru::GenerateBitmap::BitmapInfo_t& bitmap);

  vbi_decoder* m_vbi = nullptr;
  int m_service = 1;
  bool m_changed = false;
  double m_time = 0;
};
