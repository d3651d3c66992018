// Which instruction-set extensions the ciphers and digests may use.
//
// The processor is asked once (cpuid); the answer never changes afterwards.
// The hardware paths give results identical to the portable ones, so the
// switch below exists only to let tests run both on the same machine.
#include "kernel/crypto/crypto_contexts.h"
#include "kernel/crypto/cpu_features.h"

#include <atomic>
#include <cpuid.h>

namespace {

struct Features {
  bool aes = false;
  bool sha = false;
};

Features probe() {
  Features f;
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19), aesni = c & (1u << 25);
  f.aes = aesni && sse41 && ssse3;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) f.sha = (b & (1u << 29)) && sse41 && ssse3;
  return f;
}

const Features& features() {
  static const Features f = probe();
  return f;
}

std::atomic<bool> hardware_allowed{true};

}  // namespace

void crypto_allow_hardware(bool allow) { hardware_allowed.store(allow, std::memory_order_relaxed); }
bool crypto_has_aes_instructions() { return features().aes; }
bool crypto_has_sha_instructions() { return features().sha; }

bool crypto_use_aes_instructions() {
  return features().aes && hardware_allowed.load(std::memory_order_relaxed);
}
bool crypto_use_sha_instructions() {
  return features().sha && hardware_allowed.load(std::memory_order_relaxed);
}
