#pragma once

// A contact sheet of a run: a thumbnail of the first picture at or after
// every `every` seconds of the output, laid out in rows of COLUMNS, written
// as one JPEG through the plug-in's JPEG encoder.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Oru/Pcr.h"

namespace Oru {
class JpegEncoder;
class Picture;
} // namespace Oru

namespace OruHost {

class ContactSheet {
public:
  static constexpr unsigned COLUMNS = 4;
  static constexpr unsigned TILE_WIDTH = 320;
  static constexpr unsigned MAX_TILES = 48;

  explicit ContactSheet(double everySeconds);
  ContactSheet(ContactSheet const&) = delete;
  ContactSheet& operator=(ContactSheet const&) = delete;

  // Takes a thumbnail of the picture when one is due (8-bit 4:2:0 pictures
  // only). Any thread; one at a time is enough.
  void Offer(Oru::Picture const& picture);
  size_t GetTileCount() const;

  // Encodes the sheet with `encoder` and writes it to `path`; false with
  // `error` set when there is nothing to write or writing failed.
  bool Write(Oru::JpegEncoder& encoder, std::string const& path, std::string& error);

  // Tile `index` position on the sheet, in sheet pixels.
  static void TilePosition(unsigned index, unsigned tileHeight, unsigned& x, unsigned& y);

private:
  struct Tile_t {
    int64_t pts = 0;
    std::vector<uint8_t> y, u, v; // TILE_WIDTH x height, and half of that each way
  };

  int64_t const m_everyTicks;
  mutable std::mutex m_lock;
  std::vector<Tile_t> m_tiles;
  unsigned m_tileHeight = 0;
  bool m_based = false;
  int64_t m_next = 0;
};

} // namespace OruHost
