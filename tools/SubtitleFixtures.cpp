/*
 * Builds subtitle and caption bytes in three formats. For DVB, a generated bitmap is encoded into
 * a display set, and timed sets are muxed into a transport stream, from which the PES data fields
 * can be cut out again. For teletext, each row becomes a coded 42-byte packet and the packets are
 * wrapped in data units of equal size. For CEA-608, control codes and text become a list of
 * triplets. The functions share no state, and the DVB ones report failure as an empty result or
 * false.
 */
#include "tools/SubtitleFixtures.h"

#include <array>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

namespace OruFixtures {

Bitmap_t MakeBoxBitmap(int x, int y, int w, int h, uint32_t border, uint32_t fill) {
  Bitmap_t bitmap;
  bitmap.x = x;
  bitmap.y = y;
  bitmap.w = w;
  bitmap.h = h;
  // The pixels use entries 1 and 2; entries 0 and 3 are fully transparent.
  bitmap.palette = {0x00000000u, border, fill, 0x00000000u};
  bitmap.indices.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
  for (int row = 0; row < h; ++row) {
    for (int column = 0; column < w; ++column) {
      // The border is two pixels thick: with h = 80, rows 0, 1, 78 and 79 are edge. A box at most
      // 4 pixels wide or high is all border.
      bool const edge = row < 2 || row >= h - 2 || column < 2 || column >= w - 2;
      bitmap.indices[static_cast<size_t>(row) * static_cast<size_t>(w) + static_cast<size_t>(column)] = edge ? 1 : 2;
    }
  }
  return bitmap;
}

Bytes EncodeDvbSubtitle(int canvasWidth, int canvasHeight, std::vector<Bitmap_t> const& rects, uint32_t endMs) {
  AVCodec const* codec = avcodec_find_encoder(AV_CODEC_ID_DVB_SUBTITLE);
  if (codec == nullptr) {
    return {};
  }
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->width = canvasWidth;
  context->height = canvasHeight;
  context->time_base = AVRational{1, 90000};
  if (avcodec_open2(context, codec, nullptr) < 0) {
    avcodec_free_context(&context);
    return {};
  }
  AVSubtitle subtitle{};
  subtitle.format = 0;
  subtitle.start_display_time = 0;
  subtitle.end_display_time = endMs;
  subtitle.pts = 0;
  subtitle.num_rects = static_cast<unsigned>(rects.size());
  // The extra slot keeps the request above zero bytes when rects is empty.
  subtitle.rects = static_cast<AVSubtitleRect**>(av_calloc(rects.size() + 1, sizeof(AVSubtitleRect*)));
  for (size_t i = 0; i < rects.size(); ++i) {
    Bitmap_t const& source = rects[i];
    // The rectangle, its pixels and its palette come from FFmpeg's allocator because
    // avsubtitle_free releases them below.
    auto* rect = static_cast<AVSubtitleRect*>(av_mallocz(sizeof(AVSubtitleRect)));
    rect->type = SUBTITLE_BITMAP;
    rect->x = source.x;
    rect->y = source.y;
    rect->w = source.w;
    rect->h = source.h;
    rect->nb_colors = static_cast<int>(source.palette.size());
    rect->data[0] = static_cast<uint8_t*>(av_malloc(source.indices.size()));
    std::memcpy(rect->data[0], source.indices.data(), source.indices.size());
    rect->linesize[0] = source.w;
    // AVPALETTE_SIZE is 1024 bytes, room for 256 colours of 4 bytes, so a palette must not be
    // longer. Unused entries stay zero.
    rect->data[1] = static_cast<uint8_t*>(av_mallocz(AVPALETTE_SIZE));
    std::memcpy(rect->data[1], source.palette.data(), source.palette.size() * 4);
    subtitle.rects[i] = rect;
  }
  // Scratch space of 1 MiB, cut down to the encoded size at the end.
  Bytes out(1 << 20);
  int const size = avcodec_encode_subtitle(context, out.data(), static_cast<int>(out.size()), &subtitle);
  avsubtitle_free(&subtitle);
  avcodec_free_context(&context);
  if (size <= 0) {
    return {};
  }
  out.resize(static_cast<size_t>(size));
  return out;
}

bool WriteDvbSubtitleTs(std::string const& path, int canvasWidth, int canvasHeight,
                        std::vector<TimedUnit_t> const& units) {
  AVFormatContext* output = nullptr;
  if (avformat_alloc_output_context2(&output, nullptr, "mpegts", path.c_str()) < 0) {
    return false;
  }
  AVStream* stream = avformat_new_stream(output, nullptr);
  stream->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
  stream->codecpar->codec_id = AV_CODEC_ID_DVB_SUBTITLE;
  stream->codecpar->width = canvasWidth;
  stream->codecpar->height = canvasHeight;
  stream->time_base = AVRational{1, 90000};
  bool ok = avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(output, nullptr) >= 0;
  // Once ok is false, the remaining units and the trailer are skipped, but the closing and freeing
  // below still run.
  for (size_t i = 0; ok && i < units.size(); ++i) {
    AVPacket* packet = av_packet_alloc();
    ok = av_new_packet(packet, static_cast<int>(units[i].data.size())) == 0;
    if (ok) {
      std::memcpy(packet->data, units[i].data.data(), units[i].data.size());
      // Writing the header may have changed the stream's time base, so the 90 kHz time is
      // converted to the one now in force.
      packet->pts = av_rescale_q(units[i].pts, AVRational{1, 90000}, stream->time_base);
      packet->dts = packet->pts;
      packet->stream_index = stream->index;
      ok = av_interleaved_write_frame(output, packet) >= 0;
    }
    av_packet_free(&packet);
  }
  if (ok) {
    ok = av_write_trailer(output) >= 0;
  }
  avio_closep(&output->pb);
  avformat_free_context(output);
  return ok;
}

// Finds the stream by way of the tables: the PAT gives the PMT's PID, the PMT gives the PID of the
// first stream of the type, and payloads of that PID are gathered until the next start. Packets of
// the stream that precede the PMT are passed over.
std::vector<TimedUnit_t> ReadPesDataFields(std::string const& path, uint8_t streamType) {
  std::vector<TimedUnit_t> units;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return units;
  }
  Bytes ts;
  uint8_t block[65536];
  size_t got = 0;
  while ((got = std::fread(block, 1, sizeof(block), file)) > 0) {
    ts.insert(ts.end(), block, block + got);
  }
  std::fclose(file);

