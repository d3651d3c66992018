// AES-256 through the 256-bit AES instructions (two blocks per register).
//
// Invariants: only whole steps of sixteen blocks are done here; the caller
// (aes256_ni.cpp) finishes the remainder with the 128-bit instructions, so
// every function leaves the IV or counter exactly as the block-by-block
// definition would after the blocks it did. Round keys are broadcast into
// both lanes once per call. Stores go from the highest block down wherever a
// later store would overwrite ciphertext that an earlier one still needs.
#include "kernel/crypto/aes256_ni.h"

#include <cstdint>
#include <cstring>
#include <immintrin.h>

#define ZYL_VAES __attribute__((target("vaes,avx2,aes,sse4.1,ssse3")))

namespace {

constexpr int ROUNDS = 14;
constexpr size_t STEP = 16;  // blocks per step: eight registers of two

struct WideKeys {
  __m256i k[ROUNDS + 1];
};

ZYL_VAES inline __m128i load128(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
ZYL_VAES inline __m256i load(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
ZYL_VAES inline void store(uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

ZYL_VAES inline void load_enc(WideKeys& w, const uint8_t* round_keys) {
  for (int i = 0; i <= ROUNDS; ++i) w.k[i] = _mm256_broadcastsi128_si256(load128(round_keys + 16 * i));
}

ZYL_VAES inline void load_dec(WideKeys& w, const uint8_t* round_keys) {
  w.k[0] = _mm256_broadcastsi128_si256(load128(round_keys + 16 * ROUNDS));
  for (int i = 1; i < ROUNDS; ++i)
    w.k[i] = _mm256_broadcastsi128_si256(_mm_aesimc_si128(load128(round_keys + 16 * (ROUNDS - i))));
  w.k[ROUNDS] = _mm256_broadcastsi128_si256(load128(round_keys));
}

#define ZYL_EACH8(stmt) \
  do {                  \
    stmt(x0);           \
    stmt(x1);           \
    stmt(x2);           \
    stmt(x3);           \
    stmt(x4);           \
    stmt(x5);           \
    stmt(x6);           \
    stmt(x7);           \
  } while (0)
#define ZYL_LANES8 __m256i &x0, __m256i &x1, __m256i &x2, __m256i &x3, \
                   __m256i &x4, __m256i &x5, __m256i &x6, __m256i &x7
#define ZYL_XOR(x) x = _mm256_xor_si256(x, k)
#define ZYL_ENC(x) x = _mm256_aesenc_epi128(x, k)
#define ZYL_ENCLAST(x) x = _mm256_aesenclast_epi128(x, k)
#define ZYL_DEC(x) x = _mm256_aesdec_epi128(x, k)
#define ZYL_DECLAST(x) x = _mm256_aesdeclast_epi128(x, k)

ZYL_VAES __attribute__((always_inline)) inline void enc16(const WideKeys& w, ZYL_LANES8) {
  __m256i k = w.k[0];
  ZYL_EACH8(ZYL_XOR);
#pragma GCC unroll 13
  for (int i = 1; i < ROUNDS; ++i) {
    k = w.k[i];
    ZYL_EACH8(ZYL_ENC);
  }
  k = w.k[ROUNDS];
  ZYL_EACH8(ZYL_ENCLAST);
}

ZYL_VAES __attribute__((always_inline)) inline void dec16(const WideKeys& w, ZYL_LANES8) {
  __m256i k = w.k[0];
  ZYL_EACH8(ZYL_XOR);
#pragma GCC unroll 13
  for (int i = 1; i < ROUNDS; ++i) {
    k = w.k[i];
    ZYL_EACH8(ZYL_DEC);
  }
  k = w.k[ROUNDS];
  ZYL_EACH8(ZYL_DECLAST);
}

#define ZYL_LOAD8(p)                                                                    \
  __m256i x0 = load(p), x1 = load(p + 32), x2 = load(p + 64), x3 = load(p + 96);        \
  __m256i x4 = load(p + 128), x5 = load(p + 160), x6 = load(p + 192), x7 = load(p + 224)
#define ZYL_STORE8(p)                                                             \
  store(p, x0), store(p + 32, x1), store(p + 64, x2), store(p + 96, x3);          \
  store(p + 128, x4), store(p + 160, x5), store(p + 192, x6), store(p + 224, x7)

}  // namespace

ZYL_VAES size_t vaes_ecb_encrypt(const uint8_t* round_keys, uint8_t* buf, size_t blocks) {
  WideKeys w;
  load_enc(w, round_keys);
  size_t i = 0;
  for (; i + STEP <= blocks; i += STEP) {
    uint8_t* const p = buf + 16 * i;
    ZYL_LOAD8(p);
    enc16(w, x0, x1, x2, x3, x4, x5, x6, x7);
    ZYL_STORE8(p);
  }
  _mm256_zeroupper();
  return i;
}

ZYL_VAES size_t vaes_ecb_decrypt(const uint8_t* round_keys, uint8_t* buf, size_t blocks) {
  WideKeys w;
  load_dec(w, round_keys);
  size_t i = 0;
  for (; i + STEP <= blocks; i += STEP) {
    uint8_t* const p = buf + 16 * i;
    ZYL_LOAD8(p);
    dec16(w, x0, x1, x2, x3, x4, x5, x6, x7);
    ZYL_STORE8(p);
  }
  _mm256_zeroupper();
  return i;
}

ZYL_VAES size_t vaes_cbc_decrypt(const uint8_t* round_keys, uint8_t* iv, uint8_t* buf,
                                 size_t blocks) {
  WideKeys w;
  load_dec(w, round_keys);
  __m128i previous = load128(iv);
  size_t i = 0;
  for (; i + STEP <= blocks; i += STEP) {
    uint8_t* const p = buf + 16 * i;
    ZYL_LOAD8(p);
    dec16(w, x0, x1, x2, x3, x4, x5, x6, x7);
    // Register j holds blocks 2j and 2j+1; they chain from the ciphertext
    // blocks 2j-1 and 2j, one unaligned load 16 bytes lower.
    const __m128i last = load128(p + 240);
    const __m256i first_chain = _mm256_inserti128_si256(_mm256_castsi128_si256(previous),
                                                        load128(p), 1);
    store(p + 224, _mm256_xor_si256(x7, load(p + 208)));
    store(p + 192, _mm256_xor_si256(x6, load(p + 176)));
    store(p + 160, _mm256_xor_si256(x5, load(p + 144)));
    store(p + 128, _mm256_xor_si256(x4, load(p + 112)));
    store(p + 96, _mm256_xor_si256(x3, load(p + 80)));
    store(p + 64, _mm256_xor_si256(x2, load(p + 48)));
    store(p + 32, _mm256_xor_si256(x1, load(p + 16)));
    store(p, _mm256_xor_si256(x0, first_chain));
    previous = last;
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(iv), previous);
  _mm256_zeroupper();
  return i;
}

ZYL_VAES size_t vaes_ctr(const uint8_t* round_keys, uint8_t* counter, uint8_t* buf,
                         size_t blocks) {
  WideKeys w;
  load_enc(w, round_keys);
  uint64_t hi, lo;
  std::memcpy(&hi, counter, 8);
  std::memcpy(&lo, counter + 8, 8);
  hi = __builtin_bswap64(hi);
  lo = __builtin_bswap64(lo);
  // Each lane is the counter as a little-endian 128-bit number (lo in the low
  // half), low lane n, high lane n + 1; reversing each lane's bytes gives the
  // counter blocks.
  const __m256i reverse = _mm256_broadcastsi128_si256(
      _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  const __m256i two = _mm256_set_epi64x(0, 2, 0, 2);
  size_t i = 0;
  for (; i + STEP <= blocks && lo <= UINT64_MAX - STEP; i += STEP) {
    uint8_t* const p = buf + 16 * i;
    __m256i c = _mm256_set_epi64x(int64_t(hi), int64_t(lo + 1), int64_t(hi), int64_t(lo));
    __m256i x0, x1, x2, x3, x4, x5, x6, x7;
#define ZYL_CTR_NEXT(x)               \
  x = _mm256_shuffle_epi8(c, reverse); \
  c = _mm256_add_epi64(c, two)
    ZYL_CTR_NEXT(x0), ZYL_CTR_NEXT(x1), ZYL_CTR_NEXT(x2), ZYL_CTR_NEXT(x3);
    ZYL_CTR_NEXT(x4), ZYL_CTR_NEXT(x5), ZYL_CTR_NEXT(x6), ZYL_CTR_NEXT(x7);
#undef ZYL_CTR_NEXT
    lo += STEP;
    enc16(w, x0, x1, x2, x3, x4, x5, x6, x7);
#define ZYL_CTR_OUT(n) store(p + 32 * n, _mm256_xor_si256(x##n, load(p + 32 * n)))
    ZYL_CTR_OUT(0), ZYL_CTR_OUT(1), ZYL_CTR_OUT(2), ZYL_CTR_OUT(3);
    ZYL_CTR_OUT(4), ZYL_CTR_OUT(5), ZYL_CTR_OUT(6), ZYL_CTR_OUT(7);
#undef ZYL_CTR_OUT
  }
  hi = __builtin_bswap64(hi);
  lo = __builtin_bswap64(lo);
  std::memcpy(counter, &hi, 8);
  std::memcpy(counter + 8, &lo, 8);
  _mm256_zeroupper();
  return i;
}
