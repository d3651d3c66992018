// Throughput of our ciphers and digests beside OpenSSL's EVP implementations,
// on the same 16 KiB buffer in the same run. Each iteration times ours and
// OpenSSL's separately; the counters give both rates in MB/s and
// ratio = our throughput / OpenSSL's (above 1: ours is faster).
//
// Like against like: our AES and SHA-256 run at three instruction levels,
// hw:0 (portable code), hw:1 (the processor's AES and SHA instructions) and,
// for AES, hw:2 (also the 256-bit AES instructions), and OpenSSL is held to
// the same instructions by its OPENSSL_ia32cap mask. OpenSSL reads the mask
// once, when it starts, so the program runs itself once per level with the
// mask in its environment; each case's label names both sides' instructions
// as OpenSSL reports them. Blowfish, RC4 and MD5 have no such paths and run
// with the portable level.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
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

// One instruction level: ours, and the OpenSSL mask that matches it.
struct Level {
  int hw;
  const char* ours;
  const char* openssl_mask;  // OPENSSL_ia32cap; null: all it finds
};
// The mask's words: CPUID 1 EDX:ECX, then CPUID 7 EBX:ECX; "~" clears bits.
// Portable: no SSSE3, PCLMULQDQ, AES-NI, AVX; no AVX2, AVX-512, SHA, VAES,
// VPCLMULQDQ. AES and SHA: the same without AES-NI and SHA in the list.
constexpr Level kLevels[] = {
    {CRYPTO_LEVEL_PORTABLE, "portable", "~0x1200020200000000:~0x00000600E0230020"},
    {CRYPTO_LEVEL_AES_SHA, "AES-NI and SHA, 128-bit", "~0x1000000000000000:~0x00000600C0230020"},
    {CRYPTO_LEVEL_WIDE, "also 256-bit VAES", nullptr},
};

// What OpenSSL will use, from its own report of the mask in force.
std::string openssl_instructions() {
  unsigned long long leaf1 = 0, leaf7 = 0;
  const char* info = std::strstr(OpenSSL_version(OPENSSL_CPU_INFO), "OPENSSL_ia32cap=");
  if (!info || std::sscanf(info, "OPENSSL_ia32cap=0x%llx:0x%llx", &leaf1, &leaf7) != 2)
    return "unknown";
  auto bit = [](unsigned long long word, int n) { return ((word >> n) & 1) != 0; };
  struct Feature {
    const char* name;
    bool on;
  } features[] = {{"ssse3", bit(leaf1, 41)}, {"aesni", bit(leaf1, 57)},
                  {"avx", bit(leaf1, 60)},   {"avx2", bit(leaf7, 5)},
                  {"sha", bit(leaf7, 29)},   {"avx512f", bit(leaf7, 16)},
                  {"vaes", bit(leaf7, 41)}};
  std::string on, off;
  for (const Feature& f : features) (f.on ? on : off) += std::string(" ") + f.name;
  return "with:" + (on.empty() ? std::string(" -") : on) + " without:" + (off.empty() ? " -" : off);
}

const Level* current_level = &kLevels[0];

