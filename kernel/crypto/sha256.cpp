// SHA-256 digests: incremental context and one-shot.
//
// Invariants:
// - bitlen counts the message bits already compressed (64-bit, so any
//   length up to 2^61 bytes is digested correctly, across any number of
//   calls of any size); data holds the datalen (0..63) bytes not yet
//   compressed.
// - Whole blocks are compressed straight from the caller's bytes when the
//   buffer is empty. Blocks go through the SHA instructions when the
//   processor has them, otherwise through the unrolled portable rounds; both
//   give the same state.
// - Final pads, appends the bit count big-endian and writes H0..H7
//   big-endian; the context is then spent until the next Init.
// - Nothing here allocates, locks or fails.
#include "kernel/crypto/cpu_features.h"
#include "kernel/crypto/crypto_contexts.h"
#include "kernel/crypto/sha256_constants.h"
#include "kernel/crypto/sha256_ni.h"

#include <cstring>

namespace {

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint32_t load_be32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline void store_be32(uint8_t* p, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

#define SHA_S0(x) (rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22))
#define SHA_S1(x) (rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25))
#define SHA_s0(x) (rotr(x, 7) ^ rotr(x, 18) ^ ((x) >> 3))
#define SHA_s1(x) (rotr(x, 17) ^ rotr(x, 19) ^ ((x) >> 10))
#define SHA_CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define SHA_MAJ(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define SHA_ROUND(a, b, c, d, e, f, g, h, i)                           \
  do {                                                                 \
    const uint32_t t1 = h + SHA256_K[i] + w[(i) & 15] + SHA_S1(e) + SHA_CH(e, f, g); \
    d += t1;                                                           \
    h = t1 + SHA_S0(a) + SHA_MAJ(a, b, c);                             \
  } while (0)

// Compresses one 64-byte block into state. All 64 rounds are unrolled; the
// message schedule is kept as a ring of 16 words renewed inside the rounds.
void sha256_transform(uint32_t* state, const uint8_t* block) {
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
#pragma GCC unroll 8
  for (int i = 0; i < 64; i += 8) {
    if (i >= 16) {
#pragma GCC unroll 8
      for (int j = i; j < i + 8; ++j)
        w[j & 15] += SHA_s1(w[(j - 2) & 15]) + w[(j - 7) & 15] + SHA_s0(w[(j - 15) & 15]);
    }
    SHA_ROUND(a, b, c, d, e, f, g, h, i);
    SHA_ROUND(h, a, b, c, d, e, f, g, i + 1);
    SHA_ROUND(g, h, a, b, c, d, e, f, i + 2);
    SHA_ROUND(f, g, h, a, b, c, d, e, i + 3);
    SHA_ROUND(e, f, g, h, a, b, c, d, i + 4);
    SHA_ROUND(d, e, f, g, h, a, b, c, i + 5);
    SHA_ROUND(c, d, e, f, g, h, a, b, i + 6);
    SHA_ROUND(b, c, d, e, f, g, h, a, i + 7);
  }
  state[0] += a, state[1] += b, state[2] += c, state[3] += d;
  state[4] += e, state[5] += f, state[6] += g, state[7] += h;
}

#undef SHA_S0
#undef SHA_S1
#undef SHA_s0
#undef SHA_s1
#undef SHA_CH
#undef SHA_MAJ
#undef SHA_ROUND

void compress(uint32_t* state, const uint8_t* blocks, size_t count) {
  if (count == 0) return;
  if (crypto_use_sha_instructions()) return sha256_ni_blocks(state, blocks, count);
  for (size_t i = 0; i < count; ++i) sha256_transform(state, blocks + 64 * i);
}

}  // namespace

extern "C" {

void zylSHA256Init(Sha256Context* ctx) {
  static constexpr uint32_t H0[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  ctx->datalen = 0;
  ctx->reserved = 0;
  ctx->bitlen = 0;
  std::memcpy(ctx->state, H0, sizeof H0);
}

void zylSHA256Update(Sha256Context* ctx, const uint8_t* bytes, uint64_t length) {
  if (length == 0) return;  // bytes may then be null
  uint32_t have = ctx->datalen & 63;
  if (have != 0) {
    const uint64_t room = 64 - have;
    if (length < room) {
      std::memcpy(ctx->data + have, bytes, length);
      ctx->datalen = have + uint32_t(length);
      return;
    }
    std::memcpy(ctx->data + have, bytes, room);
    compress(ctx->state, ctx->data, 1);
    ctx->bitlen += 512;
    bytes += room;
    length -= room;
  }
  const uint64_t blocks = length / 64;
  compress(ctx->state, bytes, blocks);
  ctx->bitlen += blocks * 512;
  have = uint32_t(length % 64);
  std::memcpy(ctx->data, bytes + blocks * 64, have);
  ctx->datalen = have;
}

void zylSHA256Final(uint8_t* digest32, Sha256Context* ctx) {
  const uint32_t have = ctx->datalen & 63;
  uint32_t n = have;
  ctx->data[n++] = 0x80;
  if (n > 56) {
    std::memset(ctx->data + n, 0, 64 - n);
    compress(ctx->state, ctx->data, 1);
    n = 0;
  }
  std::memset(ctx->data + n, 0, 56 - n);
  ctx->bitlen += uint64_t(have) * 8;
  const uint64_t bits_be = __builtin_bswap64(ctx->bitlen);
  std::memcpy(ctx->data + 56, &bits_be, 8);
  compress(ctx->state, ctx->data, 1);
  for (int i = 0; i < 8; ++i) store_be32(digest32 + 4 * i, ctx->state[i]);
}

void zylSHA256String(const uint8_t* bytes, uint64_t length, uint8_t* digest32) {
  Sha256Context ctx;
  zylSHA256Init(&ctx);
  zylSHA256Update(&ctx, bytes, length);
  zylSHA256Final(digest32, &ctx);
}

}  // extern "C"
