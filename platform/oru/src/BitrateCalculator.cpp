/*
 * Averages the bit rate since the first AddBytes after a Reset, with one mutex guarding the byte
 * count and the start time.
 */
#include "Oru/BitrateCalculator.h"

#include "Tz/Time.h"

namespace Oru {

void BitrateCalculator::AddBytes(uint64_t size) {
  uint64_t const now = Now();
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_started) {
    m_started = true;
    m_start = now;
  }
  m_bytes += size;
}

void BitrateCalculator::Reset() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_bytes = 0;
  m_started = false;
}

uint32_t BitrateCalculator::CalculateBitrate() const {
  uint64_t const now = Now();
  std::lock_guard<std::mutex> guard(m_lock);
  // Less than 100 ms gives 0, which also keeps the divisor above zero.
  if (!m_started || now < m_start + 100000) {
    return 0;
  }
  // 125000 bytes over 1000000 microseconds give 1000000 bit/s.
  unsigned __int128 const bits = static_cast<unsigned __int128>(m_bytes) * 8 * 1000000;
  unsigned __int128 const rate = bits / (now - m_start);
  return rate > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(rate);
}

uint64_t BitrateCalculator::Now() const { return Tz::Time::GetTicks1M(); }

} // namespace Oru
