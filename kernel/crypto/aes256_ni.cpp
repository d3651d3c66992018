// AES-256 through the AES instructions.
//
// Invariants: the encryption round keys are loaded straight from the
// context's bytes; the decryption keys are their InvMixColumns images in
// reverse order, made per call in registers. Independent blocks (ECB, CBC
// decryption, CTR) go eight at a time so the instruction pipeline stays full;
// CBC encryption is a chain and goes one block at a time. Where the 256-bit
// AES instructions exist, they first take whole steps of sixteen blocks
// (aes256_vaes.cpp) and the rest is finished here. Only target attributes
// are used, so the rest of the library keeps the baseline instruction set.
#include "kernel/crypto/aes256_ni.h"
#include "kernel/crypto/cpu_features.h"

#include <cstdint>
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

// Eight independent blocks, each round applied to all eight before the
// next, kept in named registers (an array would live in memory).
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

#define ZYL_LANES8 __m128i &x0, __m128i &x1, __m128i &x2, __m128i &x3, \
                   __m128i &x4, __m128i &x5, __m128i &x6, __m128i &x7

ZYL_AESNI __attribute__((always_inline)) inline void enc8(const RoundKeys& rk, ZYL_LANES8) {
  __m128i k = rk.k[0];
#define ZYL_XOR(x) x = _mm_xor_si128(x, k)
#define ZYL_ENC(x) x = _mm_aesenc_si128(x, k)
#define ZYL_ENCLAST(x) x = _mm_aesenclast_si128(x, k)
  ZYL_EACH8(ZYL_XOR);
#pragma GCC unroll 13
  for (int i = 1; i < ROUNDS; ++i) {
    k = rk.k[i];
    ZYL_EACH8(ZYL_ENC);
  }
  k = rk.k[ROUNDS];
  ZYL_EACH8(ZYL_ENCLAST);
}

ZYL_AESNI __attribute__((always_inline)) inline void dec8(const RoundKeys& rk, ZYL_LANES8) {
  __m128i k = rk.k[0];
#define ZYL_DEC(x) x = _mm_aesdec_si128(x, k)
#define ZYL_DECLAST(x) x = _mm_aesdeclast_si128(x, k)
  ZYL_EACH8(ZYL_XOR);
#pragma GCC unroll 13
  for (int i = 1; i < ROUNDS; ++i) {
    k = rk.k[i];
    ZYL_EACH8(ZYL_DEC);
  }
  k = rk.k[ROUNDS];
  ZYL_EACH8(ZYL_DECLAST);
}

ZYL_AESNI inline __m128i load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
ZYL_AESNI inline void store(uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

}  // namespace

ZYL_AESNI void aesni_ecb_encrypt(const uint8_t* round_keys, uint8_t* buf, size_t blocks) {
  if (crypto_use_wide_aes_instructions()) {
    const size_t done = vaes_ecb_encrypt(round_keys, buf, blocks);
    buf += 16 * done, blocks -= done;
  }
  RoundKeys rk;
  load_enc(rk, round_keys);
  size_t i = 0;
  for (; i + LANES <= blocks; i += LANES) {
    uint8_t* const p = buf + 16 * i;
    __m128i x0 = load(p), x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
    __m128i x4 = load(p + 64), x5 = load(p + 80), x6 = load(p + 96), x7 = load(p + 112);
    enc8(rk, x0, x1, x2, x3, x4, x5, x6, x7);
    store(p, x0), store(p + 16, x1), store(p + 32, x2), store(p + 48, x3);
    store(p + 64, x4), store(p + 80, x5), store(p + 96, x6), store(p + 112, x7);
  }
  for (; i < blocks; ++i) store(buf + 16 * i, enc1(rk, load(buf + 16 * i)));
}

