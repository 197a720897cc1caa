// Seed maker of the subtitle fuzz targets: DVB subtitle display sets made by
// FFmpeg's dvbsub encoder (one box, two boxes, a clearing set), each as the
// PES data field carries it (data_identifier 0x20, stream id 0, the segments,
// the 0xFF end marker), and teletext page 888 data fields.
//
//   make_subtitle_seeds dvb|teletext <seed directory>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tools/SubtitleFixtures.h"

namespace {

bool Write(std::string const& path, OruFixtures::Bytes const& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out) && !bytes.empty();
}

OruFixtures::Bytes DataField(OruFixtures::Bytes const& segments) {
  OruFixtures::Bytes field{0x20, 0x00};
  field.insert(field.end(), segments.begin(), segments.end());
  field.push_back(0xFF);
  return field;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s dvb|teletext <seed directory>\n", argv[0]);
    return 2;
  }
  std::string const what = argv[1];
  std::string const dir = argv[2];
  bool ok = true;
  if (what == "dvb") {
    auto const one = OruFixtures::MakeBoxBitmap(160, 440, 400, 80, 0xFFFFFFFFu, 0xC0202080u);
    auto const two = OruFixtures::MakeBoxBitmap(40, 40, 64, 32, 0xFF00FF00u, 0x80FF0000u);
    ok = ok && Write(dir + "/one-box", DataField(OruFixtures::EncodeDvbSubtitle(720, 576, {one}, 800)));
    ok = ok && Write(dir + "/two-boxes", DataField(OruFixtures::EncodeDvbSubtitle(720, 576, {one, two}, 2000)));
    ok = ok && Write(dir + "/clear", DataField(OruFixtures::EncodeDvbSubtitle(720, 576, {}, 0)));
    ok = ok && Write(dir + "/small-canvas", DataField(OruFixtures::EncodeDvbSubtitle(320, 240, {two}, 500)));
  } else if (what == "teletext") {
    ok =
        ok && Write(dir + "/page-888", OruFixtures::MakeTeletextSubtitle(0x888, {{20, "HELLO TELETEXT"}, {22, "ROW"}}));
    ok = ok && Write(dir + "/page-888-one-row", OruFixtures::MakeTeletextSubtitle(0x888, {{1, "TOP"}}));
    ok = ok && Write(dir + "/page-100", OruFixtures::MakeTeletextSubtitle(0x100, {{12, "OTHER PAGE"}}));
  } else {
    std::fprintf(stderr, "unknown seeds %s\n", what.c_str());
    return 2;
  }
  return ok ? 0 : 1;
}
