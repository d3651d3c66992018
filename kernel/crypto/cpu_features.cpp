// Which instruction-set extensions the ciphers and digests may use.
//
// The processor (and, for 256-bit registers, the operating system's saving
// of them) is asked once; the answer never changes afterwards. Every
// instruction path gives results identical to the portable one, so the level
// below exists only to let tests and benchmarks run each path on the same
// machine.
#include "kernel/crypto/cpu_features.h"
#include "kernel/crypto/crypto_contexts.h"

#include <atomic>
#include <cpuid.h>

namespace {

struct Features {
  bool aes = false;
  bool wide_aes = false;
  bool sha = false;
};

Features probe() {
  Features f;
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19), aesni = c & (1u << 25);
  const bool osxsave = c & (1u << 27), avx = c & (1u << 28);
  f.aes = aesni && sse41 && ssse3;
  bool ymm_saved = false;
  if (osxsave && avx) {
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    ymm_saved = (lo & 6) == 6;  // XMM and YMM state
  }
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    f.sha = (b & (1u << 29)) && sse41 && ssse3;
    const bool avx2 = b & (1u << 5), vaes = c & (1u << 9);
    f.wide_aes = f.aes && ymm_saved && avx2 && vaes;
  }
  return f;
}

const Features& features() {
  static const Features f = probe();
  return f;
}

std::atomic<int> allowed_level{CRYPTO_LEVEL_WIDE};

int level() { return allowed_level.load(std::memory_order_relaxed); }

}  // namespace

void crypto_set_instruction_level(int level) {
  allowed_level.store(level, std::memory_order_relaxed);
}
bool crypto_has_aes_instructions() { return features().aes; }
bool crypto_has_wide_aes_instructions() { return features().wide_aes; }
bool crypto_has_sha_instructions() { return features().sha; }

bool crypto_use_aes_instructions() { return features().aes && level() >= CRYPTO_LEVEL_AES_SHA; }
bool crypto_use_wide_aes_instructions() {
  return features().wide_aes && level() >= CRYPTO_LEVEL_WIDE;
}
bool crypto_use_sha_instructions() { return features().sha && level() >= CRYPTO_LEVEL_AES_SHA; }
