// Seed maker of the JPEG 2000 fuzz targets: reads a file of code streams made
// by ffmpeg and writes access units as a transport stream carries them into
// the seed directory: each code stream behind an "elsm" box (sized form) and
// behind the vendor header, and each pair of code streams as the two fields
// of an interlaced unit in both field orders.
//
//   make_jpeg2000_seeds <code streams file> <seed directory>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Oru/Jpeg2000Au.h"

namespace {

using Bytes = std::vector<uint8_t>;

void PutU32(Bytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<uint8_t>(value >> shift));
  }
}

Bytes Box(char const* type, Bytes const& body) {
  Bytes box;
  PutU32(box, static_cast<uint32_t>(body.size() + 8));
  box.insert(box.end(), type, type + 4);
  box.insert(box.end(), body.begin(), body.end());
  return box;
}

Bytes ElsmUnit(std::vector<Bytes> const& streams, int fieldOrder) {
  Bytes brat;
  PutU32(brat, 100000000);
  for (Bytes const& stream : streams) {
    PutU32(brat, static_cast<uint32_t>(stream.size()));
  }
  Bytes body = Box("frat", Bytes{0, 1, 0, 25});
  Bytes const bratBox = Box("brat", brat);
  body.insert(body.end(), bratBox.begin(), bratBox.end());
  if (fieldOrder >= 0) {
    Bytes const fiel = Box("fiel", Bytes{2, static_cast<uint8_t>(fieldOrder)});
    body.insert(body.end(), fiel.begin(), fiel.end());
  }
  Bytes const tcod = Box("tcod", Bytes{0, 0, 0, 0});
  body.insert(body.end(), tcod.begin(), tcod.end());
  Bytes const bcol = Box("bcol", Bytes{3, 0});
  body.insert(body.end(), bcol.begin(), bcol.end());
  Bytes unit = Box("elsm", body);
  for (Bytes const& stream : streams) {
    unit.insert(unit.end(), stream.begin(), stream.end());
  }
  return unit;
}

Bytes VendorUnit(std::vector<Bytes> const& streams) {
  Bytes unit{'V', 'N', 'D', 'R', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  for (Bytes const& stream : streams) {
    unit.insert(unit.end(), stream.begin(), stream.end());
  }
  return unit;
}

bool Write(std::string const& path, Bytes const& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <code streams file> <seed directory>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  Bytes const file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto slice = Tz::CSlice<unsigned char>::Allocate(file.size());
  std::copy(file.begin(), file.end(), slice.GetData());
  std::vector<Bytes> streams;
  for (auto const& stream : Oru::Jpeg2000Au(slice, Oru::Pcr()).ScanForCodeStreams()) {
    streams.emplace_back(stream.begin(), stream.end());
  }
  if (streams.size() < 2) {
    std::fprintf(stderr, "%s: fewer than two code streams\n", argv[1]);
    return 1;
  }
  std::string const dir = argv[2];
  bool ok = true;
  for (size_t i = 0; i < streams.size(); ++i) {
    ok = ok && Write(dir + "/elsm-frame-" + std::to_string(i), ElsmUnit({streams[i]}, -1));
    ok = ok && Write(dir + "/vendor-frame-" + std::to_string(i), VendorUnit({streams[i]}));
  }
  for (size_t i = 0; i + 1 < streams.size(); i += 2) {
    ok = ok && Write(dir + "/elsm-fields-tff-" + std::to_string(i), ElsmUnit({streams[i], streams[i + 1]}, 1));
    ok = ok && Write(dir + "/elsm-fields-bff-" + std::to_string(i), ElsmUnit({streams[i + 1], streams[i]}, 6));
    ok = ok && Write(dir + "/vendor-fields-" + std::to_string(i), VendorUnit({streams[i], streams[i + 1]}));
  }
  return ok ? 0 : 1;
}
