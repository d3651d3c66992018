// AES with 256-bit keys (14 rounds) in the modes ECB, CBC and CTR.
//
// Invariants:
// - The context holds the encryption round keys exactly as the standard key
//   expansion produces them, as bytes; nothing else is cached in it. The
//   decryption round keys (the equivalent inverse cipher's) are derived from
//   them at the start of every decrypting call, on the stack.
// - The portable path works on 32-bit little-endian columns with four 1 KiB
//   tables per direction, built at compile time from the field arithmetic.
//   The instruction path (aes256_ni.cpp) is taken when the processor has the
//   AES instructions and must give byte-identical results.
// - CBC operates on whole blocks only: a trailing part shorter than 16 bytes
//   is neither read nor written. The IV field always holds the last
//   ciphertext block of the chain so that a following call continues it.
// - CTR makes a fresh keystream block at the start of every call and counts
//   the whole 16-byte counter block as one big-endian number that wraps;
//   keystream bytes left over at the end of a call are discarded. A call of
//   length 0 changes nothing.
// - Nothing here allocates, locks or fails.
#include "kernel/crypto/aes256_ni.h"
#include "kernel/crypto/cpu_features.h"
#include "kernel/crypto/crypto_contexts.h"

#include <array>
#include <cstring>
#include <type_traits>

