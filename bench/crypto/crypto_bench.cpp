// Throughput of our ciphers and digests beside OpenSSL's EVP implementations,
// on the same 16 KiB buffer in the same run. Each iteration times ours and
// OpenSSL's separately; the counters give both rates in MB/s and
// ratio = our throughput / OpenSSL's (above 1: ours is faster). The AES and
// SHA-256 cases run with hw:0 (portable code), hw:1 (the processor's AES and
// SHA instructions, where present) and, for AES, hw:2 (also the 256-bit AES
// instructions); OpenSSL always takes its own best path.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "kernel/crypto/crypto_contexts.h"

namespace {

constexpr size_t kSize = 16 * 1024;

struct Buffer {
  std::vector<uint8_t> bytes;
  Buffer() : bytes(kSize) {
    std::mt19937_64 rng(42);
    for (auto& b : bytes) b = uint8_t(rng());
  }
  uint8_t* data() { return bytes.data(); }
  uint32_t* words() { return reinterpret_cast<uint32_t*>(bytes.data()); }
};

const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kIv[16] = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
                         0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};

bool legacy_provider() {
  static const bool loaded = [] {
    OSSL_PROVIDER_load(nullptr, "default");
    return OSSL_PROVIDER_load(nullptr, "legacy") != nullptr;
  }();
  return loaded;
}

void compare(benchmark::State& state, const std::function<void()>& ours,
             const std::function<void()>& theirs) {
  using clock = std::chrono::steady_clock;
  double ours_s = 0, theirs_s = 0;
  for (auto _ : state) {
    const auto a = clock::now();
    ours();
    benchmark::ClobberMemory();
    const auto b = clock::now();
    theirs();
    benchmark::ClobberMemory();
    const auto c = clock::now();
    ours_s += std::chrono::duration<double>(b - a).count();
    theirs_s += std::chrono::duration<double>(c - b).count();
  }
  const double bytes = double(kSize) * double(state.iterations());
  state.counters["ours_MBps"] = bytes / ours_s / 1e6;
  state.counters["openssl_MBps"] = bytes / theirs_s / 1e6;
  state.counters["ratio"] = theirs_s / ours_s;
}

// An EVP cipher context set up once; every call transforms the buffer in
// place and continues the context's chain or counter, as ours does.
struct EvpCipher {
  EVP_CIPHER* cipher = nullptr;
  EVP_CIPHER_CTX* ctx = nullptr;
  EvpCipher(const char* name, int key_length, bool encrypt) {
    cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    ctx = EVP_CIPHER_CTX_new();
    if (!cipher) return;
    EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypt, nullptr);
    EVP_CIPHER_CTX_set_key_length(ctx, key_length);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherInit_ex2(ctx, nullptr, kKey, kIv, encrypt, nullptr);
  }
  ~EvpCipher() {
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
  }
  bool ok() const { return cipher != nullptr; }
  void run(uint8_t* buf) {
    int n = 0;
    EVP_CipherUpdate(ctx, buf, &n, buf, int(kSize));
  }
};

struct EvpDigest {
  EVP_MD* md;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  explicit EvpDigest(const char* name) : md(EVP_MD_fetch(nullptr, name, nullptr)) {}
  ~EvpDigest() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
  void run(const uint8_t* buf, uint8_t* out) {
    unsigned n = 0;
    EVP_DigestInit_ex2(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, buf, kSize);
    EVP_DigestFinal_ex(ctx, out, &n);
  }
};

struct HardwareScope {
  explicit HardwareScope(benchmark::State& state) {
    crypto_set_instruction_level(int(state.range(0)));
  }
  ~HardwareScope() { crypto_set_instruction_level(CRYPTO_LEVEL_WIDE); }
};

enum class AesMode { EcbEncrypt, EcbDecrypt, CbcEncrypt, CbcDecrypt, Ctr };

