#include "crypto/FfmpegAesCrypto.h"

#include <string.h>

extern "C" {
#include <libavutil/aes.h>
#include <libavutil/mem.h>
}

namespace {

void* AllocAes() { return av_aes_alloc(); }

// AES fixes its direction here; the flag of av_aes_crypt is not read.
int InitAes(void* context, uint8_t const* key, int keyBits, int decrypt) {
  return av_aes_init(static_cast<AVAES*>(context), key, keyBits, decrypt);
}

void CryptAes(void* context, uint8_t* destination, uint8_t const* source, int count, uint8_t* iv, int decrypt) {
  av_aes_crypt(static_cast<AVAES*>(context), destination, source, count, iv, decrypt);
}

void ReleaseAes(void* context) {
  explicit_bzero(context, static_cast<size_t>(av_aes_size));
  av_free(context);
}

BlockCipherKind_t const g_aes = {"FfmpegAesCrypto", 16, 128, &AllocAes, &InitAes, &CryptAes, &ReleaseAes};

} // namespace

FfmpegAesCrypto::FfmpegAesCrypto() : m_cipher(g_aes) {}

FfmpegAesCrypto::~FfmpegAesCrypto() = default;

bool FfmpegAesCrypto::Configure(Config_t const& config) {
  return m_cipher.Configure(config.keyBits, config.key, config.iv, config.mode);
}

bool FfmpegAesCrypto::Decrypt(Tz::CSlice<unsigned char>& buffer) { return m_cipher.Decrypt(buffer); }

bool FfmpegAesCrypto::Encrypt(Tz::CSlice<unsigned char>& buffer) { return m_cipher.Encrypt(buffer); }
