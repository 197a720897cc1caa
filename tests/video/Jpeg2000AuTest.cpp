// The framework's JPEG 2000 access unit: the elementary stream header in
// both its forms (box codes without sizes, and a sized "elsm" box), cutting
// the code streams by the sizes it gives, finding code streams by their markers,
// and the 16-byte vendor header.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Oru/Jpeg2000Au.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Box = Oru::Jpeg2000Au::ElementaryStreamBox_t;

// Writes big-endian, high byte first, as the headers and code stream markers need. The casts keep
// the low 16 bits of the argument, so 30000 (0x7530) becomes 75 30 and higher bits are dropped.
void PutU16(Bytes& out, uint32_t value) {
  out.push_back(static_cast<unsigned char>(value >> 8));
  out.push_back(static_cast<unsigned char>(value));
}

void PutU32(Bytes& out, uint32_t value) {
  PutU16(out, value >> 16);
  PutU16(out, value & 0xFFFF);
}

// The size field counts its own four bytes and the four of the type as well as the body, hence the
// 8: a four-byte body gives a box of size 12. `type` must point to at least four characters; a
// terminator after them is not copied.
Bytes MakeBox(char const* type, Bytes const& body) {
  Bytes box;
  PutU32(box, static_cast<uint32_t>(body.size() + 8));
  box.insert(box.end(), type, type + 4);
  box.insert(box.end(), body.begin(), body.end());
  return box;
}

