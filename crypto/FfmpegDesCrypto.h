#pragma once

#include "Oru/DesCrypto.h"
#include "crypto/FfmpegBlockCipher.h"

// Des encryption and decryption in place through FFmpeg, synchronous.
class FfmpegDesCrypto : public Oru::DesCrypto {
public:
  FfmpegDesCrypto();
  ~FfmpegDesCrypto() override;

  bool Configure(Config_t const& config) override;
  bool Decrypt(Tz::CSlice<unsigned char>& buffer) override;
  bool Encrypt(Tz::CSlice<unsigned char>& buffer) override;

  // Key size in bits: the default before Configure, then the configured one.
  uint32_t GetKeySize() const { return m_cipher.GetKeySize(); }

private:
  FfmpegBlockCipher m_cipher;
};
