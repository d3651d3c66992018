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
#include "kernel/crypto/aes256_lanes.h"
#include "kernel/crypto/aes256_ni.h"
#include "kernel/crypto/cpu_features.h"

namespace {

constexpr size_t LANES = 8;

ZYL_AESNI inline __m128i load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
ZYL_AESNI inline void store(uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

template <bool Decrypt>
ZYL_AESNI inline __m128i crypt1(const AesRoundKeys& rk, __m128i x) {
  x = _mm_xor_si128(x, rk.k[0]);
  for (int i = 1; i < AES256_ROUNDS; ++i)
    x = Decrypt ? _mm_aesdec_si128(x, rk.k[i]) : _mm_aesenc_si128(x, rk.k[i]);
  return Decrypt ? _mm_aesdeclast_si128(x, rk.k[AES256_ROUNDS])
                 : _mm_aesenclast_si128(x, rk.k[AES256_ROUNDS]);
}

template <bool Decrypt>
ZYL_AESNI __attribute__((always_inline)) inline void crypt8(const AesRoundKeys& rk,
                                                            ZYL_AES_LANES8(__m128i)) {
  if constexpr (Decrypt)
    ZYL_AES_ROUNDS8(rk.k, _mm_xor_si128, _mm_aesdec_si128, _mm_aesdeclast_si128);
  else
    ZYL_AES_ROUNDS8(rk.k, _mm_xor_si128, _mm_aesenc_si128, _mm_aesenclast_si128);
}

template <bool Decrypt>
ZYL_AESNI void ecb(const uint8_t* round_keys, uint8_t* buf, size_t blocks) {
  if (crypto_use_wide_aes_instructions()) {
    const size_t done = Decrypt ? vaes_ecb_decrypt(round_keys, buf, blocks)
                                : vaes_ecb_encrypt(round_keys, buf, blocks);
    buf += 16 * done, blocks -= done;
  }
  AesRoundKeys rk;
  aes_round_keys<Decrypt>(rk, round_keys);
  size_t i = 0;
  for (; i + LANES <= blocks; i += LANES) {
    uint8_t* const p = buf + 16 * i;
    ZYL_AES_LOAD8(p, 16);
    crypt8<Decrypt>(rk, x0, x1, x2, x3, x4, x5, x6, x7);
    ZYL_AES_STORE8(p, 16);
  }
  for (; i < blocks; ++i) store(buf + 16 * i, crypt1<Decrypt>(rk, load(buf + 16 * i)));
}

}  // namespace

ZYL_AESNI void aesni_ecb_encrypt(const uint8_t* round_keys, uint8_t* buf, size_t blocks) {
  ecb<false>(round_keys, buf, blocks);
}

ZYL_AESNI void aesni_ecb_decrypt(const uint8_t* round_keys, uint8_t* buf, size_t blocks) {
  ecb<true>(round_keys, buf, blocks);
}

ZYL_AESNI void aesni_cbc_encrypt(const uint8_t* round_keys, uint8_t* iv, uint8_t* buf,
                                 size_t blocks) {
  AesRoundKeys rk;
  aes_round_keys<false>(rk, round_keys);
  __m128i chain = load(iv);
  for (size_t i = 0; i < blocks; ++i) {
    chain = crypt1<false>(rk, _mm_xor_si128(load(buf + 16 * i), chain));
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
  AesRoundKeys rk;
  aes_round_keys<true>(rk, round_keys);
  __m128i previous = load(iv);
  size_t i = 0;
  for (; i + LANES <= blocks; i += LANES) {
    uint8_t* const p = buf + 16 * i;
    ZYL_AES_LOAD8(p, 16);
    crypt8<true>(rk, x0, x1, x2, x3, x4, x5, x6, x7);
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
    store(buf + 16 * i, _mm_xor_si128(crypt1<true>(rk, c), previous));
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
  AesRoundKeys rk;
  aes_round_keys<false>(rk, round_keys);
  uint64_t hi, lo;
  load_counter(counter, hi, lo);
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
      ZYL_AES_COUNTERS8(c, _mm_shuffle_epi8, reverse, _mm_add_epi64, one);
      lo += LANES;
    } else {
      x0 = next(), x1 = next(), x2 = next(), x3 = next();
      x4 = next(), x5 = next(), x6 = next(), x7 = next();
    }
    crypt8<false>(rk, x0, x1, x2, x3, x4, x5, x6, x7);
    ZYL_AES_XOR_INTO8(p, 16, _mm_xor_si128);
  }
  for (; i < blocks; ++i)
    store(buf + 16 * i, _mm_xor_si128(crypt1<false>(rk, next()), load(buf + 16 * i)));
  if (const size_t tail = length % 16) {
    uint8_t keystream[16];
    store(keystream, crypt1<false>(rk, next()));
    for (size_t j = 0; j < tail; ++j) buf[16 * blocks + j] ^= keystream[j];
  }
  store_counter(counter, hi, lo);
}
