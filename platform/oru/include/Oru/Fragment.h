#pragma once

#include <cstdint>

#include "Oru/Pcr.h"
#include "Tz/CSlice.h"

namespace Oru {

// A piece of an elementary stream with the presentation time of its start.
// It shares the bytes of the slice it is made from.
class Fragment {
public:
  Fragment() = default;
  Fragment(Tz::CSlice<unsigned char> const& data, Pcr const& pts, unsigned long flags)
      : m_data(data), m_pts(pts), m_flags(flags) {}
  virtual ~Fragment() = default;
  Fragment(Fragment const&) = default;
  Fragment& operator=(Fragment const&) = default;

  Tz::CSlice<unsigned char> const& GetData() const { return m_data; }
  uint64_t GetSize() const { return m_data.GetSize(); }
  Pcr const& GetPts() const { return m_pts; }
  unsigned long GetFlags() const { return m_flags; }

private:
  Tz::CSlice<unsigned char> m_data;
  Pcr m_pts;
  unsigned long m_flags = 0;
};

} // namespace Oru
