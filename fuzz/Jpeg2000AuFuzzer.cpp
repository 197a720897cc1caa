// Fuzz target of the JPEG 2000 access-unit parser: the input is one access
// unit. Every way the decoder looks at a unit is tried (elementary stream
// header, code streams by the header's sizes, code streams by their markers,
// the vendor header), and every slice handed out must lie inside the unit and
// is read whole.

#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "Oru/Jpeg2000Au.h"

namespace {

unsigned CheckInside(Tz::CSlice<unsigned char> const& part, Tz::CSlice<unsigned char> const& unit) {
  if (part.GetSize() == 0) {
    return 0;
  }
  uint8_t const* const begin = unit.GetData();
  uint8_t const* const end = begin + unit.GetSize();
  if (part.GetData() < begin || part.GetData() > end || part.GetSize() > static_cast<uint64_t>(end - part.GetData())) {
    Fuzz::Fail("a slice of the unit reaches outside it");
  }
  unsigned sum = 0;
  for (uint8_t const byte : part) {
    sum += byte;
  }
  return sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  Fuzz::Initialise();
  Tz::CSlice<unsigned char> const bytes = Fuzz::Slice(data, size);
  Oru::Jpeg2000Au const unit(bytes, Oru::Pcr(0, 0));
  unsigned volatile sink = 0;
  if (unit.HasElsm()) {
    Oru::Jpeg2000Au::ElementaryStreamBox_t box{};
    if (unit.ParseElsmBox(box)) {
      if (box.boxSize > size) {
        Fuzz::Fail("the header claims more bytes than the unit has");
      }
      for (auto const& stream : unit.GetCodeStreams(box)) {
        sink = sink + CheckInside(stream, bytes);
      }
    }
  }
  for (auto const& stream : unit.ScanForCodeStreams()) {
    sink = sink + CheckInside(stream, bytes);
  }
  if (unit.HasIntopixHeader()) {
    sink = sink + CheckInside(unit.GetCodeStreamData(Oru::Jpeg2000Au::VENDOR_HEADER_SIZE), bytes);
  }
  sink = sink + CheckInside(unit.GetCodeStreamData(size / 2), bytes);
  sink = sink + CheckInside(unit.GetCodeStreamData(size + 1), bytes);
  Fuzz::TakeLogCount();
  return 0;
}
