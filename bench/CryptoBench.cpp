// AES-128-CBC over 64 MiB: the AES component against a bare av_aes_crypt
// loop, rounds interleaved, and against what `openssl speed` measures for the
// same cipher on this machine.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/aes.h>
#include <libavutil/mem.h>
}

#include "crypto/FfmpegAesCrypto.h"

namespace {

// 67108864 bytes, a whole number of 16-byte AES blocks (4194304), so CBC needs no padding and the
// block count fits the int that av_aes_crypt takes.
constexpr size_t kBytes = 64u << 20;
constexpr int kRounds = 7;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Only Encrypt is on the clock; building and configuring the component happen before it starts.
// The data is overwritten in place, so each call encrypts what the previous one left behind.
double ThroughPlugin(std::vector<unsigned char>& data, std::vector<unsigned char>& key,
                     std::vector<unsigned char>& iv) {
  FfmpegAesCrypto crypto;
  Oru::AesCrypto::Config_t config;
  config.keyBits = 128;
  config.key = Tz::CSlice<unsigned char>(key.data(), key.size());
  config.iv = Tz::CSlice<unsigned char>(iv.data(), iv.size());
  config.mode = Oru::CipherMode_e::CBC;
  crypto.Configure(config);
  Tz::CSlice<unsigned char> buffer(data.data(), data.size());
  auto const start = std::chrono::steady_clock::now();
  crypto.Encrypt(buffer);
  return Seconds(start);
}

double ThroughBareLoop(std::vector<unsigned char>& data, std::vector<unsigned char>& key,
                       std::vector<unsigned char>& iv) {
  AVAES* aes = av_aes_alloc();
  av_aes_init(aes, key.data(), 128, 0);
  // av_aes_crypt writes the last cipher block back into the IV it is given. Working on a copy
  // keeps the caller's IV the same for every round.
  std::vector<unsigned char> chain = iv;
  auto const start = std::chrono::steady_clock::now();
  // The length counts 16-byte blocks, not bytes, and the final 0 selects encryption, as it does in
  // av_aes_init.
  av_aes_crypt(aes, data.data(), data.data(), static_cast<int>(data.size() / 16), chain.data(), 0);
  double const seconds = Seconds(start);
  av_free(aes);
  return seconds;
}

// Bytes per second of `openssl speed -evp aes-128-cbc` on 64 KiB blocks, or 0.
double OpensslBytesPerSecond() {
  // popen succeeds even when the shell finds no openssl; the loop then sees no matching line and
  // the rate stays 0.
  FILE* pipe = popen("openssl speed -evp aes-128-cbc -bytes 65536 -seconds 1 -mr 2>/dev/null", "r");
  if (pipe == nullptr) {
    return 0;
  }
  char line[256];
  double rate = 0;
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::string const text = line;
    // With -mr the result line starts with "+F:" and ends in the rate, so the text after the last
    // colon is parsed: "+F:22:AES-128-CBC:1500000000.00" gives 1.5e9.
    if (text.rfind("+F:", 0) == 0) {
      rate = std::stod(text.substr(text.rfind(':') + 1));
    }
  }
  pclose(pipe);
  return rate;
}

// Needs at least one value. Seven values give index 3, the true middle; an even count gives the
// upper of the two middle ones. Sorting works on a copy, so the caller's order stays.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

} // namespace

int main() {
  std::vector<unsigned char> data(kBytes);
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<unsigned char>(i * 131 + (i >> 8));
  }
  std::vector<unsigned char> key(16, 0x2b);
  std::vector<unsigned char> iv(16, 0x01);

  std::vector<double> ratios;
  std::vector<double> pluginRates;
  std::vector<double> opensslRatios;
  for (int round = 0; round < kRounds; ++round) {
    double const plugin = ThroughPlugin(data, key, iv);
    double const bare = ThroughBareLoop(data, key, iv);
    double const openssl = OpensslBytesPerSecond();
    // Seconds over seconds: bare 0.11 s and plug-in 0.10 s give 1.1, so above 1 the plug-in is
    // faster.
    ratios.push_back(bare / plugin);
    pluginRates.push_back(kBytes / plugin);
    // A round without an openssl figure is left out, so this list can be shorter than kRounds or
    // empty, which is why its summary is conditional.
    if (openssl > 0) {
      opensslRatios.push_back((kBytes / plugin) / openssl);
    }
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("AES-128-CBC, 64 MiB in place, %d rounds (plugin, bare loop and openssl speed interleaved)\n", kRounds);
  std::printf("plugin throughput: median %.0f MiB/s\n", Median(pluginRates) / (1 << 20));
  std::printf("plugin / bare av_aes_crypt: median %.3f (min %.3f, max %.3f)\n", Median(ratios),
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
  if (!opensslRatios.empty()) {
    std::printf("plugin / openssl speed -evp: median %.3f (min %.3f, max %.3f)\n", Median(opensslRatios),
                *std::min_element(opensslRatios.begin(), opensslRatios.end()),
                *std::max_element(opensslRatios.begin(), opensslRatios.end()));
  }
  // ru_maxrss is the high-water mark of the whole process, in KiB on Linux. It can't be split by
  // side, so the RESULT line carries the same number in both peak fields.
  std::printf("peak memory of the process: %ld KiB (64 MiB buffer shared by both sides)\n", usage.ru_maxrss);
  // The line scripts/bench.sh tabulates (see BenchCompare.h).
  std::printf("RESULT crypto_aes128_cbc_64mib ratio=%.3f min=%.3f max=%.3f rounds=%d peak_kib_plugin=%ld "
              "peak_kib_bare=%ld\n",
              Median(ratios), *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()), kRounds, usage.ru_maxrss, usage.ru_maxrss);
  return 0;
}
