#include "crypto/FfmpegBlockCipher.h"

#include <string.h>

#include <cstring>
#include <memory>

#include "Tz/MyPrintf.h"

namespace {

// Bytes of a key or vector that are wiped before their memory goes back.
struct SecretBytes {
  explicit SecretBytes(uint64_t count) : size(count), data(new unsigned char[count == 0 ? 1 : count]) {}
  ~SecretBytes() { explicit_bzero(data.get(), size); }
  SecretBytes(SecretBytes const&) = delete;
  SecretBytes& operator=(SecretBytes const&) = delete;

  uint64_t size;
  std::unique_ptr<unsigned char[]> data;
};

// A private copy of `source`, owned by a holder that wipes it with the last reference.
Tz::CSlice<unsigned char> CopySecret(Tz::CSlice<unsigned char> const& source) {
  auto* bytes = new SecretBytes(source.GetSize());
  if (source.GetSize() > 0) {
    std::memcpy(bytes->data.get(), source.GetData(), source.GetSize());
  }
  Tz::CPtrRef* holder = Tz::CPtrRef::Create(bytes);
  return Tz::CSlice<unsigned char>(holder, bytes->data.get(), bytes->size);
}

} // namespace

FfmpegBlockCipher::FfmpegBlockCipher(BlockCipherKind_t const& kind) : m_kind(kind), m_keyBits(kind.defaultKeyBits) {}

FfmpegBlockCipher::~FfmpegBlockCipher() { FreeContexts(); }

void FfmpegBlockCipher::FreeContexts() {
  if (m_encryptContext != nullptr) {
    m_kind.release(m_encryptContext);
    m_encryptContext = nullptr;
  }
  if (m_decryptContext != nullptr) {
    m_kind.release(m_decryptContext);
    m_decryptContext = nullptr;
  }
}

bool FfmpegBlockCipher::Configure(uint32_t keyBits, Tz::CSlice<unsigned char> const& key,
                                  Tz::CSlice<unsigned char> const& iv, Oru::CipherMode_e mode) {
  m_keyBits = keyBits;
  m_iv = CopySecret(iv);
  m_mode = mode;
  m_key = CopySecret(key);

  // FFmpeg reads the key and reads and writes the vector at these lengths:
  // shorter copies would be read past.
  if (m_key.GetSize() < (static_cast<uint64_t>(keyBits) + 7) / 8) {
    Tz::MyPrintf("%s()%d: %s key shorter than %u bits.", "Configure", __LINE__, m_kind.className, keyBits);
    m_configured = false;
    return false;
  }
  if (IsChained() && m_iv.GetSize() != m_kind.blockSize) {
    Tz::MyPrintf("%s()%d: %s vector is not one block of %u bytes.", "Configure", __LINE__, m_kind.className,
                 m_kind.blockSize);
    m_configured = false;
    return false;
  }

  if (m_decryptContext == nullptr) {
    m_decryptContext = m_kind.alloc();
  }
  if (m_encryptContext == nullptr) {
    m_encryptContext = m_kind.alloc();
  }
  if (m_decryptContext == nullptr || m_encryptContext == nullptr) {
    FreeContexts();
    m_configured = false;
    return false;
  }

  int const bits = static_cast<int>(keyBits > 0x7fffffffu ? 0x7fffffffu : keyBits);
  if (m_kind.init(m_encryptContext, m_key.GetData(), bits, 0) < 0 ||
      m_kind.init(m_decryptContext, m_key.GetData(), bits, 1) < 0) {
    Tz::MyPrintf("%s()%d: %s configure failed.", "Configure", __LINE__, m_kind.className);
    FreeContexts();
    m_configured = false;
    return false;
  }
  m_configured = true;
  return true;
}

bool FfmpegBlockCipher::Encrypt(Tz::CSlice<unsigned char>& buffer) {
  if (!m_configured) {
    return false;
  }
  if (buffer.GetSize() % m_kind.blockSize != 0) {
    Tz::MyPrintf("%s()%d: Invalid buffer size.", "Encrypt", __LINE__);
    return false;
  }
  uint64_t const blocks = buffer.GetSize() / m_kind.blockSize;
  if (blocks == 0) {
    return true;
  }
  // FFmpeg counts blocks in an int: very large buffers go in pieces, which
  // chains exactly as one call would.
  uint64_t constexpr maxBlocks = 1u << 24;
  for (uint64_t done = 0; done < blocks; done += maxBlocks) {
    int const count = static_cast<int>(blocks - done < maxBlocks ? blocks - done : maxBlocks);
    uint8_t* data = buffer.GetData() + done * m_kind.blockSize;
    m_kind.crypt(m_encryptContext, data, data, count, IsChained() ? m_iv.GetData() : nullptr, 0);
  }
  return true;
}

bool FfmpegBlockCipher::Decrypt(Tz::CSlice<unsigned char>& buffer) {
  if (!m_configured) {
    return false;
  }
  if (buffer.GetSize() % m_kind.blockSize != 0) {
    Tz::MyPrintf("%s()%d: Invalid buffer size.", "Decrypt", __LINE__);
    return false;
  }
  uint64_t const blocks = buffer.GetSize() / m_kind.blockSize;
  if (blocks == 0) {
    return true;
  }
  // Each call starts from the stored vector, which stays as it is.
  unsigned char chain[32];
  if (IsChained()) {
    std::memcpy(chain, m_iv.GetData(), m_kind.blockSize);
  }
  uint64_t constexpr maxBlocks = 1u << 24;
  for (uint64_t done = 0; done < blocks; done += maxBlocks) {
    int const count = static_cast<int>(blocks - done < maxBlocks ? blocks - done : maxBlocks);
    uint8_t* data = buffer.GetData() + done * m_kind.blockSize;
    m_kind.crypt(m_decryptContext, data, data, count, IsChained() ? chain : nullptr, 1);
  }
  explicit_bzero(chain, sizeof chain);
  return true;
}
