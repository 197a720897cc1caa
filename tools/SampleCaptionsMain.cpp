// Writes the caption packets kept beside the built-in sample: one line
// "SECONDS HEX" per picture that carries caption bytes, SECONDS after the
// first picture (pictures come 50 a second out of the deinterlacer), HEX
// the cc_data triplet. A pop-on caption on CC1 from 0.1 s, erased at 3.5 s.
//
//   oru-sample-captions OUT.cc

#include <cstdio>

#include "tools/SubtitleFixtures.h"

namespace {

void WriteUnits(std::FILE* file, double start, std::vector<OruFixtures::Bytes> const& units) {
  double time = start;
  for (OruFixtures::Bytes const& unit : units) {
    std::fprintf(file, "%.3f ", time);
    for (uint8_t byte : unit) {
      std::fprintf(file, "%02x", byte);
    }
    std::fprintf(file, "\n");
    time += 0.02;
  }
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.cc\n", argv[0]);
    return 2;
  }
  std::FILE* file = std::fopen(argv[1], "w");
  if (file == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::fprintf(file, "# seconds after the first picture, cc_data triplets\n");
  WriteUnits(file, 0.1, OruFixtures::MakeCea608Caption(OruFixtures::CaptionMode_e::POP_ON, "ORU HOST CAPTIONS"));
  WriteUnits(file, 3.5, OruFixtures::MakeCea608Erase());
  return std::fclose(file) == 0 ? 0 : 1;
}