struct HardwareScope {
  explicit HardwareScope(benchmark::State& state) {
    crypto_set_instruction_level(int(state.range(0)));
    state.SetLabel(std::string("ours ") + current_level->ours + "; openssl " +
                   openssl_instructions());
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

enum class BfMode { EcbHost, EcbNetwork, CbcEncrypt, CbcDecrypt };

void BM_Blowfish(benchmark::State& state, BfMode mode, const char* evp_name, bool encrypt) {
  if (!legacy_provider()) return state.SkipWithError("OpenSSL legacy provider unavailable");
  state.SetLabel("openssl " + openssl_instructions());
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

void BM_Rc4(benchmark::State& state) {
  if (!legacy_provider()) return state.SkipWithError("OpenSSL legacy provider unavailable");
  state.SetLabel("openssl " + openssl_instructions());
  Buffer ours_buf, theirs_buf;
  auto key = std::make_unique<Rc4Key>();
  zyl_RC4_set_key(key.get(), 16, kKey);
  EvpCipher evp("RC4", 16, true);
  compare(
      state, [&] { zyl_RC4_help(key.get(), kSize, ours_buf.data(), 0, ours_buf.data(), 0); },
      [&] { evp.run(theirs_buf.data()); });
}

void BM_Md5(benchmark::State& state) {
  state.SetLabel("openssl " + openssl_instructions());
  Buffer buf;
  EvpDigest evp("MD5");
  uint8_t ours[16], theirs[16];
  compare(
      state, [&] { zylMD5String(buf.data(), int32_t(kSize), ours); },
      [&] { evp.run(buf.data(), theirs); });
}

void BM_Sha256(benchmark::State& state) {
  HardwareScope hw(state);
  Buffer buf;
  EvpDigest evp("SHA256");
  uint8_t ours[32], theirs[32];
  compare(
      state, [&] { zylSHA256String(buf.data(), kSize, ours); },
      [&] { evp.run(buf.data(), theirs); });
}

// The cases of one level.
void register_level(const Level& level) {
  int hw = level.hw;
  auto aes = [hw](const char* name, AesMode mode, const char* evp_name, bool encrypt) {
    benchmark::RegisterBenchmark((std::string("BM_Aes256/") + name).c_str(), BM_Aes256, mode,
                                 evp_name, encrypt)
        ->ArgName("hw")
        ->Arg(hw);
  };
  aes("ecb_encrypt", AesMode::EcbEncrypt, "AES-256-ECB", true);
  aes("ecb_decrypt", AesMode::EcbDecrypt, "AES-256-ECB", false);
  aes("cbc_encrypt", AesMode::CbcEncrypt, "AES-256-CBC", true);
  aes("cbc_decrypt", AesMode::CbcDecrypt, "AES-256-CBC", false);
  aes("ctr", AesMode::Ctr, "AES-256-CTR", true);
  if (hw <= CRYPTO_LEVEL_AES_SHA)
    benchmark::RegisterBenchmark("BM_Sha256", BM_Sha256)->ArgName("hw")->Arg(hw);
  if (hw != CRYPTO_LEVEL_PORTABLE) return;
  auto blowfish = [](const char* name, BfMode mode, const char* evp_name, bool encrypt) {
    benchmark::RegisterBenchmark((std::string("BM_Blowfish/") + name).c_str(), BM_Blowfish, mode,
                                 evp_name, encrypt);
  };
  blowfish("ecb_host_order", BfMode::EcbHost, "BF-ECB", true);
  blowfish("ecb_network_order", BfMode::EcbNetwork, "BF-ECB", true);
  blowfish("cbc_encrypt", BfMode::CbcEncrypt, "BF-CBC", true);
  blowfish("cbc_decrypt", BfMode::CbcDecrypt, "BF-CBC", false);
  benchmark::RegisterBenchmark("BM_Rc4", BM_Rc4);
  benchmark::RegisterBenchmark("BM_Md5", BM_Md5);
}

constexpr const char* kLevelVariable = "ZYL_CRYPTO_BENCH_LEVEL";

// Runs this program once per level, OpenSSL's mask in its environment.
int run_every_level(char** argv) {
  int status_all = 0;
  for (const Level& level : kLevels) {
    std::printf("== ours: %s; OpenSSL: %s\n", level.ours,
                level.openssl_mask ? level.openssl_mask : "all it finds");
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
      setenv(kLevelVariable, std::to_string(level.hw).c_str(), 1);
      if (level.openssl_mask)
        setenv("OPENSSL_ia32cap", level.openssl_mask, 1);
      else
        unsetenv("OPENSSL_ia32cap");
      execv("/proc/self/exe", argv);
      std::perror("crypto_bench: exec");
      _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
      status_all = 1;
  }
  return status_all;
}

}  // namespace

int main(int argc, char** argv) {
  const char* chosen = std::getenv(kLevelVariable);
  if (!chosen) return run_every_level(argv);
  for (const Level& level : kLevels)
    if (std::to_string(level.hw) == chosen) current_level = &level;
  register_level(*current_level);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