  // -1 equals no 13-bit PID, so nothing matches until the tables have been read.
  int pmtPid = -1;
  int pid = -1;
  Bytes pes;
  auto finishPes = [&]() {
    // PES header: 00 00 01, stream id, length (2), flags (2), header length.
    if (pes.size() >= 9 && pes[0] == 0 && pes[1] == 0 && pes[2] == 1) {
      // Byte 8 counts the optional header bytes: with 5 of them, just a PTS, the data begins at
      // 14.
      size_t const headerEnd = 9 + pes[8];
      int64_t pts = -1;
      if ((pes[7] & 0x80) != 0 && pes.size() >= 14) {
        // The 33 bits are spread over five bytes with marker bits between them, which the masks
        // and shifts remove. For 21 00 05 BF 21 the parts are 65536 + 24448 + 16 = 90000.
        pts = (static_cast<int64_t>(pes[9] & 0x0E) << 29) | (pes[10] << 22) | ((pes[11] & 0xFE) << 14) |
              (pes[12] << 7) | (pes[13] >> 1);
      }
      size_t end = pes.size();
      unsigned const length = static_cast<unsigned>(pes[4] << 8 | pes[5]);
      // The length counts from byte 6, so 178 ends the packet at 184 and anything after it is cut.
      // A length of 0 means unspecified, and then everything gathered is kept.
      if (length != 0 && 6 + length < end) {
        end = 6 + length;
      }
      if (headerEnd <= end) {
        units.push_back(
            {pts, Bytes(pes.begin() + static_cast<ptrdiff_t>(headerEnd), pes.begin() + static_cast<ptrdiff_t>(end))});
      }
    }
    pes.clear();
  };
  for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
    uint8_t const* packet = &ts[at];
    if (packet[0] != 0x47) {
      continue;
    }
    bool const start = (packet[1] & 0x40) != 0;
    int const packetPid = (packet[1] & 0x1F) << 8 | packet[2];
    int const adaptation = (packet[3] >> 4) & 3;
    size_t payload = 4;
    // 2 means an adaptation field without payload; 3 means a field followed by payload, which
    // starts after the length byte and the field.
    if (adaptation == 2) {
      continue;
    }
    if (adaptation == 3) {
      payload += 1 + packet[4];
    }
    if (payload >= 188) {
      continue;
    }
    if (packetPid == 0 && start && pmtPid < 0) {
      // The first payload byte says how many bytes to skip before the section starts.
      uint8_t const* section = packet + payload + 1 + packet[payload];
      pmtPid = (section[10] & 0x1F) << 8 | section[11]; // first program
    } else if (packetPid == pmtPid && start && pid < 0) {
      uint8_t const* section = packet + payload + 1 + packet[payload];
      int const sectionLength = (section[1] & 0x0F) << 8 | section[2];
      int const infoLength = (section[10] & 0x0F) << 8 | section[11];
      int position = 12 + infoLength;
      // The section ends at 3 + sectionLength and its last 4 bytes are the CRC. With one stream
      // and no descriptors the length is 18, and the entry at 12 just fits: 12 + 5 = 17 = 3 + 18 -
      // 4.
      while (position + 5 <= 3 + sectionLength - 4) {
        int const esPid = (section[position + 1] & 0x1F) << 8 | section[position + 2];
        if (section[position] == streamType) {
          pid = esPid;
          break;
        }
        position += 5 + ((section[position + 3] & 0x0F) << 8 | section[position + 4]);
      }
    } else if (packetPid == pid) {
      if (start) {
        finishPes();
      }
      pes.insert(pes.end(), packet + payload, packet + 188);
    }
  }
  // No later start closes the last PES packet, so it is finished here.
  finishPes();
  return units;
}

