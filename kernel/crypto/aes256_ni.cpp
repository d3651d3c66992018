// AES-256 through the AES instructions.
//
// Invariants: the encryption round keys are loaded straight from the
// context's bytes; the decryption keys are their InvMixColumns images in
// reverse order, made per call in registers. Independent blocks (ECB, CBC
// decryption, CTR) go eight at a time so the instruction pipeline stays full;
// CBC encryption is a chain and goes one block at a time. Only compiled-in
// target attributes are used, so the rest of the library keeps the baseline
// instruction set.
#include "kernel/crypto/aes256_ni.h"

#include <cstring>
#include <immintrin.h>

#define ZYL_AESNI __attribute__((target("aes,sse4.1,ssse3")))

namespace {

constexpr int ROUNDS = 14;
constexpr size_t LANES = 8;

struct RoundKeys {
  __m128i k[ROUNDS + 1];
};

ZYL_AESNI inline void load_enc(RoundKeys& rk, const uint8_t* round_keys) {
  for (int i = 0; i <= ROUNDS; ++i)
    rk.k[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(round_keys + 16 * i));
}

ZYL_AESNI inline void load_dec(RoundKeys& rk, const uint8_t* round_keys) {
  rk.k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(round_keys + 16 * ROUNDS));
  for (int i = 1; i < ROUNDS; ++i)
    rk.k[i] = _mm_aesimc_si128(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(round_keys + 16 * (ROUNDS - i))));
  rk.k[ROUNDS] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(round_keys));
}

ZYL_AESNI inline __m128i enc1(const RoundKeys& rk, __m128i x) {
  x = _mm_xor_si128(x, rk.k[0]);
  for (int i = 1; i < ROUNDS; ++i) x = _mm_aesenc_si128(x, rk.k[i]);
  return _mm_aesenclast_si128(x, rk.k[ROUNDS]);
}

ZYL_AESNI inline __m128i dec1(const RoundKeys& rk, __m128i x) {
  x = _mm_xor_si128(x, rk.k[0]);
  for (int i = 1; i < ROUNDS; ++i) x = _mm_aesdec_si128(x, rk.k[i]);
  return _mm_aesdeclast_si128(x, rk.k[ROUNDS]);
}

ZYL_AESNI inline void enc8(const RoundKeys& rk, __m128i* x) {
  for (size_t j = 0; j < LANES; ++j) x[j] = _mm_xor_si128(x[j], rk.k[0]);
#pragma GCC unroll 13
  for (int i = 1; i < ROUNDS; ++i)
    for (size_t j = 0; j < LANES; ++j) x[j] = _mm_aesenc_si128(x[j], rk.k[i]);
  for (size_t j = 0; j < LANES; ++j) x[j] = _mm_aesenclast_si128(x[j], rk.k[ROUNDS]);
}

ZYL_AESNI inline void dec8(const RoundKeys& rk, __m128i* x) {
  for (size_t j = 0; j < LANES; ++j) x[j] = _mm_xor_si128(x[j], rk.k[0]);
#pragma GCC unroll 13
  for (int i = 1; i < ROUNDS; ++i)
    for (size_t j = 0; j < LANES; ++j) x[j] = _mm_aesdec_si128(x[j], rk.k[i]);
  for (size_t j = 0; j < LANES; ++j) x[j] = _mm_aesdeclast_si128(x[j], rk.k[ROUNDS]);
}

ZYL_AESNI inline __m128i load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
ZYL_AESNI inline void store(uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

}  // namespace

ZYL_AESNI void aesni_ecb_encrypt(const uint8_t* round_keys, uint8_t* buf, size_t blocks) {
  RoundKeys rk;
  load_enc(rk, round_keys);
  size_t i = 0;
  for (; i + LANES <= blocks; i += LANES) {
    __m128i x[LANES];
    for (size_t j = 0; j < LANES; ++j) x[j] = load(buf + 16 * (i + j));
    enc8(rk, x);
    for (size_t j = 0; j < LANES; ++j) store(buf + 16 * (i + j), x[j]);
  }
  for (; i < blocks; ++i) store(buf + 16 * i, enc1(rk, load(buf + 16 * i)));
}

