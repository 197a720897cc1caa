#pragma once

#include <cstdint>
#include <vector>

#include "Oru/AccessUnit.h"
#include "Tz/CSlice.h"

namespace Oru {

// One H.264 NAL unit: its bytes from the NAL header on, without the start
// code. Shares the bytes of the unit it was cut from.
class AvcNal {
public:
  AvcNal() = default;
  explicit AvcNal(Tz::CSlice<unsigned char> const& data) : m_data(data) {}

  // nal_unit_type (0 for an empty unit).
  uint8_t GetUnitType() const { return m_data.IsEmpty() ? 0 : static_cast<uint8_t>(m_data[0] & 0x1F); }
  Tz::CSlice<unsigned char> const& GetData() const { return m_data; }

private:
  Tz::CSlice<unsigned char> m_data;
};

// An H.264 access unit in byte-stream form (start codes), cut into its NAL
// units. Trailing zero bytes of a unit belong to the next start code and are
// not part of the NAL unit.
class AvcAu : public AccessUnit {
public:
  AvcAu() = default;
  explicit AvcAu(AccessUnit const& unit);
  AvcAu(Tz::CSlice<unsigned char> const& data, Pcr const& pts, Pcr const& dts);
  ~AvcAu() override = default;
  AvcAu(AvcAu const&) = default;
  AvcAu(AvcAu&&) noexcept = default;
  AvcAu& operator=(AvcAu const&) = default;
  AvcAu& operator=(AvcAu&&) noexcept = default;

  uint64_t GetNalCount() const { return m_nals.size(); }
  // The NAL unit at `index`; an empty one past the end.
  AvcNal GetNalByIndex(uint64_t index) const { return index < m_nals.size() ? m_nals[index] : AvcNal(); }

private:
  void Split();

  std::vector<AvcNal> m_nals;
};

} // namespace Oru
