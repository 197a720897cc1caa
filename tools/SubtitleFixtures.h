#pragma once

// Makers of subtitle and caption fixtures, used by the tests, the benchmark
// and the sample host's built-in sample (through oru-subtitle-fixtures):
// - DVB subtitle units made with FFmpeg's own dvbsub encoder (through the
//   API) from generated bitmaps, and a transport stream carrying them
//   (FFmpeg's mpegts muxer, so the PES data fields are exactly as broadcast);
// - teletext subtitle PES data fields of our own generator: packets of 42
//   bytes with Hamming 8/4 and odd parity coding, packed in 46-byte data
//   units after a data_identifier so that the PES packet fills whole
//   transport packets;
// - CEA-608 field-1 caption data of our own generator, as cc_data triplets.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace OruFixtures {

using Bytes = std::vector<uint8_t>;

// One bitmap rectangle: w x h palette indices and up to 256 colours 0xAARRGGBB.
struct Bitmap_t {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  Bytes indices;
  std::vector<uint32_t> palette;
};

// A w x h rectangle at (x, y): a border of colour index 1 around a fill of index 2.
Bitmap_t MakeBoxBitmap(int x, int y, int w, int h, uint32_t border, uint32_t fill);

// One DVB subtitle display set (segments from the first 0x0f sync byte) from
// FFmpeg's dvbsub encoder for a canvas of the given size. No rectangles
// gives a display set that clears the screen. Empty on failure.
Bytes EncodeDvbSubtitle(int canvasWidth, int canvasHeight, std::vector<Bitmap_t> const& rects, uint32_t endMs);

struct TimedUnit_t {
  int64_t pts = 0; // 90 kHz
  Bytes data;
};

// Writes a transport stream with one DVB subtitle stream holding the units;
// false on failure.
bool WriteDvbSubtitleTs(std::string const& path, int canvasWidth, int canvasHeight,
                        std::vector<TimedUnit_t> const& units);

// The PES data fields (with their PES pts) of every PES packet of the first
// stream of `streamType` (0x06 private data) in a transport stream, cut
// straight from the transport packets.
std::vector<TimedUnit_t> ReadPesDataFields(std::string const& path, uint8_t streamType = 0x06);

// Hamming 8/4 code of a nibble and odd parity of a 7-bit character, as
// teletext transmits them (first transmitted bit in bit 0).
uint8_t Hamming84(unsigned nibble);
uint8_t OddParity(uint8_t character);

// The PES data field of one teletext subtitle page (`page` as it reads:
// 0x888 for page 888) with the given rows of boxed text, followed by the
// header of the magazine's filler page so that the page completes in this
// unit. Rows are 1 to 23; text longer than fits is cut.
Bytes MakeTeletextSubtitle(unsigned page, std::vector<std::pair<int, std::string>> const& rows);

// CEA-608 captions on CC1, row 15 (the bottom row), column 0. Each unit is
// one cc_data triplet (one pair of bytes, as one picture carries it).
enum class CaptionMode_e { POP_ON, ROLL_UP, PAINT_ON };
std::vector<Bytes> MakeCea608Caption(CaptionMode_e mode, std::string const& text);
// Erases the displayed caption.
std::vector<Bytes> MakeCea608Erase();

} // namespace OruFixtures
