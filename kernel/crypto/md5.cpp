// MD5 digests: incremental context and one-shot.
//
// Invariants:
// - count is the message length in bits modulo 2^64 (low word first); the
//   buffer holds the (count / 8) mod 64 bytes not yet compressed.
// - Blocks are compressed straight from the caller's bytes when the buffer
//   is empty; words are read little-endian wherever they lie.
// - Final pads, appends the length and writes the four state words
//   little-endian; the context is then spent until the next Init.
// - Nothing here allocates, locks or fails. These are reached by the Lisp
//   side through system calls 107 to 110.
#include "kernel/crypto/crypto_contexts.h"

#include <cstring>

namespace {

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The message word and constant are added to a first, off the critical
// path through b, c and d.
#define MD5_STEP(f, a, b, c, d, k, s, t) \
  a += w[k] + t;                         \
  a += f(b, c, d);                       \
  a = rotl(a, s) + b
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// (x & z) and (y & ~z) share no bits, so adding them is or-ing them, and the
// two halves can be added to a separately.
#define MD5_G(x, y, z) (((x) & (z)) + ((y) & ~(z)))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// Compresses one 64-byte block into state.
void Transform(uint32_t* state, const uint8_t* block) {
  uint32_t w[16];
  std::memcpy(w, block, 64);  // the processor is little-endian
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  MD5_STEP(MD5_F, a, b, c, d, 0, 7, 0xd76aa478);
  MD5_STEP(MD5_F, d, a, b, c, 1, 12, 0xe8c7b756);
  MD5_STEP(MD5_F, c, d, a, b, 2, 17, 0x242070db);
  MD5_STEP(MD5_F, b, c, d, a, 3, 22, 0xc1bdceee);
  MD5_STEP(MD5_F, a, b, c, d, 4, 7, 0xf57c0faf);
  MD5_STEP(MD5_F, d, a, b, c, 5, 12, 0x4787c62a);
  MD5_STEP(MD5_F, c, d, a, b, 6, 17, 0xa8304613);
  MD5_STEP(MD5_F, b, c, d, a, 7, 22, 0xfd469501);
  MD5_STEP(MD5_F, a, b, c, d, 8, 7, 0x698098d8);
  MD5_STEP(MD5_F, d, a, b, c, 9, 12, 0x8b44f7af);
  MD5_STEP(MD5_F, c, d, a, b, 10, 17, 0xffff5bb1);
  MD5_STEP(MD5_F, b, c, d, a, 11, 22, 0x895cd7be);
  MD5_STEP(MD5_F, a, b, c, d, 12, 7, 0x6b901122);
  MD5_STEP(MD5_F, d, a, b, c, 13, 12, 0xfd987193);
  MD5_STEP(MD5_F, c, d, a, b, 14, 17, 0xa679438e);
  MD5_STEP(MD5_F, b, c, d, a, 15, 22, 0x49b40821);

  MD5_STEP(MD5_G, a, b, c, d, 1, 5, 0xf61e2562);
  MD5_STEP(MD5_G, d, a, b, c, 6, 9, 0xc040b340);
  MD5_STEP(MD5_G, c, d, a, b, 11, 14, 0x265e5a51);
  MD5_STEP(MD5_G, b, c, d, a, 0, 20, 0xe9b6c7aa);
  MD5_STEP(MD5_G, a, b, c, d, 5, 5, 0xd62f105d);
  MD5_STEP(MD5_G, d, a, b, c, 10, 9, 0x02441453);
  MD5_STEP(MD5_G, c, d, a, b, 15, 14, 0xd8a1e681);
  MD5_STEP(MD5_G, b, c, d, a, 4, 20, 0xe7d3fbc8);
  MD5_STEP(MD5_G, a, b, c, d, 9, 5, 0x21e1cde6);
  MD5_STEP(MD5_G, d, a, b, c, 14, 9, 0xc33707d6);
  MD5_STEP(MD5_G, c, d, a, b, 3, 14, 0xf4d50d87);
  MD5_STEP(MD5_G, b, c, d, a, 8, 20, 0x455a14ed);
  MD5_STEP(MD5_G, a, b, c, d, 13, 5, 0xa9e3e905);
  MD5_STEP(MD5_G, d, a, b, c, 2, 9, 0xfcefa3f8);
  MD5_STEP(MD5_G, c, d, a, b, 7, 14, 0x676f02d9);
  MD5_STEP(MD5_G, b, c, d, a, 12, 20, 0x8d2a4c8a);

  MD5_STEP(MD5_H, a, b, c, d, 5, 4, 0xfffa3942);
  MD5_STEP(MD5_H, d, a, b, c, 8, 11, 0x8771f681);
  MD5_STEP(MD5_H, c, d, a, b, 11, 16, 0x6d9d6122);
  MD5_STEP(MD5_H, b, c, d, a, 14, 23, 0xfde5380c);
  MD5_STEP(MD5_H, a, b, c, d, 1, 4, 0xa4beea44);
  MD5_STEP(MD5_H, d, a, b, c, 4, 11, 0x4bdecfa9);
  MD5_STEP(MD5_H, c, d, a, b, 7, 16, 0xf6bb4b60);
  MD5_STEP(MD5_H, b, c, d, a, 10, 23, 0xbebfbc70);
  MD5_STEP(MD5_H, a, b, c, d, 13, 4, 0x289b7ec6);
  MD5_STEP(MD5_H, d, a, b, c, 0, 11, 0xeaa127fa);
  MD5_STEP(MD5_H, c, d, a, b, 3, 16, 0xd4ef3085);
  MD5_STEP(MD5_H, b, c, d, a, 6, 23, 0x04881d05);
  MD5_STEP(MD5_H, a, b, c, d, 9, 4, 0xd9d4d039);
  MD5_STEP(MD5_H, d, a, b, c, 12, 11, 0xe6db99e5);
  MD5_STEP(MD5_H, c, d, a, b, 15, 16, 0x1fa27cf8);
  MD5_STEP(MD5_H, b, c, d, a, 2, 23, 0xc4ac5665);

  MD5_STEP(MD5_I, a, b, c, d, 0, 6, 0xf4292244);
  MD5_STEP(MD5_I, d, a, b, c, 7, 10, 0x432aff97);
  MD5_STEP(MD5_I, c, d, a, b, 14, 15, 0xab9423a7);
  MD5_STEP(MD5_I, b, c, d, a, 5, 21, 0xfc93a039);
  MD5_STEP(MD5_I, a, b, c, d, 12, 6, 0x655b59c3);
  MD5_STEP(MD5_I, d, a, b, c, 3, 10, 0x8f0ccc92);
  MD5_STEP(MD5_I, c, d, a, b, 10, 15, 0xffeff47d);
  MD5_STEP(MD5_I, b, c, d, a, 1, 21, 0x85845dd1);
  MD5_STEP(MD5_I, a, b, c, d, 8, 6, 0x6fa87e4f);
  MD5_STEP(MD5_I, d, a, b, c, 15, 10, 0xfe2ce6e0);
  MD5_STEP(MD5_I, c, d, a, b, 6, 15, 0xa3014314);
  MD5_STEP(MD5_I, b, c, d, a, 13, 21, 0x4e0811a1);
  MD5_STEP(MD5_I, a, b, c, d, 4, 6, 0xf7537e82);
  MD5_STEP(MD5_I, d, a, b, c, 11, 10, 0xbd3af235);
  MD5_STEP(MD5_I, c, d, a, b, 2, 15, 0x2ad7d2bb);
  MD5_STEP(MD5_I, b, c, d, a, 9, 21, 0xeb86d391);

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

#undef MD5_STEP
#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

}  // namespace

extern "C" {

void zylMD5Init(Md5Context* ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->count[0] = ctx->count[1] = 0;
}

void zylMD5Update(Md5Context* ctx, const uint8_t* bytes, uint32_t length) {
  if (length == 0) return;  // bytes may then be null
  const uint32_t have = (ctx->count[0] >> 3) & 63;
  const uint64_t bits = (uint64_t(ctx->count[1]) << 32 | ctx->count[0]) + uint64_t(length) * 8;
  ctx->count[0] = uint32_t(bits);
  ctx->count[1] = uint32_t(bits >> 32);
  size_t i = 0;
  if (have != 0) {
    const size_t room = 64 - have;
    if (length < room) {
      std::memcpy(ctx->buffer + have, bytes, length);
      return;
    }
    std::memcpy(ctx->buffer + have, bytes, room);
    Transform(ctx->state, ctx->buffer);
    i = room;
  }
  for (; i + 64 <= length; i += 64) Transform(ctx->state, bytes + i);
  std::memcpy(ctx->buffer, bytes + i, length - i);
}

void zylMD5Final(uint8_t* digest16, Md5Context* ctx) {
  uint8_t length_le[8];
  std::memcpy(length_le, ctx->count, 8);  // low word first, little-endian
  const uint32_t have = (ctx->count[0] >> 3) & 63;
  static constexpr uint8_t padding[64] = {0x80};
  zylMD5Update(ctx, padding, have < 56 ? 56 - have : 120 - have);
  zylMD5Update(ctx, length_le, 8);
  std::memcpy(digest16, ctx->state, 16);
}

void zylMD5String(const uint8_t* bytes, int32_t length, uint8_t* digest16) {
  Md5Context ctx;
  zylMD5Init(&ctx);
  if (length > 0) zylMD5Update(&ctx, bytes, uint32_t(length));
  zylMD5Final(digest16, &ctx);
}

}  // extern "C"
