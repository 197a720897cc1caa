#pragma once

#include <cstdint>

namespace Oru {

// Chaining mode of the block ciphers.
enum class CipherMode_e : int32_t {
  ECB = 0, // electronic codebook: each block on its own, no vector
  CBC = 1, // cipher-block chaining from the initialisation vector
};

} // namespace Oru
