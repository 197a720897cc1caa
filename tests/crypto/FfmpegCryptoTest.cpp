// The AES and DES components against OpenSSL's command line and the
// published test vectors, and their handling of bad configurations and sizes.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Fixture.h"
#include "Tz/MyPrintf.h"
#include "crypto/FfmpegAesCrypto.h"
#include "crypto/FfmpegDesCrypto.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes FromHex(std::string const& hex) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string ToHex(Bytes const& bytes) {
  static char const digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

Tz::CSlice<unsigned char> View(Bytes& bytes) { return Tz::CSlice<unsigned char>(bytes.data(), bytes.size()); }

enum class Cipher { Aes, Des };

// One component behind a common face, so the tables run over both.
struct Crypto {
  explicit Crypto(Cipher cipher) : cipher(cipher) {}

  bool Configure(uint32_t keyBits, Bytes key, Bytes iv, Oru::CipherMode_e mode) {
    keyBytes = std::move(key);
    ivBytes = std::move(iv);
    if (cipher == Cipher::Aes) {
      Oru::AesCrypto::Config_t config;
      config.keyBits = keyBits;
      config.key = View(keyBytes);
      config.iv = View(ivBytes);
      config.mode = mode;
      return aes.Configure(config);
    }
    Oru::DesCrypto::Config_t config;
    config.keyBits = keyBits;
    config.key = View(keyBytes);
    config.iv = View(ivBytes);
    config.mode = mode;
    return des.Configure(config);
  }
  bool Encrypt(Bytes& data) {
    Tz::CSlice<unsigned char> slice = View(data);
    return cipher == Cipher::Aes ? aes.Encrypt(slice) : des.Encrypt(slice);
  }
  bool Decrypt(Bytes& data) {
    Tz::CSlice<unsigned char> slice = View(data);
    return cipher == Cipher::Aes ? aes.Decrypt(slice) : des.Decrypt(slice);
  }

  Cipher cipher;
  Bytes keyBytes; // the caller's buffers, overwritten after Configure in some tests
  Bytes ivBytes;
  FfmpegAesCrypto aes;
  FfmpegDesCrypto des;
};

// OpenSSL's name of the cipher for a key size and mode.
std::string OpensslCipher(Cipher cipher, uint32_t keyBits, Oru::CipherMode_e mode) {
  bool const cbc = mode == Oru::CipherMode_e::CBC;
  if (cipher == Cipher::Aes) {
    return "-aes-" + std::to_string(keyBits) + (cbc ? "-cbc" : "-ecb");
  }
  if (keyBits == 192) {
    return cbc ? "-des-ede3-cbc" : "-des-ede3";
  }
  return cbc ? "-des-cbc" : "-des-ecb";
}

// What `openssl enc` makes of `input`, without padding.
Bytes Openssl(Cipher cipher, uint32_t keyBits, Bytes const& key, Bytes const& iv, Oru::CipherMode_e mode,
              Bytes const& input, bool decrypt) {
  std::string const directory = OruTest::FixtureDirectory();
  std::string const in = directory + "/openssl-in-" + std::to_string(getpid());
  std::string const out = directory + "/openssl-out-" + std::to_string(getpid());
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<char const*>(input.data()), input.size());
  std::vector<std::string> argv = {"openssl",
                                   "enc",
                                   OpensslCipher(cipher, keyBits, mode),
                                   decrypt ? "-d" : "-e",
                                   "-nopad",
                                   "-K",
                                   ToHex(key),
                                   "-in",
                                   in,
                                   "-out",
                                   out};
  if (mode == Oru::CipherMode_e::CBC) {
    argv.push_back("-iv");
    argv.push_back(ToHex(iv));
  }
  if (cipher == Cipher::Des && keyBits == 64) {
    // Single DES lives in OpenSSL 3's legacy provider.
    argv.insert(argv.end(), {"-provider", "legacy", "-provider", "default"});
  }
  int const status = OruTest::RunProgram(argv);
  Bytes result = OruTest::ReadFile(out);
  std::remove(in.c_str());
  std::remove(out.c_str());
  EXPECT_EQ(status, 0) << "openssl failed";
  return result;
}

struct VectorCase {
  char const* name;
  Cipher cipher;
  uint32_t keyBits;
  char const* key;
  char const* iv; // empty in codebook mode
  Oru::CipherMode_e mode;
  char const* plaintext;
  char const* ciphertext; // the published result
};

constexpr Oru::CipherMode_e ECB = Oru::CipherMode_e::ECB;
constexpr Oru::CipherMode_e CBC = Oru::CipherMode_e::CBC;

char const* const kSp80038aPlain = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                                   "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
char const* const kSp80038aIv = "000102030405060708090a0b0c0d0e0f";
char const* const kAes128Key = "2b7e151628aed2a6abf7158809cf4f3c";
char const* const kAes192Key = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
char const* const kAes256Key = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
char const* const kFips81Plain = "4e6f77206973207468652074696d6520666f7220616c6c20"; // "Now is the time for all "