namespace {

constexpr int ROUNDS = 14;
constexpr int KEY_WORDS = 8;
constexpr int SCHEDULE_WORDS = 4 * (ROUNDS + 1);

constexpr uint8_t xtime(uint8_t x) { return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return r;
}

constexpr uint8_t rotl8(uint8_t x, int n) { return uint8_t((x << n) | (x >> (8 - n))); }
constexpr uint32_t rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

struct Tables {
  uint8_t sbox[256]{};
  uint8_t inv_sbox[256]{};
  uint32_t te[4][256]{};  // SubBytes + MixColumns for one byte row, little-endian column
  uint32_t td[4][256]{};  // InvSubBytes + InvMixColumns likewise
};

constexpr Tables make_tables() {
  Tables t;
  // Walk the multiplicative group with generator 3: p runs over 3^k, q over
  // its inverse 3^-k; the S-box is the affine map of the inverse.
  uint8_t p = 1, q = 1;
  do {
    p = uint8_t(p ^ xtime(p));
    q ^= uint8_t(q << 1);
    q ^= uint8_t(q << 2);
    q ^= uint8_t(q << 4);
    if (q & 0x80) q ^= 0x09;
    t.sbox[p] = uint8_t(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63);
  } while (p != 1);
  t.sbox[0] = 0x63;
  for (int i = 0; i < 256; ++i) t.inv_sbox[t.sbox[i]] = uint8_t(i);
  for (int i = 0; i < 256; ++i) {
    const uint8_t s = t.sbox[i];
    const uint32_t e = uint32_t(gf_mul(s, 2)) | uint32_t(s) << 8 | uint32_t(s) << 16 |
                       uint32_t(gf_mul(s, 3)) << 24;
    const uint8_t v = t.inv_sbox[i];
    const uint32_t d = uint32_t(gf_mul(v, 14)) | uint32_t(gf_mul(v, 9)) << 8 |
                       uint32_t(gf_mul(v, 13)) << 16 | uint32_t(gf_mul(v, 11)) << 24;
    for (int k = 0; k < 4; ++k) {
      t.te[k][i] = k ? rotl32(e, 8 * k) : e;
      t.td[k][i] = k ? rotl32(d, 8 * k) : d;
    }
  }
  return t;
}

constexpr Tables T = make_tables();
static_assert(T.sbox[0x00] == 0x63 && T.sbox[0x53] == 0xed && T.inv_sbox[0x63] == 0x00);

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

inline uint32_t sub_word(uint32_t w) {
  return uint32_t(T.sbox[w & 0xff]) | uint32_t(T.sbox[(w >> 8) & 0xff]) << 8 |
         uint32_t(T.sbox[(w >> 16) & 0xff]) << 16 | uint32_t(T.sbox[w >> 24]) << 24;
}

// Key expansion for Nk = 8; words are little-endian, so the first byte of a
// word is its low byte and RotWord is a right rotation.
void KeyExpansion(uint8_t* round_keys, const uint8_t* key) {
  uint32_t w[SCHEDULE_WORDS];
  for (int i = 0; i < KEY_WORDS; ++i) w[i] = load32(key + 4 * i);
  uint8_t rcon = 1;
  for (int i = KEY_WORDS; i < SCHEDULE_WORDS; ++i) {
    uint32_t temp = w[i - 1];
    if (i % KEY_WORDS == 0) {
      temp = sub_word((temp >> 8) | (temp << 24)) ^ rcon;
      rcon = xtime(rcon);
    } else if (i % KEY_WORDS == 4) {
      temp = sub_word(temp);
    }
    w[i] = w[i - KEY_WORDS] ^ temp;
  }
  std::memcpy(round_keys, w, sizeof w);
}

struct EncKeys {
  uint32_t rk[SCHEDULE_WORDS];
  explicit EncKeys(const AesContext* ctx) { std::memcpy(rk, ctx->round_keys, sizeof rk); }
};

// Round keys of the equivalent inverse cipher: reversed, with InvMixColumns
// applied to all but the first and last.
struct DecKeys {
  uint32_t rk[SCHEDULE_WORDS];
  explicit DecKeys(const AesContext* ctx) {
    uint32_t ek[SCHEDULE_WORDS];
    std::memcpy(ek, ctx->round_keys, sizeof ek);
    for (int r = 0; r <= ROUNDS; ++r)
      for (int c = 0; c < 4; ++c) {
        const uint32_t w = ek[4 * (ROUNDS - r) + c];
        rk[4 * r + c] = (r == 0 || r == ROUNDS)
                            ? w
                            : T.td[0][T.sbox[w & 0xff]] ^ T.td[1][T.sbox[(w >> 8) & 0xff]] ^
                                  T.td[2][T.sbox[(w >> 16) & 0xff]] ^ T.td[3][T.sbox[w >> 24]];
      }
  }
};

void Cipher(const uint32_t* rk, const uint8_t* in, uint8_t* out) {
  uint32_t s0 = load32(in) ^ rk[0], s1 = load32(in + 4) ^ rk[1];
  uint32_t s2 = load32(in + 8) ^ rk[2], s3 = load32(in + 12) ^ rk[3];
#pragma GCC unroll 13
  for (int r = 1; r < ROUNDS; ++r) {
    rk += 4;
    const uint32_t t0 = T.te[0][s0 & 0xff] ^ T.te[1][(s1 >> 8) & 0xff] ^
                        T.te[2][(s2 >> 16) & 0xff] ^ T.te[3][s3 >> 24] ^ rk[0];
    const uint32_t t1 = T.te[0][s1 & 0xff] ^ T.te[1][(s2 >> 8) & 0xff] ^
                        T.te[2][(s3 >> 16) & 0xff] ^ T.te[3][s0 >> 24] ^ rk[1];
    const uint32_t t2 = T.te[0][s2 & 0xff] ^ T.te[1][(s3 >> 8) & 0xff] ^
                        T.te[2][(s0 >> 16) & 0xff] ^ T.te[3][s1 >> 24] ^ rk[2];
    const uint32_t t3 = T.te[0][s3 & 0xff] ^ T.te[1][(s0 >> 8) & 0xff] ^
                        T.te[2][(s1 >> 16) & 0xff] ^ T.te[3][s2 >> 24] ^ rk[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 4;
  auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return uint32_t(T.sbox[a & 0xff]) | uint32_t(T.sbox[(b >> 8) & 0xff]) << 8 |
           uint32_t(T.sbox[(c >> 16) & 0xff]) << 16 | uint32_t(T.sbox[d >> 24]) << 24;
  };
  store32(out, last(s0, s1, s2, s3) ^ rk[0]);
  store32(out + 4, last(s1, s2, s3, s0) ^ rk[1]);
  store32(out + 8, last(s2, s3, s0, s1) ^ rk[2]);
  store32(out + 12, last(s3, s0, s1, s2) ^ rk[3]);
}

void InvCipher(const uint32_t* rk, const uint8_t* in, uint8_t* out) {
  uint32_t s0 = load32(in) ^ rk[0], s1 = load32(in + 4) ^ rk[1];
  uint32_t s2 = load32(in + 8) ^ rk[2], s3 = load32(in + 12) ^ rk[3];
#pragma GCC unroll 13
  for (int r = 1; r < ROUNDS; ++r) {
    rk += 4;
    const uint32_t t0 = T.td[0][s0 & 0xff] ^ T.td[1][(s3 >> 8) & 0xff] ^
                        T.td[2][(s2 >> 16) & 0xff] ^ T.td[3][s1 >> 24] ^ rk[0];
    const uint32_t t1 = T.td[0][s1 & 0xff] ^ T.td[1][(s0 >> 8) & 0xff] ^
                        T.td[2][(s3 >> 16) & 0xff] ^ T.td[3][s2 >> 24] ^ rk[1];
    const uint32_t t2 = T.td[0][s2 & 0xff] ^ T.td[1][(s1 >> 8) & 0xff] ^
                        T.td[2][(s0 >> 16) & 0xff] ^ T.td[3][s3 >> 24] ^ rk[2];
    const uint32_t t3 = T.td[0][s3 & 0xff] ^ T.td[1][(s2 >> 8) & 0xff] ^
                        T.td[2][(s1 >> 16) & 0xff] ^ T.td[3][s0 >> 24] ^ rk[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 4;
  auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return uint32_t(T.inv_sbox[a & 0xff]) | uint32_t(T.inv_sbox[(b >> 8) & 0xff]) << 8 |
           uint32_t(T.inv_sbox[(c >> 16) & 0xff]) << 16 | uint32_t(T.inv_sbox[d >> 24]) << 24;
  };
  store32(out, last(s0, s3, s2, s1) ^ rk[0]);
  store32(out + 4, last(s1, s0, s3, s2) ^ rk[1]);
  store32(out + 8, last(s2, s1, s0, s3) ^ rk[2]);
  store32(out + 12, last(s3, s2, s1, s0) ^ rk[3]);
}

inline void XorWithIv(uint8_t* block, const uint8_t* iv) {
  uint64_t a, b, c, d;
  std::memcpy(&a, block, 8);
  std::memcpy(&b, block + 8, 8);
  std::memcpy(&c, iv, 8);
  std::memcpy(&d, iv + 8, 8);
  a ^= c, b ^= d;
  std::memcpy(block, &a, 8);
  std::memcpy(block + 8, &b, 8);
}

// The counter block as one 128-bit big-endian number, plus one, wrapping.
inline void increment_counter(uint8_t* ctr) {
  for (int i = 15; i >= 0; --i)
    if (++ctr[i] != 0) break;
}

// ECB in place over whole blocks, through the instructions where the
// processor has them.
template <bool Decrypt>
void ecb(const AesContext* ctx, uint8_t* buf, size_t blocks) {
  if (crypto_use_aes_instructions())
    return Decrypt ? aesni_ecb_decrypt(ctx->round_keys, buf, blocks)
                   : aesni_ecb_encrypt(ctx->round_keys, buf, blocks);
  const std::conditional_t<Decrypt, DecKeys, EncKeys> k(ctx);
  for (size_t i = 0; i < blocks; ++i) {
    uint8_t* const block = buf + 16 * i;
    if constexpr (Decrypt)
      InvCipher(k.rk, block, block);
    else
      Cipher(k.rk, block, block);
  }
}

}  // namespace

extern "C" {

void sy_lb17826060(AesContext* ctx, const uint8_t* key32) { KeyExpansion(ctx->round_keys, key32); }

void sy_lb540499916(AesContext* ctx, const uint8_t* key32, const uint8_t* iv16) {
  KeyExpansion(ctx->round_keys, key32);
  std::memcpy(ctx->iv, iv16, 16);
}

void AES_ctx_set_iv(AesContext* ctx, const uint8_t* iv16) { std::memcpy(ctx->iv, iv16, 16); }

void AES_ECB_encrypt(const AesContext* ctx, uint8_t* block16) { ecb<false>(ctx, block16, 1); }

void AES_ECB_decrypt(const AesContext* ctx, uint8_t* block16) { ecb<true>(ctx, block16, 1); }

uint32_t sy_lb364915399(AesContext* ctx, uint8_t* buf, uint32_t n) {
  if (n != 0) ecb<false>(ctx, buf, n);
  return n;
}

uint32_t sy_lb905434098(AesContext* ctx, uint8_t* buf, uint32_t n) {
  if (n != 0) ecb<true>(ctx, buf, n);
  return n;
}

uint8_t* sy_lb23186520(AesContext* ctx, uint8_t* buf, uint32_t length) {
  const size_t blocks = length / 16;
  if (blocks == 0) return ctx->iv;
  if (crypto_use_aes_instructions()) {
    aesni_cbc_encrypt(ctx->round_keys, ctx->iv, buf, blocks);
    return ctx->iv;
  }
  const EncKeys k(ctx);
  const uint8_t* previous = ctx->iv;
  for (size_t i = 0; i < blocks; ++i) {
    uint8_t* block = buf + 16 * i;
    XorWithIv(block, previous);
    Cipher(k.rk, block, block);
    previous = block;
  }
  std::memcpy(ctx->iv, previous, 16);
  return ctx->iv;
}

uint32_t sy_lb721663020(AesContext* ctx, uint8_t* buf, uint32_t length) {
  const size_t blocks = length / 16;
  if (blocks == 0) return length;
  if (crypto_use_aes_instructions()) {
    aesni_cbc_decrypt(ctx->round_keys, ctx->iv, buf, blocks);
    return length;
  }
  const DecKeys k(ctx);
  for (size_t i = 0; i < blocks; ++i) {
    uint8_t* block = buf + 16 * i;
    uint8_t saved[16];
    std::memcpy(saved, block, 16);
    InvCipher(k.rk, block, block);
    XorWithIv(block, ctx->iv);
    std::memcpy(ctx->iv, saved, 16);
  }
  return length;
}

uint32_t sy_lb454545545(AesContext* ctx, uint8_t* buf, uint32_t length) {
  if (length == 0) return 0;
  if (crypto_use_aes_instructions()) {
    aesni_ctr(ctx->round_keys, ctx->iv, buf, length);
    return length;
  }
  const EncKeys k(ctx);
  uint8_t keystream[16];
  size_t done = 0;
  while (done < length) {
    Cipher(k.rk, ctx->iv, keystream);
    increment_counter(ctx->iv);
    const size_t take = length - done < 16 ? length - done : 16;
    if (take == 16) {
      XorWithIv(buf + done, keystream);
    } else {
      for (size_t i = 0; i < take; ++i) buf[done + i] ^= keystream[i];
    }
    done += take;
  }
  return length;
}

}  // extern "C"