ZYL_AESNI void aesni_ecb_decrypt(const uint8_t* round_keys, uint8_t* buf, size_t blocks) {
  RoundKeys rk;
  load_dec(rk, round_keys);
  size_t i = 0;
  for (; i + LANES <= blocks; i += LANES) {
    __m128i x[LANES];
    for (size_t j = 0; j < LANES; ++j) x[j] = load(buf + 16 * (i + j));
    dec8(rk, x);
    for (size_t j = 0; j < LANES; ++j) store(buf + 16 * (i + j), x[j]);
  }
  for (; i < blocks; ++i) store(buf + 16 * i, dec1(rk, load(buf + 16 * i)));
}

ZYL_AESNI void aesni_cbc_encrypt(const uint8_t* round_keys, uint8_t* iv, uint8_t* buf,
                                 size_t blocks) {
  RoundKeys rk;
  load_enc(rk, round_keys);
  __m128i chain = load(iv);
  for (size_t i = 0; i < blocks; ++i) {
    chain = enc1(rk, _mm_xor_si128(load(buf + 16 * i), chain));
    store(buf + 16 * i, chain);
  }
  store(iv, chain);
}

ZYL_AESNI void aesni_cbc_decrypt(const uint8_t* round_keys, uint8_t* iv, uint8_t* buf,
                                 size_t blocks) {
  RoundKeys rk;
  load_dec(rk, round_keys);
  __m128i previous = load(iv);
  size_t i = 0;
  for (; i + LANES <= blocks; i += LANES) {
    __m128i c[LANES], x[LANES];
    for (size_t j = 0; j < LANES; ++j) x[j] = c[j] = load(buf + 16 * (i + j));
    dec8(rk, x);
    store(buf + 16 * i, _mm_xor_si128(x[0], previous));
    for (size_t j = 1; j < LANES; ++j) store(buf + 16 * (i + j), _mm_xor_si128(x[j], c[j - 1]));
    previous = c[LANES - 1];
  }
  for (; i < blocks; ++i) {
    const __m128i c = load(buf + 16 * i);
    store(buf + 16 * i, _mm_xor_si128(dec1(rk, c), previous));
    previous = c;
  }
  store(iv, previous);
}

ZYL_AESNI void aesni_ctr(const uint8_t* round_keys, uint8_t* counter, uint8_t* buf,
                         size_t length) {
  RoundKeys rk;
  load_enc(rk, round_keys);
  uint64_t hi, lo;
  std::memcpy(&hi, counter, 8);
  std::memcpy(&lo, counter + 8, 8);
  hi = __builtin_bswap64(hi);
  lo = __builtin_bswap64(lo);
  // The counter block for the current (hi, lo), then the count advanced.
  auto next = [&]() {
    const __m128i block =
        _mm_set_epi64x(int64_t(__builtin_bswap64(lo)), int64_t(__builtin_bswap64(hi)));
    if (++lo == 0) ++hi;
    return block;
  };
  const size_t blocks = length / 16;
  size_t i = 0;
  for (; i + LANES <= blocks; i += LANES) {
    __m128i x[LANES];
    for (size_t j = 0; j < LANES; ++j) x[j] = next();
    enc8(rk, x);
    for (size_t j = 0; j < LANES; ++j)
      store(buf + 16 * (i + j), _mm_xor_si128(x[j], load(buf + 16 * (i + j))));
  }
  for (; i < blocks; ++i) store(buf + 16 * i, _mm_xor_si128(enc1(rk, next()), load(buf + 16 * i)));
  if (const size_t tail = length % 16) {
    uint8_t keystream[16];
    store(keystream, enc1(rk, next()));
    for (size_t j = 0; j < tail; ++j) buf[16 * blocks + j] ^= keystream[j];
  }
  hi = __builtin_bswap64(hi);
  lo = __builtin_bswap64(lo);
  std::memcpy(counter, &hi, 8);
  std::memcpy(counter + 8, &lo, 8);
}
