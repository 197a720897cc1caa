/*
 * Binds FFmpeg's DES to the shared FfmpegBlockCipher: the free functions cast its untyped context
 * to AVDES, g_des gathers them with the 8-byte block and 64-bit default key, and the class hands
 * configuration and buffers to m_cipher.
 */
#include "crypto/FfmpegDesCrypto.h"

#include <string.h>

extern "C" {
#include <libavutil/des.h>
#include <libavutil/mem.h>
}

namespace {

void* AllocDes() { return av_des_alloc(); }

// DES ignores the direction here and takes it in av_des_crypt instead.
int InitDes(void* context, uint8_t const* key, int keyBits, int decrypt) {
  return av_des_init(static_cast<AVDES*>(context), key, keyBits, decrypt);
}

void CryptDes(void* context, uint8_t* destination, uint8_t const* source, int count, uint8_t* iv, int decrypt) {
  av_des_crypt(static_cast<AVDES*>(context), destination, source, count, iv, decrypt);
}

void ReleaseDes(void* context) {
  // Wiped first, as the key schedule would otherwise stay readable in freed memory; unlike a plain
  // memset, explicit_bzero is not optimised away as a dead store.
  explicit_bzero(context, sizeof(AVDES));
  av_free(context);
}

BlockCipherKind_t const g_des = {"FfmpegDesCrypto", 8, 64, &AllocDes, &InitDes, &CryptDes, &ReleaseDes};

} // namespace

FfmpegDesCrypto::FfmpegDesCrypto() : m_cipher(g_des) {}

FfmpegDesCrypto::~FfmpegDesCrypto() = default;

bool FfmpegDesCrypto::Configure(Config_t const& config) {
  return m_cipher.Configure(config.keyBits, config.key, config.iv, config.mode);
}

bool FfmpegDesCrypto::Decrypt(Tz::CSlice<unsigned char>& buffer) { return m_cipher.Decrypt(buffer); }

bool FfmpegDesCrypto::Encrypt(Tz::CSlice<unsigned char>& buffer) { return m_cipher.Encrypt(buffer); }
