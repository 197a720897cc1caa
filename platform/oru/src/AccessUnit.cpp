/*
 * Gives an access unit bytes of its own: OwnData swaps the slice for a fresh array, and Copy does
 * so on a duplicate.
 */
#include "Oru/AccessUnit.h"

#include <cstring>

namespace Oru {

void AccessUnit::OwnData() {
  if (m_data.GetData() == nullptr) {
    m_data = Tz::CSlice<unsigned char>();
    return;
  }
  auto* bytes = new unsigned char[m_data.GetSize()];
  // m_data still supplies the source here, so it is replaced last.
  std::memcpy(bytes, m_data.GetData(), m_data.GetSize());
  m_data = Tz::CSlice<unsigned char>(Tz::CPtrRef::CreateArray(bytes), bytes, m_data.GetSize());
}

AccessUnit AccessUnit::Copy() const {
  AccessUnit copy(*this);
  copy.OwnData();
  return copy;
}

} // namespace Oru
