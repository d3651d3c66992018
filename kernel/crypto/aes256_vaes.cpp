// AES-256 through the 256-bit AES instructions (two blocks per register).
//
// Invariants: only whole steps of sixteen blocks are done here; the caller
// (aes256_ni.cpp) finishes the remainder with the 128-bit instructions, so
// every function leaves the IV or counter exactly as the block-by-block
// definition would after the blocks it did. Round keys are broadcast into
// both lanes once per call. Stores go from the highest block down wherever a
// later store would overwrite ciphertext that an earlier one still needs.
#include "kernel/crypto/aes256_lanes.h"
#include "kernel/crypto/aes256_ni.h"

#define ZYL_VAES __attribute__((target("vaes,avx2,aes,sse4.1,ssse3")))

namespace {

constexpr size_t STEP = 16;  // blocks per step: eight registers of two

struct WideKeys {
  __m256i k[AES256_ROUNDS + 1];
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

template <bool Decrypt>
ZYL_VAES inline void wide_round_keys(WideKeys& w, const uint8_t* round_keys) {
  AesRoundKeys rk;
  aes_round_keys<Decrypt>(rk, round_keys);
  for (int i = 0; i <= AES256_ROUNDS; ++i) w.k[i] = _mm256_broadcastsi128_si256(rk.k[i]);
}

template <bool Decrypt>
ZYL_VAES __attribute__((always_inline)) inline void crypt16(const WideKeys& w,
                                                            ZYL_AES_LANES8(__m256i)) {
  if constexpr (Decrypt)
    ZYL_AES_ROUNDS8(w.k, _mm256_xor_si256, _mm256_aesdec_epi128, _mm256_aesdeclast_epi128);
  else
    ZYL_AES_ROUNDS8(w.k, _mm256_xor_si256, _mm256_aesenc_epi128, _mm256_aesenclast_epi128);
}

template <bool Decrypt>
ZYL_VAES size_t ecb(const uint8_t* round_keys, uint8_t* buf, size_t blocks) {
  WideKeys w;
  wide_round_keys<Decrypt>(w, round_keys);
  size_t i = 0;
  for (; i + STEP <= blocks; i += STEP) {
    uint8_t* const p = buf + 16 * i;
    ZYL_AES_LOAD8(p, 32);
    crypt16<Decrypt>(w, x0, x1, x2, x3, x4, x5, x6, x7);
    ZYL_AES_STORE8(p, 32);
  }
  _mm256_zeroupper();
  return i;
}

}  // namespace

ZYL_VAES size_t vaes_ecb_encrypt(const uint8_t* round_keys, uint8_t* buf, size_t blocks) {
  return ecb<false>(round_keys, buf, blocks);
}

ZYL_VAES size_t vaes_ecb_decrypt(const uint8_t* round_keys, uint8_t* buf, size_t blocks) {
  return ecb<true>(round_keys, buf, blocks);
}

ZYL_VAES size_t vaes_cbc_decrypt(const uint8_t* round_keys, uint8_t* iv, uint8_t* buf,
                                 size_t blocks) {
  WideKeys w;
  wide_round_keys<true>(w, round_keys);
  __m128i previous = load128(iv);
  size_t i = 0;
  for (; i + STEP <= blocks; i += STEP) {
    uint8_t* const p = buf + 16 * i;
    ZYL_AES_LOAD8(p, 32);
    crypt16<true>(w, x0, x1, x2, x3, x4, x5, x6, x7);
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
  wide_round_keys<false>(w, round_keys);
  uint64_t hi, lo;
  load_counter(counter, hi, lo);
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
    ZYL_AES_COUNTERS8(c, _mm256_shuffle_epi8, reverse, _mm256_add_epi64, two);
    lo += STEP;
    crypt16<false>(w, x0, x1, x2, x3, x4, x5, x6, x7);
    ZYL_AES_XOR_INTO8(p, 32, _mm256_xor_si256);
  }
  store_counter(counter, hi, lo);
  _mm256_zeroupper();
  return i;
}
