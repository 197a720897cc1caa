#pragma once

#include <cstdint>

#include "Oru/CipherMode.h"
#include "Tz/CSlice.h"

namespace Oru {

// In-place block encryption with DES (64-bit keys) and triple DES (192-bit keys), 8-byte blocks.
// Buffers must be a whole number of blocks.
class DesCrypto {
public:
  static constexpr char const* INTERFACE_NAME = "DesCrypto";

  struct Config_t {
    uint32_t keyBits = 0;          // key size in bits
    Tz::CSlice<unsigned char> key; // at least keyBits / 8 bytes
    Tz::CSlice<unsigned char> iv;  // one block, used in CBC mode only
    CipherMode_e mode = CipherMode_e::ECB;
  };

  virtual ~DesCrypto() = default;
  virtual bool Configure(Config_t const& config) = 0;
  virtual bool Decrypt(Tz::CSlice<unsigned char>& buffer) = 0;
  virtual bool Encrypt(Tz::CSlice<unsigned char>& buffer) = 0;
};

} // namespace Oru
