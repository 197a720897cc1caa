#pragma once

#include <cstdint>

#include "Oru/CipherMode.h"
#include "Tz/CSlice.h"

namespace Oru {

// In-place block encryption with AES (128, 192 or 256-bit keys, 16-byte blocks).
// Buffers must be a whole number of blocks.
class AesCrypto {
public:
  static constexpr char const* INTERFACE_NAME = "AesCrypto";

  struct Config_t {
    uint32_t keyBits = 0;          // key size in bits
    Tz::CSlice<unsigned char> key; // at least keyBits / 8 bytes
    Tz::CSlice<unsigned char> iv;  // one block, used in CBC mode only
    CipherMode_e mode = CipherMode_e::ECB;
  };

  virtual ~AesCrypto() = default;
  virtual bool Configure(Config_t const& config) = 0;
  virtual bool Decrypt(Tz::CSlice<unsigned char>& buffer) = 0;
  virtual bool Encrypt(Tz::CSlice<unsigned char>& buffer) = 0;
};

} // namespace Oru