ZYL_AESNI void aesni_ecb_decrypt(const uint8_t* round_keys, uint8_t* buf, size_t blocks) {
  if (crypto_use_wide_aes_instructions()) {
    const size_t done = vaes_ecb_decrypt(round_keys, buf, blocks);
    buf += 16 * done, blocks -= done;
  }
  RoundKeys rk;
  load_dec(rk, round_keys);
  size_t i = 0;
  for (; i + LANES <= blocks; i += LANES) {
    uint8_t* const p = buf + 16 * i;
    __m128i x0 = load(p), x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
    __m128i x4 = load(p + 64), x5 = load(p + 80), x6 = load(p + 96), x7 = load(p + 112);
    dec8(rk, x0, x1, x2, x3, x4, x5, x6, x7);
    store(p, x0), store(p + 16, x1), store(p + 32, x2), store(p + 48, x3);
    store(p + 64, x4), store(p + 80, x5), store(p + 96, x6), store(p + 112, x7);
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
  if (crypto_use_wide_aes_instructions()) {
    const size_t done = vaes_cbc_decrypt(round_keys, iv, buf, blocks);
    buf += 16 * done, blocks -= done;
  }
  RoundKeys rk;
  load_dec(rk, round_keys);
  __m128i previous = load(iv);
  size_t i = 0;
  for (; i + LANES <= blocks; i += LANES) {
    uint8_t* const p = buf + 16 * i;
    __m128i x0 = load(p), x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
    __m128i x4 = load(p + 64), x5 = load(p + 80), x6 = load(p + 96), x7 = load(p + 112);
    dec8(rk, x0, x1, x2, x3, x4, x5, x6, x7);
    // The ciphertext is re-read from the buffer, block by block, before the
    // block it chains into is overwritten.
    const __m128i last = load(p + 112);
    store(p + 112, _mm_xor_si128(x7, load(p + 96)));
    store(p + 96, _mm_xor_si128(x6, load(p + 80)));
    store(p + 80, _mm_xor_si128(x5, load(p + 64)));
    store(p + 64, _mm_xor_si128(x4, load(p + 48)));
    store(p + 48, _mm_xor_si128(x3, load(p + 32)));
    store(p + 32, _mm_xor_si128(x2, load(p + 16)));
    store(p + 16, _mm_xor_si128(x1, load(p)));
    store(p, _mm_xor_si128(x0, previous));
    previous = last;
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
  if (crypto_use_wide_aes_instructions()) {
    const size_t done = vaes_ctr(round_keys, counter, buf, length / 16);
    buf += 16 * done, length -= 16 * done;
  }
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
  // The counter as a little-endian 128-bit lane pair (lo low); while its low
  // half cannot wrap within eight blocks, the eight blocks are that plus
  // 0..7, byte-reversed.
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i one = _mm_set_epi64x(0, 1);
  for (; i + LANES <= blocks; i += LANES) {
    uint8_t* const p = buf + 16 * i;
    __m128i x0, x1, x2, x3, x4, x5, x6, x7;
    if (lo <= UINT64_MAX - LANES) [[likely]] {
      __m128i c = _mm_set_epi64x(int64_t(hi), int64_t(lo));
#define ZYL_CTR_NEXT(x)                 \
  x = _mm_shuffle_epi8(c, reverse); \
  c = _mm_add_epi64(c, one)
      ZYL_CTR_NEXT(x0), ZYL_CTR_NEXT(x1), ZYL_CTR_NEXT(x2), ZYL_CTR_NEXT(x3);
      ZYL_CTR_NEXT(x4), ZYL_CTR_NEXT(x5), ZYL_CTR_NEXT(x6), ZYL_CTR_NEXT(x7);
#undef ZYL_CTR_NEXT
      lo += LANES;
    } else {
      x0 = next(), x1 = next(), x2 = next(), x3 = next();
      x4 = next(), x5 = next(), x6 = next(), x7 = next();
    }
    enc8(rk, x0, x1, x2, x3, x4, x5, x6, x7);
#define ZYL_CTR_OUT(n) store(p + 16 * n, _mm_xor_si128(x##n, load(p + 16 * n)))
    ZYL_CTR_OUT(0), ZYL_CTR_OUT(1), ZYL_CTR_OUT(2), ZYL_CTR_OUT(3);
    ZYL_CTR_OUT(4), ZYL_CTR_OUT(5), ZYL_CTR_OUT(6), ZYL_CTR_OUT(7);
#undef ZYL_CTR_OUT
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
