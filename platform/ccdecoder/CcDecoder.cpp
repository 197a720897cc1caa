/*
 * Feeds caption byte pairs to libzvbi and draws the caption page when they changed it. Decode
 * clears m_changed, and libzvbi calls OnEvent during vbi_decode to set it, so a unit gives at most
 * one bitmap however many of its pairs touched the page. m_time persists between units as the
 * decoder's clock. InitializePlugin sets up the plugin's registrar once.
 */
#include "CcDecoder.h"

#include <cstring>

#include "Oru/Plugin.h"

namespace {

constexpr int CAPTION_LINE = 21; // field 1
constexpr double PAIR_DURATION = 1.0 / 29.97;

uint8_t AlphaOf(vbi_char const& cell, uint32_t pixel, vbi_rgba background) {
  // Background is recognised by colour with the alpha byte masked off, so 0x00000000 matches
  // 0xFF000000. In a semi-transparent cell such a pixel gets 128 and the glyph 255.
  bool const isBackground = (pixel & 0x00FFFFFFu) == (background & 0x00FFFFFFu);
  switch (cell.opacity) {
  case VBI_TRANSPARENT_SPACE:
    return 0;
  case VBI_TRANSPARENT_FULL:
    return isBackground ? 0 : 255;
  case VBI_SEMI_TRANSPARENT:
    return isBackground ? 128 : 255;
  default:
    return 255;
  }
}

} // namespace

CcDecoder::CcDecoder() : m_vbi(vbi_decoder_new()) {
  if (m_vbi != nullptr) {
    // libzvbi keeps this pointer for its callbacks, so the object must stay at its address;
    // copying is deleted.
    vbi_event_handler_register(m_vbi, VBI_EVENT_CAPTION, &CcDecoder::OnEvent, this);
  }
}

CcDecoder::~CcDecoder() {
  if (m_vbi != nullptr) {
    vbi_decoder_delete(m_vbi);
  }
}

void CcDecoder::SetSubtitleInfo(Oru::SubtitleOverlayInfo_t const& /*info*/) {}

void CcDecoder::OnEvent(vbi_event* event, void* user) {
  auto* self = static_cast<CcDecoder*>(user);
  // Changes to other caption channels are ignored and cause no redraw.
  if (event->type == VBI_EVENT_CAPTION && static_cast<int>(event->ev.caption.pgno) == self->m_service) {
    self->m_changed = true;
  }
}

bool CcDecoder::Decode(Oru::AccessUnit const& unit, Oru::GenerateBitmap::BitmapInfo_t& bitmap) {
  uint8_t const* data = unit.GetData().GetData();
  uint64_t const size = data != nullptr ? unit.GetSize() : 0;
  if (m_vbi == nullptr || size < 3) {
    return false;
  }
  // A unit without a pts continues from the time reached by the last pair.
  if (unit.GetPts().IsValid()) {
    m_time = static_cast<double>(unit.GetPts().GetBase()) / 90000.0;
  }
  m_changed = false;
  // An incomplete triplet at the end is ignored: 7 bytes give two. A first byte of 0xFC is valid
  // field 1, 0xFD is field 2, and 0xF8 is not valid.
  for (uint64_t i = 0; i + 3 <= size; i += 3) {
    bool const valid = (data[i] & 0x04) != 0;
    int const type = data[i] & 0x03;
    if (!valid || type != 0) {
      continue; // only field 1 of the NTSC caption channels
    }
    vbi_sliced sliced{};
    sliced.id = VBI_SLICED_CAPTION_525;
    sliced.line = CAPTION_LINE;
    sliced.data[0] = data[i + 1];
    sliced.data[1] = data[i + 2];
    vbi_decode(m_vbi, &sliced, 1, m_time);
    // Each pair stands for one frame, about 33.4 ms; libzvbi would take a clock that stood still
    // for dropped frames.
    m_time += PAIR_DURATION;
  }
  return m_changed && Render(bitmap);
}

bool CcDecoder::Render(Oru::GenerateBitmap::BitmapInfo_t& bitmap) {
  vbi_page page{};
  if (!vbi_fetch_cc_page(m_vbi, &page, static_cast<vbi_pgno>(m_service), TRUE)) {
    return false;
  }
  // A page of 34 columns and 15 rows gives 544 by 390 pixels. Once fetched, the page must be
  // released on every way out.
  int const width = page.columns * CELL_WIDTH;
  int const height = page.rows * CELL_HEIGHT;
  uint64_t const pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  if (pixels == 0) {
    vbi_unref_page(&page);
    return false;
  }
  std::vector<uint32_t> rgba(pixels);
  // Every cell drawn opaque, bytes R, G, B, A.
  vbi_draw_cc_page_region(&page, VBI_PIXFMT_RGBA32_LE, rgba.data(), width * 4, 0, 0, page.columns, page.rows);
  Tz::CSlice<unsigned char> out = Tz::CSlice<unsigned char>::Allocate(pixels * 4);
  auto* target = reinterpret_cast<uint32_t*>(out.GetData());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Integer division finds the cell: with 34 columns, pixel x 40, y 60 lies in column 2, row
      // 2, so index 70.
      vbi_char const& cell = page.text[(y / CELL_HEIGHT) * page.columns + x / CELL_WIDTH];
      size_t const at = static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x);
      uint8_t bytes[4];
      std::memcpy(bytes, &rgba[at], 4); // R, G, B, A
      // Red goes in the low byte to match the layout of libzvbi's colour map, which AlphaOf
      // compares with.
      uint32_t const colour = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                              static_cast<uint32_t>(bytes[2]) << 16;
      uint8_t const alpha = AlphaOf(cell, colour, page.color_map[cell.background]);
      // The canvas is 0xAARRGGBB in native order: bytes B, G, R, A.
      target[at] = alpha == 0 ? 0
                              : (static_cast<uint32_t>(alpha) << 24 | static_cast<uint32_t>(bytes[0]) << 16 |
                                 static_cast<uint32_t>(bytes[1]) << 8 | bytes[2]);
    }
  }
  // Released only now because the loop reads the page's cells and colours.
  vbi_unref_page(&page);
  bitmap.bitmap = out;
  bitmap.width = width;
  bitmap.height = height;
  bitmap.pageNumber = m_service;
  // Times are relative to the unit: 0 to 1440000 ticks, which is 16 s.
  bitmap.startTime = 0;
  bitmap.endTime = DISPLAY_TIME;
  return true;
}

namespace {

Oru::PluginRegistrar<Oru::CaptionDecoder, CcDecoder>* g_registrar = nullptr;

} // namespace

// C linkage and default visibility keep the symbol findable by its plain name. A repeated call
// finds g_registrar set and does nothing.
extern "C" __attribute__((visibility("default"))) void InitializePlugin() {
  if (g_registrar == nullptr) {
    static Oru::PluginRegistrar<Oru::CaptionDecoder, CcDecoder> registrar("ccdecoder");
    g_registrar = &registrar;
  }
}
