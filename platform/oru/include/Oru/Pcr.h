#pragma once

#include <cstdint>

namespace Oru {

// A value of the 27 MHz system clock, held as a 90 kHz base and an extension
// of 0 to 299 (27 MHz ticks). A default-constructed Pcr is invalid.
class Pcr {
public:
  static constexpr int64_t CLOCK_FREQUENCY = 27000000;
  static constexpr int64_t BASE_FREQUENCY = 90000;
  static constexpr int64_t EXTENSION_RANGE = CLOCK_FREQUENCY / BASE_FREQUENCY; // 300

  constexpr Pcr() = default;
  // `base` in 90 kHz units, `extension` in 27 MHz ticks (taken modulo 300 into
  // the base). A time the 27 MHz count cannot hold is invalid.
  constexpr Pcr(int64_t base, int64_t extension) {
    int64_t ticks = 0;
    if (!__builtin_mul_overflow(base, EXTENSION_RANGE, &ticks) && !__builtin_add_overflow(ticks, extension, &ticks)) {
      m_ticks = ticks;
      m_valid = true;
    }
  }
  // `ticks` in 27 MHz units.
  constexpr explicit Pcr(int64_t ticks) : m_ticks(ticks), m_valid(true) {}

  constexpr bool IsValid() const { return m_valid; }
  constexpr void SetInvalid() {
    m_valid = false;
    m_ticks = 0;
  }

  // 90 kHz base (rounded towards minus infinity for negative values).
  constexpr int64_t GetBase() const { return FloorDiv(m_ticks, EXTENSION_RANGE); }
  constexpr int64_t GetExtension() const { return m_ticks - GetBase() * EXTENSION_RANGE; }
  // 27 MHz ticks.
  constexpr int64_t GetValue() const { return m_ticks; }

  // Sum and difference of two times; invalid if either is, or if the result
  // does not fit.
  constexpr Pcr operator+(Pcr const& other) const {
    int64_t ticks = 0;
    return m_valid && other.m_valid && !__builtin_add_overflow(m_ticks, other.m_ticks, &ticks) ? Pcr(ticks) : Pcr();
  }
  constexpr Pcr operator-(Pcr const& other) const {
    int64_t ticks = 0;
    return m_valid && other.m_valid && !__builtin_sub_overflow(m_ticks, other.m_ticks, &ticks) ? Pcr(ticks) : Pcr();
  }
  constexpr Pcr& operator+=(Pcr const& other) { return *this = *this + other; }
  constexpr Pcr& operator-=(Pcr const& other) { return *this = *this - other; }

  constexpr bool IsEarlierThan(Pcr const& other) const { return m_ticks < other.m_ticks; }
  constexpr bool IsLaterThan(Pcr const& other) const { return m_ticks > other.m_ticks; }
  // Distance between two times, always positive or zero.
  constexpr Pcr AbsDiff(Pcr const& other) const {
    return Pcr(m_ticks > other.m_ticks ? m_ticks - other.m_ticks : other.m_ticks - m_ticks);
  }

  // Two invalid times are equal; an invalid time equals no valid one.
  constexpr bool operator==(Pcr const& other) const { return m_valid == other.m_valid && m_ticks == other.m_ticks; }
  constexpr bool operator!=(Pcr const& other) const { return !(*this == other); }
  constexpr bool operator<(Pcr const& other) const { return IsEarlierThan(other); }
  constexpr bool operator>(Pcr const& other) const { return IsLaterThan(other); }
  constexpr bool operator<=(Pcr const& other) const { return !IsLaterThan(other); }
  constexpr bool operator>=(Pcr const& other) const { return !IsEarlierThan(other); }

private:
  static constexpr int64_t FloorDiv(int64_t value, int64_t divisor) {
    int64_t quotient = value / divisor;
    return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
  }

  int64_t m_ticks = 0;
  bool m_valid = false;
};

} // namespace Oru