// NIST SP 800-38A (AES), FIPS 81 (DES), NIST SP 800-67 (triple DES).
VectorCase const kVectors[] = {
    {"Aes128Ecb", Cipher::Aes, 128, kAes128Key, "", ECB, kSp80038aPlain,
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
    {"Aes128Cbc", Cipher::Aes, 128, kAes128Key, kSp80038aIv, CBC, kSp80038aPlain,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"Aes192Ecb", Cipher::Aes, 192, kAes192Key, "", ECB, kSp80038aPlain,
     "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
     "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e"},
    {"Aes192Cbc", Cipher::Aes, 192, kAes192Key, kSp80038aIv, CBC, kSp80038aPlain,
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {"Aes256Ecb", Cipher::Aes, 256, kAes256Key, "", ECB, kSp80038aPlain,
     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
     "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
    {"Aes256Cbc", Cipher::Aes, 256, kAes256Key, kSp80038aIv, CBC, kSp80038aPlain,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    {"DesEcb", Cipher::Des, 64, "0123456789abcdef", "", ECB, kFips81Plain,
     "3fa40e8a984d48156a271787ab8883f9893d51ec4b563b53"},
    {"DesCbc", Cipher::Des, 64, "0123456789abcdef", "1234567890abcdef", CBC, kFips81Plain,
     "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
    {"TripleDesEcb", Cipher::Des, 192, "0123456789abcdef23456789abcdef01456789abcdef0123", "", ECB,
     "54686520717566636b2062726f776e20666f78206a756d70", // "The qufck brown fox jump"
     "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900"},
};

class PublishedVectors : public ::testing::TestWithParam<VectorCase> {};

TEST_P(PublishedVectors, EncryptAndDecryptMatchThePublishedResultAndOpenssl) {
  VectorCase const& c = GetParam();
  Bytes const plain = FromHex(c.plaintext);
  Bytes const expected = FromHex(c.ciphertext);
  Crypto crypto(c.cipher);
  ASSERT_TRUE(crypto.Configure(c.keyBits, FromHex(c.key), FromHex(c.iv), c.mode));
  Bytes data = plain;
  ASSERT_TRUE(crypto.Encrypt(data));
  EXPECT_EQ(ToHex(data), ToHex(expected));
  EXPECT_EQ(ToHex(Openssl(c.cipher, c.keyBits, FromHex(c.key), FromHex(c.iv), c.mode, plain, false)), ToHex(expected));

  // Encrypt advanced the stored vector: configure again before decrypting.
  ASSERT_TRUE(crypto.Configure(c.keyBits, FromHex(c.key), FromHex(c.iv), c.mode));
  ASSERT_TRUE(crypto.Decrypt(data));
  EXPECT_EQ(ToHex(data), ToHex(plain));
}

INSTANTIATE_TEST_SUITE_P(Crypto, PublishedVectors, ::testing::ValuesIn(kVectors),
                         [](auto const& test) { return std::string(test.param.name); });

struct RandomCase {
  char const* name;
  Cipher cipher;
  uint32_t keyBits;
  Oru::CipherMode_e mode;
};

RandomCase const kRandom[] = {
    {"Aes128Ecb", Cipher::Aes, 128, ECB},    {"Aes128Cbc", Cipher::Aes, 128, CBC},
    {"Aes192Cbc", Cipher::Aes, 192, CBC},    {"Aes256Ecb", Cipher::Aes, 256, ECB},
    {"Aes256Cbc", Cipher::Aes, 256, CBC},    {"DesEcb", Cipher::Des, 64, ECB},
    {"DesCbc", Cipher::Des, 64, CBC},        {"TripleDesEcb", Cipher::Des, 192, ECB},
    {"TripleDesCbc", Cipher::Des, 192, CBC},
};

class RandomBuffers : public ::testing::TestWithParam<RandomCase> {};

// Random keys, vectors and buffers of several sizes, encrypted in several
// calls and decrypted in one, against OpenSSL in both directions.
TEST_P(RandomBuffers, EqualOpensslByteForByte) {
  RandomCase const& c = GetParam();
  unsigned int const block = c.cipher == Cipher::Aes ? 16 : 8;
  std::mt19937 random(c.keyBits * 31 + static_cast<unsigned>(c.mode));
  auto randomBytes = [&](size_t size) {
    Bytes bytes(size);
    for (auto& b : bytes) {
      b = static_cast<unsigned char>(random());
    }
    return bytes;
  };
  for (size_t blocks : {1u, 3u, 257u}) {
    Bytes const key = randomBytes(c.keyBits / 8);
    Bytes const iv = c.mode == CBC ? randomBytes(block) : Bytes();
    Bytes const plain = randomBytes(blocks * block);
    Bytes const expected = Openssl(c.cipher, c.keyBits, key, iv, c.mode, plain, false);

    Crypto crypto(c.cipher);
    ASSERT_TRUE(crypto.Configure(c.keyBits, key, iv, c.mode));
    // The chain continues across Encrypt calls: cut the buffer after its first block.
    Bytes head(plain.begin(), plain.begin() + block);
    Bytes tail(plain.begin() + block, plain.end());
    ASSERT_TRUE(crypto.Encrypt(head));
    ASSERT_TRUE(crypto.Encrypt(tail));
    head.insert(head.end(), tail.begin(), tail.end());
    EXPECT_EQ(ToHex(head), ToHex(expected)) << blocks << " blocks";

    Bytes const decryptedByOpenssl = Openssl(c.cipher, c.keyBits, key, iv, c.mode, head, true);
    EXPECT_EQ(ToHex(decryptedByOpenssl), ToHex(plain));
    ASSERT_TRUE(crypto.Configure(c.keyBits, key, iv, c.mode));
    ASSERT_TRUE(crypto.Decrypt(head));
    EXPECT_EQ(ToHex(head), ToHex(plain)) << blocks << " blocks";
  }
}

INSTANTIATE_TEST_SUITE_P(Crypto, RandomBuffers, ::testing::ValuesIn(kRandom),
                         [](auto const& test) { return std::string(test.param.name); });

TEST(Crypto, BufferSizesMustBeWholeBlocks) {
  struct SizeCase {
    Cipher cipher;
    uint32_t keyBits;
    size_t size;
    bool accepted;
  } const cases[] = {
      {Cipher::Aes, 128, 0, true},  {Cipher::Aes, 128, 20, false}, {Cipher::Aes, 128, 24, false},
      {Cipher::Aes, 128, 32, true}, {Cipher::Des, 64, 0, true},    {Cipher::Des, 64, 20, false},
      {Cipher::Des, 64, 24, true},
  };
  for (auto const& c : cases) {
    Crypto crypto(c.cipher);
    ASSERT_TRUE(crypto.Configure(c.keyBits, Bytes(c.keyBits / 8, 7), Bytes(), ECB));
    for (bool decrypt : {false, true}) {
      Bytes data(c.size, 0x5a);
      Tz::CLogCapture log;
      EXPECT_EQ(decrypt ? crypto.Decrypt(data) : crypto.Encrypt(data), c.accepted) << c.size;
      if (!c.accepted) {
        EXPECT_EQ(data, Bytes(c.size, 0x5a)) << "a refused buffer is untouched";
        ASSERT_EQ(log.Lines().size(), 1u);
        std::string const line = log.Lines()[0];
        EXPECT_EQ(line.rfind(std::string(decrypt ? "Decrypt" : "Encrypt") + "()", 0), 0u) << line;
        EXPECT_EQ(line.substr(line.find(": ")), ": Invalid buffer size.");
      } else if (c.size == 0) {
        EXPECT_TRUE(log.Lines().empty());
      }
    }
  }
}

TEST(Crypto, ChainingAcrossCalls) {
  Bytes const key = FromHex(kAes128Key);
  Bytes const iv = FromHex(kSp80038aIv);
  Bytes const plain = FromHex(std::string(kSp80038aPlain).substr(0, 64));

  Crypto one(Cipher::Aes);
  ASSERT_TRUE(one.Configure(128, key, iv, CBC));
  Bytes whole = plain;
  ASSERT_TRUE(one.Encrypt(whole));

  Crypto two(Cipher::Aes);
  ASSERT_TRUE(two.Configure(128, key, iv, CBC));
  Bytes first(plain.begin(), plain.begin() + 16);
  Bytes second(plain.begin() + 16, plain.end());
  ASSERT_TRUE(two.Encrypt(first));
  ASSERT_TRUE(two.Encrypt(second));
  Bytes joined = first;
  joined.insert(joined.end(), second.begin(), second.end());
  EXPECT_EQ(ToHex(joined), ToHex(whole)) << "32 bytes in one call equal two 16-byte calls";

  // Every Decrypt starts from the stored vector: the first half comes back,
  // the second does not.
  ASSERT_TRUE(two.Configure(128, key, iv, CBC));
  ASSERT_TRUE(two.Decrypt(first));
  ASSERT_TRUE(two.Decrypt(second));
  EXPECT_EQ(ToHex(first), ToHex(Bytes(plain.begin(), plain.begin() + 16)));
  EXPECT_NE(ToHex(second), ToHex(Bytes(plain.begin() + 16, plain.end())));
}

TEST(Crypto, CodebookModeIgnoresTheVector) {
  for (Cipher cipher : {Cipher::Aes, Cipher::Des}) {
    size_t const block = cipher == Cipher::Aes ? 16 : 8;
    uint32_t const bits = cipher == Cipher::Aes ? 128 : 64;
    Crypto a(cipher);
    Crypto b(cipher);
    ASSERT_TRUE(a.Configure(bits, Bytes(bits / 8, 1), Bytes(block, 0), ECB));
    ASSERT_TRUE(b.Configure(bits, Bytes(bits / 8, 1), Bytes(3, 9), ECB)); // any vector, even a short one
    Bytes x(4 * block, 0x42);
    Bytes y = x;
    ASSERT_TRUE(a.Encrypt(x));
    ASSERT_TRUE(b.Encrypt(y));
    EXPECT_EQ(x, y);
    for (size_t i = block; i < x.size(); i += block) {
      EXPECT_TRUE(std::equal(x.begin(), x.begin() + block, x.begin() + i)) << "equal blocks, equal ciphertext";
    }
  }
}

TEST(Crypto, RefusedConfigurations) {
  struct BadCase {
    char const* name;
    Cipher cipher;
    uint32_t keyBits;
    size_t keySize;
    size_t ivSize;
    Oru::CipherMode_e mode;
    char const* line; // after "Configure()<line>: "
  } const cases[] = {
      {"AesKeyBits100", Cipher::Aes, 100, 16, 16, CBC, "FfmpegAesCrypto configure failed."},
      {"DesKeyBits128", Cipher::Des, 128, 16, 8, CBC, "FfmpegDesCrypto configure failed."},
      {"AesShortKey", Cipher::Aes, 256, 16, 16, CBC, "FfmpegAesCrypto key shorter than 256 bits."},
      {"TripleDesShortKey", Cipher::Des, 192, 8, 8, ECB, "FfmpegDesCrypto key shorter than 192 bits."},
      {"AesShortVector", Cipher::Aes, 128, 16, 8, CBC, "FfmpegAesCrypto vector is not one block of 16 bytes."},
      {"DesLongVector", Cipher::Des, 64, 8, 16, CBC, "FfmpegDesCrypto vector is not one block of 8 bytes."},
      {"AesNoVector", Cipher::Aes, 128, 16, 0, CBC, "FfmpegAesCrypto vector is not one block of 16 bytes."},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Crypto crypto(c.cipher);
    // A good configuration first: a refused one must leave the component unconfigured.
    size_t const block = c.cipher == Cipher::Aes ? 16 : 8;
    ASSERT_TRUE(crypto.Configure(c.cipher == Cipher::Aes ? 128 : 64, Bytes(block, 1), Bytes(block, 2), CBC));
    Tz::CLogCapture log;
    EXPECT_FALSE(crypto.Configure(c.keyBits, Bytes(c.keySize, 3), Bytes(c.ivSize, 4), c.mode));
    ASSERT_EQ(log.Lines().size(), 1u);
    std::string const line = log.Lines()[0];
    EXPECT_EQ(line.rfind("Configure()", 0), 0u) << line;
    EXPECT_EQ(line.substr(line.find(": ") + 2), c.line);
    Bytes data(block, 0);
    EXPECT_FALSE(crypto.Encrypt(data));
    EXPECT_FALSE(crypto.Decrypt(data));
    EXPECT_EQ(data, Bytes(block, 0));
  }
}

TEST(Crypto, UnconfiguredComponentsRefuseSilently) {
  Tz::CLogCapture log;
  FfmpegAesCrypto aes;
  FfmpegDesCrypto des;
  EXPECT_EQ(aes.GetKeySize(), 128u);
  EXPECT_EQ(des.GetKeySize(), 64u);
  Bytes data(16, 0);
  Tz::CSlice<unsigned char> slice = View(data);
  EXPECT_FALSE(aes.Encrypt(slice));
  EXPECT_FALSE(aes.Decrypt(slice));
  EXPECT_FALSE(des.Encrypt(slice));
  EXPECT_FALSE(des.Decrypt(slice));
  EXPECT_TRUE(log.Lines().empty());
}

TEST(Crypto, KeepsPrivateCopiesOfKeyAndVector) {
  Crypto crypto(Cipher::Aes);
  ASSERT_TRUE(crypto.Configure(128, FromHex(kAes128Key), FromHex(kSp80038aIv), CBC));
  // The caller reuses its buffers after Configure.
  std::fill(crypto.keyBytes.begin(), crypto.keyBytes.end(), 0);
  std::fill(crypto.ivBytes.begin(), crypto.ivBytes.end(), 0);
  Bytes data = FromHex(std::string(kSp80038aPlain).substr(0, 32));
  ASSERT_TRUE(crypto.Encrypt(data));
  EXPECT_EQ(ToHex(data), "7649abac8119b246cee98e9b12e9197d");
}

} // namespace
