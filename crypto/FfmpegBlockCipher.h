#pragma once

#include <cstdint>

#include "Oru/CipherMode.h"
#include "Tz/CSlice.h"
#include "Tz/CUncopyable.h"

// What tells one FFmpeg block cipher from another: its name in log lines,
// block size, key size before configuration and its calls.
struct BlockCipherKind_t {
  char const* className;  // "FfmpegAesCrypto"
  unsigned int blockSize; // bytes
  unsigned int defaultKeyBits;
  void* (*alloc)();
  // Initialises `context` for one direction; returns FFmpeg's result.
  int (*init)(void* context, uint8_t const* key, int keyBits, int decrypt);
  // Processes `count` blocks from `source` to `destination` (may be equal),
  // chaining through `iv` when it is not null.
  void (*crypt)(void* context, uint8_t* destination, uint8_t const* source, int count, uint8_t* iv, int decrypt);
  // Wipes the key schedule and frees the context.
  void (*release)(void* context);
};

// In-place encryption and decryption with one FFmpeg block cipher: a key and
// vector kept in private copies (wiped before they are freed), one context per
// direction. In chaining mode successive Encrypt calls form one chain, while
// every Decrypt starts from the stored vector. Used from one thread at a time.
class FfmpegBlockCipher : private Tz::CUncopyable {
public:
  explicit FfmpegBlockCipher(BlockCipherKind_t const& kind);
  ~FfmpegBlockCipher();

  bool Configure(uint32_t keyBits, Tz::CSlice<unsigned char> const& key, Tz::CSlice<unsigned char> const& iv,
                 Oru::CipherMode_e mode);
  bool Encrypt(Tz::CSlice<unsigned char>& buffer);
  bool Decrypt(Tz::CSlice<unsigned char>& buffer);

  uint32_t GetKeySize() const { return m_keyBits; }
  bool IsConfigured() const { return m_configured; }

private:
  bool IsChained() const { return m_mode == Oru::CipherMode_e::CBC; }
  void FreeContexts();

  BlockCipherKind_t const& m_kind;
  uint32_t m_keyBits;
  Tz::CSlice<unsigned char> m_key;
  Tz::CSlice<unsigned char> m_iv;
  Oru::CipherMode_e m_mode = Oru::CipherMode_e::ECB;
  void* m_decryptContext = nullptr;
  void* m_encryptContext = nullptr;
  bool m_configured = false;
};