// Data bits go to the odd bit positions and parity bits to the even ones; the last parity bit
// makes the count of ones odd. 0 gives 0x15 and 1 gives 0x02. Bits above the nibble are ignored.
uint8_t Hamming84(unsigned nibble) {
  unsigned const d1 = nibble & 1;
  unsigned const d2 = (nibble >> 1) & 1;
  unsigned const d3 = (nibble >> 2) & 1;
  unsigned const d4 = (nibble >> 3) & 1;
  unsigned const p1 = 1 ^ d1 ^ d3 ^ d4;
  unsigned const p2 = 1 ^ d1 ^ d2 ^ d4;
  unsigned const p3 = 1 ^ d1 ^ d2 ^ d3;
  unsigned const p4 = 1 ^ p1 ^ d1 ^ p2 ^ d2 ^ p3 ^ d3 ^ d4;
  return static_cast<uint8_t>(p1 | d1 << 1 | p2 << 2 | d2 << 3 | p3 << 4 | d3 << 5 | p4 << 6 | d4 << 7);
}

uint8_t OddParity(uint8_t character) {
  uint8_t const c = character & 0x7F;
  // Bit 7 is set when the count of ones is even: 'A' (0x41) becomes 0xC1, while a space (0x20)
  // stays as it is.
  return static_cast<uint8_t>(__builtin_parity(c) != 0 ? c : c | 0x80);
}

namespace {

uint8_t Reverse(uint8_t value) {
  uint8_t out = 0;
  for (int bit = 0; bit < 8; ++bit) {
    out = static_cast<uint8_t>(out | (((value >> bit) & 1) << (7 - bit)));
  }
  return out;
}

using Packet_t = std::array<uint8_t, 42>;

Packet_t MakeTeletextPacket(unsigned magazine, unsigned row) {
  Packet_t packet{};
  packet.fill(OddParity(' '));
  // The 5-bit row is split: its lowest bit joins the magazine in the first byte and the other four
  // fill the second. Row 21 gives 8 plus the magazine, then 10. Columns not written later stay
  // spaces.
  packet[0] = Hamming84((magazine & 7) | (row & 1) << 3);
  packet[1] = Hamming84(row >> 1);
  return packet;
}

Packet_t MakeTeletextHeader(unsigned page, bool subtitle) {
  unsigned const magazine = (page >> 8) & 7; // magazine 8 is sent as 0
  Packet_t packet = MakeTeletextPacket(magazine, 0);
  // The units digit goes before the tens: 0x123 sends 3, then 2, in magazine 1.
  packet[2] = Hamming84(page & 0x0F);
  packet[3] = Hamming84((page >> 4) & 0x0F);
  packet[4] = Hamming84(0);                  // S1
  packet[5] = Hamming84(subtitle ? 0x8 : 0); // S2, C4 erase page
  packet[6] = Hamming84(0);                  // S3
  packet[7] = Hamming84(subtitle ? 0x8 : 0); // S4, C5 newsflash, C6 subtitle
  packet[8] = Hamming84(subtitle ? 0x1 : 0); // C7 suppress header, C8 to C10
  packet[9] = Hamming84(0x1);                // C11 serial transmission, C12 to C14
  return packet;
}

// Both branches add 46 bytes, which the padding in MakeTeletextSubtitle relies on: an id, the
// length 0x2C (44), and 44 bytes that are either filler or line, framing code and the 42-byte
// packet.
void AppendDataUnit(Bytes& out, Packet_t const* packet, int line) {
  if (packet == nullptr) {
    out.push_back(0xFF); // stuffing
    out.push_back(0x2C);
    out.insert(out.end(), 44, 0xFF);
    return;
  }
  out.push_back(0x03); // EBU teletext subtitle data
  out.push_back(0x2C);
  out.push_back(static_cast<uint8_t>(0xC0 | 0x20 | (line & 0x1F)));
  out.push_back(0xE4); // framing code
  for (uint8_t byte : *packet) {
    out.push_back(Reverse(byte)); // sent first bit first: reversed in the byte
  }
}

} // namespace