void BM_Aes256(benchmark::State& state, AesMode mode, const char* evp_name, bool encrypt) {
  HardwareScope hw(state);
  Buffer ours_buf, theirs_buf;
  AesContext ctx;
  sy_lb540499916(&ctx, kKey, kIv);
  EvpCipher evp(evp_name, 32, encrypt);
  compare(
      state,
      [&] {
        switch (mode) {
          case AesMode::EcbEncrypt: sy_lb364915399(&ctx, ours_buf.data(), kSize / 16); break;
          case AesMode::EcbDecrypt: sy_lb905434098(&ctx, ours_buf.data(), kSize / 16); break;
          case AesMode::CbcEncrypt: sy_lb23186520(&ctx, ours_buf.data(), kSize); break;
          case AesMode::CbcDecrypt: sy_lb721663020(&ctx, ours_buf.data(), kSize); break;
          case AesMode::Ctr: sy_lb454545545(&ctx, ours_buf.data(), kSize); break;
        }
      },
      [&] { evp.run(theirs_buf.data()); });
}
BENCHMARK_CAPTURE(BM_Aes256, ecb_encrypt, AesMode::EcbEncrypt, "AES-256-ECB", true)->ArgName("hw")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK_CAPTURE(BM_Aes256, ecb_decrypt, AesMode::EcbDecrypt, "AES-256-ECB", false)->ArgName("hw")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK_CAPTURE(BM_Aes256, cbc_encrypt, AesMode::CbcEncrypt, "AES-256-CBC", true)->ArgName("hw")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK_CAPTURE(BM_Aes256, cbc_decrypt, AesMode::CbcDecrypt, "AES-256-CBC", false)->ArgName("hw")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK_CAPTURE(BM_Aes256, ctr, AesMode::Ctr, "AES-256-CTR", true)->ArgName("hw")->Arg(0)->Arg(1)->Arg(2);

enum class BfMode { EcbHost, EcbNetwork, CbcEncrypt, CbcDecrypt };

void BM_Blowfish(benchmark::State& state, BfMode mode, const char* evp_name, bool encrypt) {
  if (!legacy_provider()) return state.SkipWithError("OpenSSL legacy provider unavailable");
  Buffer ours_buf, theirs_buf;
  auto ctx = std::make_unique<BlowfishContext>();
  sy_lb3456764(ctx.get(), kKey, 16);
  uint32_t iv[2];
  std::memcpy(iv, kIv, 8);
  EvpCipher evp(evp_name, 16, encrypt);
  const int32_t words = int32_t(kSize / 4);
  compare(
      state,
      [&] {
        switch (mode) {
          case BfMode::EcbHost: sy_lb74598752(ctx.get(), ours_buf.words(), words); break;
          case BfMode::EcbNetwork: sy_lb427537943(ctx.get(), ours_buf.words(), words); break;
          case BfMode::CbcEncrypt: sy_lb20382456(ctx.get(), ours_buf.words(), words, iv); break;
          case BfMode::CbcDecrypt: sy_lb65428302(ctx.get(), ours_buf.words(), words, iv); break;
        }
      },
      [&] { evp.run(theirs_buf.data()); });
}
BENCHMARK_CAPTURE(BM_Blowfish, ecb_host_order, BfMode::EcbHost, "BF-ECB", true);
BENCHMARK_CAPTURE(BM_Blowfish, ecb_network_order, BfMode::EcbNetwork, "BF-ECB", true);
BENCHMARK_CAPTURE(BM_Blowfish, cbc_encrypt, BfMode::CbcEncrypt, "BF-CBC", true);
BENCHMARK_CAPTURE(BM_Blowfish, cbc_decrypt, BfMode::CbcDecrypt, "BF-CBC", false);

void BM_Rc4(benchmark::State& state) {
  if (!legacy_provider()) return state.SkipWithError("OpenSSL legacy provider unavailable");
  Buffer ours_buf, theirs_buf;
  auto key = std::make_unique<Rc4Key>();
  zyl_RC4_set_key(key.get(), 16, kKey);
  EvpCipher evp("RC4", 16, true);
  compare(
      state, [&] { zyl_RC4_help(key.get(), kSize, ours_buf.data(), 0, ours_buf.data(), 0); },
      [&] { evp.run(theirs_buf.data()); });
}
BENCHMARK(BM_Rc4);

void BM_Md5(benchmark::State& state) {
  Buffer buf;
  EvpDigest evp("MD5");
  uint8_t ours[16], theirs[16];
  compare(
      state, [&] { zylMD5String(buf.data(), int32_t(kSize), ours); },
      [&] { evp.run(buf.data(), theirs); });
}
BENCHMARK(BM_Md5);

void BM_Sha256(benchmark::State& state) {
  HardwareScope hw(state);
  Buffer buf;
  EvpDigest evp("SHA256");
  uint8_t ours[32], theirs[32];
  compare(
      state, [&] { zylSHA256String(buf.data(), kSize, ours); },
      [&] { evp.run(buf.data(), theirs); });
}
BENCHMARK(BM_Sha256)->ArgName("hw")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
