// Writes subtitle and caption fixtures (see SubtitleFixtures.h):
//   oru-subtitle-fixtures dvb-ts OUT.ts [START_SECONDS]
//       a 720x576 DVB subtitle stream: a box every second for 4 s, from
//       START_SECONDS (default 1.4, where FFmpeg's mpegts output starts)
//   oru-subtitle-fixtures teletext OUT.pes   the data field of page 888
//   oru-subtitle-fixtures cea608 OUT.cc      pop-on caption triplets

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/SubtitleFixtures.h"

namespace {

bool WriteBytes(char const* path, OruFixtures::Bytes const& bytes) {
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) {
    return false;
  }
  bool const ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && ok;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s dvb-ts|teletext|cea608 OUT [START_SECONDS]\n", argv[0]);
    return 2;
  }
  std::string const what = argv[1];
  if (what == "dvb-ts") {
    double const start = argc > 3 ? std::atof(argv[3]) : 1.4;
    std::vector<OruFixtures::TimedUnit_t> units;
    for (int i = 0; i < 4; ++i) {
      OruFixtures::Bitmap_t const box =
          OruFixtures::MakeBoxBitmap(160 + 40 * i, 440, 400, 80, 0xFFFFFFFFu, 0xC0202080u + 0x300000u * i);
      units.push_back(
          {static_cast<int64_t>((start + i) * 90000), OruFixtures::EncodeDvbSubtitle(720, 576, {box}, 800)});
    }
    return OruFixtures::WriteDvbSubtitleTs(argv[2], 720, 576, units) ? 0 : 1;
  }
  if (what == "teletext") {
    return WriteBytes(argv[2], OruFixtures::MakeTeletextSubtitle(0x888, {{20, "HELLO TELETEXT"}, {22, "SECOND ROW"}}))
               ? 0
               : 1;
  }
  if (what == "cea608") {
    OruFixtures::Bytes all;
    for (auto const& unit : OruFixtures::MakeCea608Caption(OruFixtures::CaptionMode_e::POP_ON, "HELLO CAPTIONS")) {
      all.insert(all.end(), unit.begin(), unit.end());
    }
    return WriteBytes(argv[2], all) ? 0 : 1;
  }
  std::fprintf(stderr, "unknown fixture %s\n", what.c_str());
  return 2;
}
