/*
 * Checks Oru::Pcr, a 27 MHz time made of a base worth 300 ticks and an extension, and the scaling
 * function Oru::Math::Scale. Tables of cases cover ordinary values and both ends of the int64_t
 * range. The two treat overflow differently: a Pcr becomes invalid, while Scale stops at the
 * nearest limit.
 */
#include <limits>

#include <gtest/gtest.h>

#include "Oru/Math.h"
#include "Oru/Pcr.h"

namespace {

TEST(Pcr, BaseAndExtensionMakeTwentySevenMegahertzTicks) {
  struct Case {
    Oru::Pcr pcr;
    int64_t base;
    int64_t extension;
    int64_t ticks;
  };
  // ticks = base * 300 + extension, as in 90000 * 300 + 150 = 27000150. The division rounds down,
  // so the extension stays within 0 to 299 for negative times too: -1 is base -1 and extension
  // 299, since -300 + 299 = -1.
  Case const cases[] = {
      {Oru::Pcr(90000, 150), 90000, 150, 27000150},
      {Oru::Pcr(int64_t{27000000}), 90000, 0, 27000000},
      {Oru::Pcr(0, 299), 0, 299, 299},
      {Oru::Pcr(int64_t{-1}), -1, 299, -1},
      {Oru::Pcr((int64_t{1} << 33) - 1, 0), (int64_t{1} << 33) - 1, 0, ((int64_t{1} << 33) - 1) * 300},
  };
  for (Case const& c : cases) {
    EXPECT_TRUE(c.pcr.IsValid());
    EXPECT_EQ(c.pcr.GetBase(), c.base) << c.ticks;
    EXPECT_EQ(c.pcr.GetExtension(), c.extension) << c.ticks;
    EXPECT_EQ(c.pcr.GetValue(), c.ticks);
  }
}

TEST(Pcr, ValidityArithmeticAndComparisons) {
  Oru::Pcr invalid;
  EXPECT_FALSE(invalid.IsValid());
  Oru::Pcr const a(int64_t{1000});
  Oru::Pcr const b(int64_t{300});
  EXPECT_EQ((a + b).GetValue(), 1300);
  EXPECT_EQ((b - a).GetValue(), -700);
  EXPECT_FALSE((a + invalid).IsValid());
  EXPECT_FALSE((invalid - a).IsValid());
  EXPECT_TRUE(b.IsEarlierThan(a));
  EXPECT_TRUE(a.IsLaterThan(b));
  EXPECT_FALSE(a.IsEarlierThan(a));
  EXPECT_EQ(a.AbsDiff(b).GetValue(), 700);
  EXPECT_EQ(b.AbsDiff(a).GetValue(), 700);
  // An invalid time is not the same as time zero, but two invalid ones are equal.
  EXPECT_NE(invalid, Oru::Pcr(int64_t{0}));
  EXPECT_EQ(invalid, Oru::Pcr());
  Oru::Pcr c = a;
  c.SetInvalid();
  EXPECT_FALSE(c.IsValid());
}

// Times the 27 MHz count cannot hold are invalid rather than wrapped (a
// demuxed time above 2^63 / 300 ticks of the base overflowed before).
TEST(Pcr, TimesBeyondTheClocksRangeAreInvalid) {
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  constexpr int64_t min = std::numeric_limits<int64_t>::min();
  struct Case {
    char const* what;
    Oru::Pcr pcr;
  };
  // max is 300 * (max / 300) + 7, so at the largest base an extension of 300 passes the range by
  // 293.
  Case const cases[] = {
      {"largest base", Oru::Pcr(max, 0)},
      {"smallest base", Oru::Pcr(min, 0)},
      {"first base past the range", Oru::Pcr(max / 300 + 1, 0)},
      {"extension past the range", Oru::Pcr(max / 300, 300)},
      {"sum past the range", Oru::Pcr(max) + Oru::Pcr(int64_t{1})},
      {"difference past the range", Oru::Pcr(min) - Oru::Pcr(int64_t{1})},
  };
  for (Case const& c : cases) {
    EXPECT_FALSE(c.pcr.IsValid()) << c.what;
  }
  EXPECT_EQ(Oru::Pcr(max / 300, 0).GetBase(), max / 300); // the largest base that fits
  EXPECT_EQ((Oru::Pcr(max - 1) + Oru::Pcr(int64_t{1})).GetValue(), max);
}

TEST(Math, ScaleDoesNotOverflow) {
  struct Case {
    int64_t value, multiplier, divisor, expected;
  };
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  // 2^40 * 2^30 needs more than 64 bits although the quotient fits, so the product must not be
  // formed in int64_t. Results out of range become the nearest limit, -7 / 2 is cut towards zero
  // to -3, and a divisor of 0 gives 0.
  Case const cases[] = {
      {90000, 27000000, 90000, 27000000},
      {int64_t{1} << 40, int64_t{1} << 30, int64_t{1} << 30, int64_t{1} << 40},
      {max, 3, 3, max},
      {max, 2, 1, max},
      {-max, 2, 1, std::numeric_limits<int64_t>::min()},
      {-7, 1, 2, -3},
      {5, 1, 0, 0},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(Oru::Math::Scale(c.value, c.multiplier, c.divisor), c.expected)
        << c.value << " * " << c.multiplier << " / " << c.divisor;
  }
}

} // namespace