Bytes MakeTeletextSubtitle(unsigned page, std::vector<std::pair<int, std::string>> const& rows) {
  std::vector<Packet_t> packets;
  packets.push_back(MakeTeletextHeader(page, true));
  unsigned const magazine = (page >> 8) & 7;
  for (auto const& [row, text] : rows) {
    Packet_t packet = MakeTeletextPacket(magazine, static_cast<unsigned>(row));
    // Start box twice, the text, end box twice: subtitle pages show boxed text only.
    size_t column = 2;
    packet[column++] = OddParity(0x0B);
    packet[column++] = OddParity(0x0B);
    for (char c : text) {
      // Text fills indices 4 to 39, 36 characters, which leaves 40 and 41 for the two end box
      // codes.
      if (column >= 40) {
        break;
      }
      packet[column++] = OddParity(static_cast<uint8_t>(c));
    }
    for (int i = 0; i < 2 && column < 42; ++i) {
      packet[column++] = OddParity(0x0A);
    }
    packets.push_back(packet);
  }
  // The filler page of the magazine ends the subtitle page.
  packets.push_back(MakeTeletextHeader((page & 0x700) | 0xFF, false));

  Bytes out;
  out.push_back(0x10); // data_identifier: EBU data
  int line = 7;
  for (Packet_t const& packet : packets) {
    AppendDataUnit(out, &packet, line++);
  }
  // 45 header bytes + this data field fill whole 184-byte transport payloads.
  while ((out.size() + 45) % 184 != 0) {
    // Since 184 is 4 x 46, at most three stuffing units are needed. Two rows make 4 packets, 185
    // bytes; three more units give 323, and 323 + 45 = 368 = 2 x 184.
    AppendDataUnit(out, nullptr, 0);
  }
  return out;
}

namespace {

// 0xFC marks a valid field-1 pair. Parity is added here, so callers pass plain 7-bit codes.
Bytes Triplet(uint8_t first, uint8_t second) { return Bytes{0xFC, OddParity(first), OddParity(second)}; }

// Control codes go twice, as broadcast.
void AppendControl(std::vector<Bytes>& out, uint8_t first, uint8_t second) {
  out.push_back(Triplet(first, second));
  out.push_back(Triplet(first, second));
}

void AppendText(std::vector<Bytes>& out, std::string const& text) {
  for (size_t i = 0; i < text.size(); i += 2) {
    // Text of odd length is completed with a null, which goes out as 0x80 once parity is added.
    uint8_t const second = i + 1 < text.size() ? static_cast<uint8_t>(text[i + 1]) : 0x00;
    out.push_back(Triplet(static_cast<uint8_t>(text[i]), second));
  }
}

constexpr uint8_t CONTROL = 0x14;   // CC1 miscellaneous control codes
constexpr uint8_t PAC_ROW15 = 0x60; // with CONTROL: row 15, white, column 0

} // namespace

// Pop-on text is loaded out of sight until the final code shows it; in the other modes it appears
// as it arrives. A pop-on text of 17 characters takes 6 + 9 + 2 + 1 = 18 triplets, and so as many
// pictures.
std::vector<Bytes> MakeCea608Caption(CaptionMode_e mode, std::string const& text) {
  std::vector<Bytes> out;
  switch (mode) {
  case CaptionMode_e::POP_ON:
    AppendControl(out, CONTROL, 0x20); // resume caption loading
    AppendControl(out, CONTROL, 0x2E); // erase non-displayed memory
    AppendControl(out, CONTROL, PAC_ROW15);
    AppendText(out, text);
    AppendControl(out, CONTROL, 0x2F); // end of caption: show it
    break;
  case CaptionMode_e::ROLL_UP:
    AppendControl(out, CONTROL, 0x25); // roll-up, two rows
    AppendControl(out, CONTROL, 0x2D); // carriage return
    AppendControl(out, CONTROL, PAC_ROW15);
    AppendText(out, text);
    break;
  case CaptionMode_e::PAINT_ON:
    AppendControl(out, CONTROL, 0x29); // resume direct captioning
    AppendControl(out, CONTROL, PAC_ROW15);
    AppendText(out, text);
    break;
  }
  out.push_back(Bytes{0xFC, 0x80, 0x80}); // padding
  return out;
}

std::vector<Bytes> MakeCea608Erase() {
  std::vector<Bytes> out;
  AppendControl(out, CONTROL, 0x2C); // erase displayed memory
  return out;
}

} // namespace OruFixtures
