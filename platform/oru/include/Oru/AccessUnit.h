#pragma once

#include <cstdint>

#include "Oru/Pcr.h"
#include "Tz/CSlice.h"

namespace Oru {

// One coded unit: its bytes, presentation and decoding times. The unit shares
// the bytes of the slice it is made from; copies share them too. A slice
// without a holder only borrows its bytes: keep such a unit (or a copy) past
// the call that gave it only through Copy().
class AccessUnit {
public:
  AccessUnit() = default;
  AccessUnit(Tz::CSlice<unsigned char> const& data, Pcr const& pts, Pcr const& dts)
      : m_data(data), m_pts(pts), m_dts(dts) {}
  virtual ~AccessUnit() = default;
  AccessUnit(AccessUnit const&) = default;
  AccessUnit(AccessUnit&&) noexcept = default;
  AccessUnit& operator=(AccessUnit const&) = default;
  AccessUnit& operator=(AccessUnit&&) noexcept = default;

  Tz::CSlice<unsigned char> const& GetData() const { return m_data; }
  uint64_t GetSize() const { return m_data.GetSize(); }
  Pcr const& GetPts() const { return m_pts; }
  Pcr const& GetDts() const { return m_dts; }
  void SetPts(Pcr const& pts) { m_pts = pts; }
  void SetDts(Pcr const& dts) { m_dts = dts; }
  bool IsEmpty() const { return m_data.IsEmpty(); }

  // The same unit over a new array holding a copy of the bytes.
  AccessUnit Copy() const;

protected:
  // Replaces the bytes by an owned copy of them.
  void OwnData();

private:
  Tz::CSlice<unsigned char> m_data;
  Pcr m_pts;
  Pcr m_dts;
};

} // namespace Oru
