// Blowfish: key schedule, weak-key test and block and buffer operations.
//
// Invariants:
// - The context is the P-array followed by the four S-boxes, exactly as the
//   key schedule leaves them; the operations only read it.
// - A block is two 32-bit halves, left first. Host-order operations use each
//   word as it lies in memory; network-order ones read and write every word
//   as big-endian, which is Blowfish's usual 8-byte block. An IV is stored
//   the same way as network-order data.
// - Buffer operations transform complete pairs only: with an odd count the
//   last word has no partner and is neither read nor written, and a count of
//   0 or less changes nothing (the IV included).
// - The key bytes are used cyclically; a key length of 0 or less is taken as
//   the one-byte key 0, so the schedule never reads outside the key.
// - Nothing here allocates, locks or fails.
#include "kernel/crypto/blowfish_constants.h"
#include "kernel/crypto/crypto_contexts.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int ROUNDS = 16;

inline uint32_t F(const BlowfishContext* c, uint32_t x) {
  return ((c->s[0][x >> 24] + c->s[1][(x >> 16) & 0xff]) ^ c->s[2][(x >> 8) & 0xff]) +
         c->s[3][x & 0xff];
}

// The rounds without the swaps: l is always the half XORed with an even
// P entry, r the other; after an even number of rounds they are in place.
inline void encrypt_block(const BlowfishContext* c, uint32_t& left, uint32_t& right) {
  uint32_t l = left, r = right;
#pragma GCC unroll 8
  for (int i = 0; i < ROUNDS; i += 2) {
    l ^= c->p[i];
    r ^= F(c, l);
    r ^= c->p[i + 1];
    l ^= F(c, r);
  }
  left = r ^ c->p[ROUNDS + 1];
  right = l ^ c->p[ROUNDS];
}

inline void decrypt_block(const BlowfishContext* c, uint32_t& left, uint32_t& right) {
  uint32_t l = left, r = right;
#pragma GCC unroll 8
  for (int i = ROUNDS + 1; i > 1; i -= 2) {
    l ^= c->p[i];
    r ^= F(c, l);
    r ^= c->p[i - 1];
    l ^= F(c, r);
  }
  left = r ^ c->p[0];
  right = l ^ c->p[1];
}

inline uint32_t be(uint32_t w) { return __builtin_bswap32(w); }

inline size_t pair_words(int32_t count) { return count > 0 ? size_t(count) & ~size_t(1) : 0; }

// ECB over the complete pairs: Block on each, the words read and written in
// host order or, with Network, as big-endian.
template <void (*Block)(const BlowfishContext*, uint32_t&, uint32_t&), bool Network>
int32_t ecb(const BlowfishContext* ctx, uint32_t* words, int32_t count) {
  const size_t n = pair_words(count);
  for (size_t i = 0; i < n; i += 2) {
    uint32_t l = words[i], r = words[i + 1];
    if constexpr (Network) l = be(l), r = be(r);
    Block(ctx, l, r);
    if constexpr (Network) l = be(l), r = be(r);
    words[i] = l, words[i + 1] = r;
  }
  return count;
}

int equal_pairs(const uint32_t* box) {
  uint32_t sorted[256];
  std::memcpy(sorted, box, sizeof sorted);
  std::sort(sorted, sorted + 256);
  int pairs = 0, run = 1;
  for (int i = 1; i <= 256; ++i) {
    if (i < 256 && sorted[i] == sorted[i - 1]) {
      ++run;
    } else {
      pairs += run * (run - 1) / 2;
      run = 1;
    }
  }
  return pairs;
}

}  // namespace

extern "C" {

void sy_lb3456764(BlowfishContext* ctx, const uint8_t* key, int32_t key_length) {
  static constexpr uint8_t zero_key = 0;
  if (key_length <= 0) {
    key = &zero_key;
    key_length = 1;
  }
  std::memcpy(ctx->s, BF_INIT_S, sizeof ctx->s);
  int32_t k = 0;
  for (int i = 0; i < ROUNDS + 2; ++i) {
    uint32_t w = 0;
    for (int b = 0; b < 4; ++b) {
      w = (w << 8) | key[k];
      if (++k == key_length) k = 0;
    }
    ctx->p[i] = BF_INIT_P[i] ^ w;
  }
  uint32_t l = 0, r = 0;
  for (int i = 0; i < ROUNDS + 2; i += 2) {
    encrypt_block(ctx, l, r);
    ctx->p[i] = l;
    ctx->p[i + 1] = r;
  }
  for (auto& box : ctx->s)
    for (int j = 0; j < 256; j += 2) {
      encrypt_block(ctx, l, r);
      box[j] = l;
      box[j + 1] = r;
    }
}

int32_t sy_lb5469317a(const BlowfishContext* ctx) {
  int32_t total = 0;
  for (const auto& box : ctx->s) total += equal_pairs(box);
  return total;
}

void sy_lb54567786(const BlowfishContext* ctx, uint32_t* left, uint32_t* right) {
  encrypt_block(ctx, *left, *right);
}

void sy_lb236468534(const BlowfishContext* ctx, uint32_t* left, uint32_t* right) {
  decrypt_block(ctx, *left, *right);
}

int32_t sy_lb74598752(const BlowfishContext* ctx, uint32_t* words, int32_t count) {
  return ecb<encrypt_block, false>(ctx, words, count);
}

int32_t sy_lb78923511(const BlowfishContext* ctx, uint32_t* words, int32_t count) {
  return ecb<decrypt_block, false>(ctx, words, count);
}

int32_t sy_lb427537943(const BlowfishContext* ctx, uint32_t* words, int32_t count) {
  return ecb<encrypt_block, true>(ctx, words, count);
}

int32_t sy_lb19473267(const BlowfishContext* ctx, uint32_t* words, int32_t count) {
  return ecb<decrypt_block, true>(ctx, words, count);
}

int32_t sy_lb20382456(const BlowfishContext* ctx, uint32_t* words, int32_t count, uint32_t* iv) {
  const size_t n = pair_words(count);
  if (n == 0) return count;
  uint32_t pl = be(iv[0]), pr = be(iv[1]);
  for (size_t i = 0; i < n; i += 2) {
    pl ^= be(words[i]);
    pr ^= be(words[i + 1]);
    encrypt_block(ctx, pl, pr);
    words[i] = be(pl);
    words[i + 1] = be(pr);
  }
  iv[0] = be(pl);
  iv[1] = be(pr);
  return count;
}

int32_t sy_lb65428302(const BlowfishContext* ctx, uint32_t* words, int32_t count, uint32_t* iv) {
  const size_t n = pair_words(count);
  if (n == 0) return count;
  uint32_t pl = be(iv[0]), pr = be(iv[1]);
  for (size_t i = 0; i < n; i += 2) {
    const uint32_t cl = be(words[i]), cr = be(words[i + 1]);
    uint32_t l = cl, r = cr;
    decrypt_block(ctx, l, r);
    words[i] = be(l ^ pl);
    words[i + 1] = be(r ^ pr);
    pl = cl;
    pr = cr;
  }
  iv[0] = be(pl);
  iv[1] = be(pr);
  return count;
}

}  // extern "C"