Bytes Cat(std::vector<Bytes> const& parts) {
  Bytes all;
  for (Bytes const& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// A code stream with the marker layout a real one has: SOC, a SIZ segment,
// one tile-part whose SOT gives its length (or 0, "up to EOC"), then EOC. The
// tile data holds the bytes of SOC and SIZ, as entropy-coded data may.
Bytes MakeCodeStream(unsigned char fill, bool knownTileLength = true) {
  Bytes stream{0xFF, 0x4F, 0xFF, 0x51};
  // A segment length counts its own two bytes but not the marker, so 6 covers the length field and
  // the four parameter bytes that follow.
  PutU16(stream, 6);
  PutU32(stream, 0x00400030); // stands for the SIZ parameters
  Bytes const tileData{fill, 0xFF, 0x4F, 0xFF, 0x51, fill, fill};
  // The tile-part length runs from the first byte of the SOT marker to the end of the tile data:
  // 12 bytes of SOT segment, 2 of SOD and 7 of data make 21. SOT starts at offset 10, so a reader
  // that adds 21 lands on EOC at offset 31, and the whole stream is 33 bytes. If the tile data
  // changes length, this follows by itself.
  uint32_t const tilePartLength = 12 + 2 + static_cast<uint32_t>(tileData.size());
  PutU16(stream, 0xFF90);
  PutU16(stream, 10);
  PutU16(stream, 0);
  PutU32(stream, knownTileLength ? tilePartLength : 0);
  stream.push_back(0);
  stream.push_back(1);
  PutU16(stream, 0xFF93);
  stream.insert(stream.end(), tileData.begin(), tileData.end());
  PutU16(stream, 0xFFD9);
  return stream;
}

// Builds the sized form, where the outer box and each sub-box carry a length. One size without
// "fiel" gives 58 bytes, two sizes with it give 72. The "brat" body grows by four bytes for each
// code stream size, after the maximum bit rate.
Bytes MakeElsm(std::vector<uint32_t> const& sizes, int fieldOrder) {
  Bytes frat, brat, fiel;
  // The denominator comes first in "frat", so 1001 then 30000 must read back as 30000/1001.
  PutU16(frat, 1001);
  PutU16(frat, 30000);
  PutU32(brat, 150000000);
  for (uint32_t size : sizes) {
    PutU32(brat, size);
  }
  std::vector<Bytes> parts{MakeBox("frat", frat), MakeBox("brat", brat)};
  // A negative order leaves "fiel" out, which is how the tests describe a progressive unit. The
  // number of sizes is independent of it, so a header with one size can still carry "fiel".
  if (fieldOrder >= 0) {
    parts.push_back(MakeBox("fiel", Bytes{2, static_cast<unsigned char>(fieldOrder)}));
  }
  parts.push_back(MakeBox("tcod", Bytes{0x01, 0x02, 0x03, 0x04}));
  parts.push_back(MakeBox("bcol", Bytes{3, 0}));
  return MakeBox("elsm", Cat(parts));
}

// The header as the transport stream standard lays it out: box codes
// without sizes. `fieldOrder` not negative adds the second size and "fiel".
Bytes MakeStandardHeader(std::vector<uint32_t> const& sizes, int fieldOrder) {
  // The leading "elsm" is a bare code with no length behind it, so a parser has to find the end of
  // the header by walking the fields in their fixed order.
  Bytes header{'e', 'l', 's', 'm', 'f', 'r', 'a', 't'};
  PutU16(header, 1001);
  PutU16(header, 30000);
  header.insert(header.end(), {'b', 'r', 'a', 't'});
  PutU32(header, 150000000);
  for (uint32_t size : sizes) {
    PutU32(header, size);
  }
  if (fieldOrder >= 0) {
    header.insert(header.end(), {'f', 'i', 'e', 'l', 2, static_cast<unsigned char>(fieldOrder)});
  }
  // The last two bytes are the colour specification and the reserved byte. The reserved byte
  // belongs to the header: without it the code streams would start one byte early.
  header.insert(header.end(), {'t', 'c', 'o', 'd', 0x01, 0x02, 0x03, 0x04, 'b', 'c', 'o', 'l', 3, 0xFF});
  return header;
}

// Copies the bytes into a slice of exactly their size, so that reads past the end of a short or
// damaged unit are not hidden by spare room. The time stamp is fixed at 900, which the last test
// reads back.
Oru::Jpeg2000Au MakeUnit(Bytes const& bytes) {
  auto slice = Tz::CSlice<unsigned char>::Allocate(bytes.size());
  std::copy(bytes.begin(), bytes.end(), slice.GetData());
  return Oru::Jpeg2000Au(slice, Oru::Pcr(900, 0));
}

// Copies a slice into a vector so that the expectations compare contents, not addresses.
Bytes ToBytes(Tz::CSlice<unsigned char> const& slice) { return Bytes(slice.begin(), slice.end()); }

// The two fields have different fill bytes, so swapped or wrongly cut streams would not compare
// equal even though both are 33 bytes long.
TEST(Jpeg2000Au, ElsmBoxOfAnInterlacedUnitGivesItsFieldsAndFieldOrder) {
  Bytes const first = MakeCodeStream(0x11);
  Bytes const second = MakeCodeStream(0x22);
  Bytes const header = MakeElsm({static_cast<uint32_t>(first.size()), static_cast<uint32_t>(second.size())}, 6);
  Oru::Jpeg2000Au const unit = MakeUnit(Cat({header, first, second}));

  ASSERT_TRUE(unit.HasElsm());
  EXPECT_FALSE(unit.HasIntopixHeader());
  Box box{};
  ASSERT_TRUE(unit.ParseElsmBox(box));
  EXPECT_EQ(box.frameRateNumerator, 30000);
  EXPECT_EQ(box.frameRateDenominator, 1001);
  EXPECT_EQ(box.maxBitRate, 150000000u);
  EXPECT_EQ(box.hasFieldCoding, 1);
  EXPECT_EQ(box.fieldCoding, 2);
  EXPECT_EQ(box.fieldOrder, 6);
  // Checks the position in memory as well as the value, so reordering or resizing members of the
  // record fails here even when access by name still works.
  EXPECT_EQ(reinterpret_cast<unsigned char const*>(&box)[18], 6) << "field order is byte 18 of the record";
  EXPECT_EQ(box.timeCode, 0x01020304u);
  EXPECT_EQ(box.colourSpecification, 3);
  // The box size covers the "elsm" header and its sub-boxes, so it is also the offset of the first
  // code stream.
  EXPECT_EQ(box.boxSize, header.size());

  auto const streams = unit.GetCodeStreams(box);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(ToBytes(streams[0]), first);
  EXPECT_EQ(ToBytes(streams[1]), second);
}

TEST(Jpeg2000Au, ElsmBoxOfAProgressiveUnitGivesOneCodeStream) {
  Bytes const frame = MakeCodeStream(0x33);
  Oru::Jpeg2000Au const unit = MakeUnit(Cat({MakeElsm({static_cast<uint32_t>(frame.size())}, -1), frame}));
  Box box{};
  ASSERT_TRUE(unit.ParseElsmBox(box));
  EXPECT_EQ(box.hasFieldCoding, 0);
  EXPECT_EQ(box.codeStreamCount, 1u);
  auto const streams = unit.GetCodeStreams(box);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(ToBytes(streams[0]), frame);
}

// The header itself parses in each of these cases; the sizes are checked against the unit when the
// streams are cut. Streams that fit before the first bad size are kept, and nothing after it is
// used.
TEST(Jpeg2000Au, CodeStreamSizesBeyondTheUnitAreNotCut) {
  Bytes const frame = MakeCodeStream(0x44);
  uint32_t const size = static_cast<uint32_t>(frame.size());
  struct Case {
    std::vector<uint32_t> sizes;
    size_t expected;
  };
  // The unit holds one frame of 33 bytes. A size of 34 is one byte too many, a zero size ends the
  // cutting although the 33 after it would fit, and 0xFFFFFFFF would wrap to a small number if an
  // offset were added to it in 32 bits.
  for (Case const& c : std::vector<Case>{{{size, size}, 1}, // the second field is missing from the unit
                                         {{size + 1}, 0},
                                         {{0, size}, 0},
                                         {{0xFFFFFFFFu}, 0}}) {
    Oru::Jpeg2000Au const unit = MakeUnit(Cat({MakeElsm(c.sizes, 1), frame}));
    Box box{};
    ASSERT_TRUE(unit.ParseElsmBox(box));
    EXPECT_EQ(unit.GetCodeStreams(box).size(), c.expected) << "first size " << c.sizes[0];
  }
}

TEST(Jpeg2000Au, StandardHeaderGivesTheCodeStreamsAndTheirDescription) {
  Bytes const first = MakeCodeStream(0x11);
  Bytes const second = MakeCodeStream(0x22);
  uint32_t const firstSize = static_cast<uint32_t>(first.size());
  uint32_t const secondSize = static_cast<uint32_t>(second.size());
  struct Case {
    char const* what;
    Bytes header;
    std::vector<Bytes> streams;
    uint8_t hasFieldCoding;
    uint8_t fieldOrder;
  };
  // Both field orders are covered because the value has to come through unchanged, while the
  // progressive case must leave the field members at zero.
  std::vector<Case> const cases{
      {"progressive", MakeStandardHeader({firstSize}, -1), {first}, 0, 0},
      {"two fields, bottom first", MakeStandardHeader({firstSize, secondSize}, 6), {first, second}, 1, 6},
      {"two fields, top first", MakeStandardHeader({firstSize, secondSize}, 1), {first, second}, 1, 1},
  };
  for (Case const& c : cases) {
    std::vector<Bytes> parts{c.header};
    parts.insert(parts.end(), c.streams.begin(), c.streams.end());
    Oru::Jpeg2000Au const unit = MakeUnit(Cat(parts));
    ASSERT_TRUE(unit.HasElsm()) << c.what;
    EXPECT_FALSE(unit.HasIntopixHeader()) << c.what;
    Box box{};
    ASSERT_TRUE(unit.ParseElsmBox(box)) << c.what;
    EXPECT_EQ(box.frameRateNumerator, 30000) << c.what;
    EXPECT_EQ(box.frameRateDenominator, 1001) << c.what;
    EXPECT_EQ(box.maxBitRate, 150000000u) << c.what;
    EXPECT_EQ(box.codeStreamCount, c.streams.size()) << c.what;
    EXPECT_EQ(box.hasFieldCoding, c.hasFieldCoding) << c.what;
    EXPECT_EQ(box.fieldOrder, c.fieldOrder) << c.what;
    EXPECT_EQ(box.timeCode, 0x01020304u) << c.what;
    EXPECT_EQ(box.colourSpecification, 3) << c.what;
    // The header carries no length, so the parser must work this out from the fields it read: 38
    // bytes for one size without "fiel", 48 for two sizes with it.
    EXPECT_EQ(box.boxSize, c.header.size()) << c.what;
    auto const streams = unit.GetCodeStreams(box);
    ASSERT_EQ(streams.size(), c.streams.size()) << c.what;
    for (size_t i = 0; i < streams.size(); ++i) {
      EXPECT_EQ(ToBytes(streams[i]), c.streams[i]) << c.what << " stream " << i;
    }
  }
}

TEST(Jpeg2000Au, MalformedStandardHeadersAreRefused) {
  // With one size and no "fiel" the codes stand at offsets 0 (elsm), 4 (frat), 12 (brat), 24
  // (tcod) and 32 (bcol), and the header ends at 38. The offsets in the cases below rely on this
  // layout.
  Bytes const good = MakeStandardHeader({100}, -1);
  // Cuts `count` bytes out of a copy, so the later fields move up and the parser meets the wrong
  // code. Removing 8 bytes at 4, for example, puts "brat" where "frat" is due.
  auto without = [&](size_t offset, size_t count) {
    Bytes header = good;
    header.erase(header.begin() + static_cast<long>(offset), header.begin() + static_cast<long>(offset + count));
    return header;
  };
  auto replaced = [&](size_t offset, char const* code) {
    Bytes header = good;
    std::copy(code, code + 4, header.begin() + static_cast<long>(offset));
    return header;
  };
  struct Case {
    char const* what;
    Bytes bytes;
  };
  // The cut at 20 keeps the "brat" code and the bit rate but loses the code stream size. The
  // "fiel" case keeps the 24 bytes up to the end of "brat" and then gives one of the two field
  // bytes.
  std::vector<Case> const cases{
      {"only the first code", Bytes{'e', 'l', 's', 'm'}},
      {"no frat", without(4, 8)},
      {"brat cut short", Bytes(good.begin(), good.begin() + 20)},
      {"no tcod", without(24, 8)},
      {"no bcol", without(32, 6)},
      {"bcol without its reserved byte, at the end", Bytes(good.begin(), good.end() - 1)},
      {"tcod where frat belongs", replaced(4, "tcod")},
      {"fiel cut short", Cat({Bytes(good.begin(), good.begin() + 24), Bytes{'f', 'i', 'e', 'l', 2}})},
  };
  for (Case const& c : cases) {
    Oru::Jpeg2000Au const unit = MakeUnit(c.bytes);
    // The first code alone makes the unit count as having a header, so a damaged header can be
    // told from an absent one: HasElsm() is true while parsing fails.
    EXPECT_TRUE(unit.HasElsm()) << c.what;
    Box box{};
    EXPECT_FALSE(unit.ParseElsmBox(box)) << c.what;
  }
}

TEST(Jpeg2000Au, MalformedElsmBoxesAreRefused) {
  Bytes brat;
  PutU32(brat, 1);
  PutU32(brat, 10);
  Bytes const goodBrat = MakeBox("brat", brat);
  Bytes const frame = MakeCodeStream(0x55);

  Bytes overrun = MakeBox("elsm", Cat({goodBrat, MakeBox("tcod", Bytes{1, 2, 3, 4})}));
  // Offset 8 + 16 + 3 = 27 is the low byte of the size of "tcod", which is 12 in truth. With 40
  // the sub-box would end far behind the 36 bytes of the outer box.
  overrun[8 + goodBrat.size() + 3] = 40; // tcod claims more bytes than the box has
  Bytes truncatedSubBox = MakeBox("elsm", Cat({goodBrat, Bytes{0, 0, 0}}));
  Bytes tooLong = MakeBox("elsm", goodBrat);
  // The box is 24 bytes and the frame 33, so this claims 58 bytes in a unit of 57, the smallest
  // overrun there is. Writing just the low byte works while the sum stays below 256.
  tooLong[3] = static_cast<unsigned char>(tooLong.size() + 1 + frame.size()); // runs past the unit
  Bytes tooShort = MakeBox("elsm", goodBrat);
  // A size of 4 is less than the 8 bytes of size and type, so it cannot describe a real box.
  tooShort[3] = 4;

  struct Case {
    char const* what;
    Bytes header;
    bool hasElsm;
  };
  std::vector<Case> const cases{
      {"sub-box overruns the box", overrun, true},
      {"trailing bytes too short for a sub-box", truncatedSubBox, true},
      {"brat of a wrong size", MakeBox("elsm", MakeBox("brat", Bytes(5, 0))), true},
      {"fiel of a wrong size", MakeBox("elsm", Cat({goodBrat, MakeBox("fiel", Bytes{2})})), true},
      {"no brat", MakeBox("elsm", MakeBox("frat", Bytes{0, 1, 0, 25})), true},
      // Headers that start like one but cannot be read are reported, not
      // taken for a unit without a header.
      {"box longer than the unit", tooLong, true},
      {"box shorter than its own header", tooShort, true},
      {"other box type", MakeBox("jp2c", goodBrat), false},
  };
  for (Case const& c : cases) {
    Oru::Jpeg2000Au const unit = MakeUnit(Cat({c.header, frame}));
    EXPECT_EQ(unit.HasElsm(), c.hasElsm) << c.what;
    Box box{};
    EXPECT_FALSE(unit.ParseElsmBox(box)) << c.what;
  }
}

TEST(Jpeg2000Au, ScanningFollowsTheMarkersNotLookalikeBytes) {
  Bytes const first = MakeCodeStream(0x66);
  Bytes const second = MakeCodeStream(0x77);
  // The filler contains no 0xFF, so no marker can begin inside these 16 bytes and the scan has to
  // skip them to reach the first stream.
  Bytes vendor(16, 0xA5);
  Oru::Jpeg2000Au const unit = MakeUnit(Cat({vendor, first, second}));
  // Both streams give their tile-part length, so the scan can step over the tile data. A plain
  // search for SOC and SIZ would cut each stream again at offset 25, where the tile data repeats
  // those bytes.
  auto const streams = unit.ScanForCodeStreams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(ToBytes(streams[0]), first);
  EXPECT_EQ(ToBytes(streams[1]), second);
}

TEST(Jpeg2000Au, ScanningATilePartOfUnknownLengthEndsAtTheNextCodeStream) {
  Bytes const first = MakeCodeStream(0x66, false);
  Bytes const second = MakeCodeStream(0x77);
  Oru::Jpeg2000Au const unit = MakeUnit(Cat({first, second}));
  auto const streams = unit.ScanForCodeStreams();
  ASSERT_FALSE(streams.empty());
  // Without a tile-part length the walk cannot skip the look-alike bytes in
  // the tile data; the cut falls there, but every byte stays in a stream.
  uint64_t total = 0;
  for (auto const& stream : streams) {
    total += stream.GetSize();
    EXPECT_EQ(stream[0], 0xFF);
    EXPECT_EQ(stream[1], 0x4F);
  }
  // The number of pieces is left open on purpose; the sum shows that no byte is lost or counted
  // twice, whichever way the first stream is split.
  EXPECT_EQ(total, first.size() + second.size());
  EXPECT_EQ(ToBytes(streams.back()), second);
}

TEST(Jpeg2000Au, VendorHeaderIsSixteenBytesBeforeTheCodeStream) {
  Bytes const frame = MakeCodeStream(0x12);
  struct Case {
    char const* what;
    Bytes bytes;
    bool vendor;
  };
  // The header has no signature to look for: the answer depends on a code stream starting at
  // offset 16, which is why 15 bytes of the same filler do not count. The 18 zero bytes leave two
  // after the header, too few for SOC and SIZ.
  std::vector<Case> const cases{
      {"vendor header", Cat({Bytes(16, 0x5A), frame}), true},
      {"bare code stream", frame, false},
      {"header of 15 bytes", Cat({Bytes(15, 0x5A), frame}), false},
      {"elsm box", Cat({MakeElsm({static_cast<uint32_t>(frame.size())}, -1), frame}), false},
      {"too short", Bytes(18, 0), false},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(MakeUnit(c.bytes).HasIntopixHeader(), c.vendor) << c.what;
  }
  Oru::Jpeg2000Au const unit = MakeUnit(cases[0].bytes);
  // The argument is an offset into the unit, so 16 skips the vendor header. An offset past the 49
  // bytes of this unit must give an empty slice.
  EXPECT_EQ(ToBytes(unit.GetCodeStreamData(16)), frame);
  EXPECT_TRUE(unit.GetCodeStreamData(1000).IsEmpty());
  EXPECT_EQ(unit.GetPts(), Oru::Pcr(900, 0));
}

} // namespace
