/*
 * Makes a deep copy of a packet; an empty source leaves the copy's data as default-constructed,
 * with nothing allocated.
 */
#include "Oru/CcPacket.h"

#include <cstring>

namespace Oru {

CcPacket_t CcPacket_t::Clone(CcPacket_t const& packet) {
  CcPacket_t copy;
  copy.pts = packet.pts;
  if (packet.data.GetData() != nullptr && packet.data.GetSize() > 0) {
    copy.data = Tz::CSlice<unsigned char>::Allocate(packet.data.GetSize());
    std::memcpy(copy.data.GetData(), packet.data.GetData(), packet.data.GetSize());
  }
  return copy;
}

} // namespace Oru
