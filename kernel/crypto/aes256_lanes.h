// What the two AES instruction paths share (internal to kernel/crypto):
// aes256_ni.cpp works on one block per 128-bit register, aes256_vaes.cpp on
// two per 256-bit register; both run eight registers side by side.
//
// Invariants:
// - Round keys come from the 240 bytes of the standard key expansion; the
//   decryption keys are those of the equivalent inverse cipher (reversed,
//   InvMixColumns applied to all but the first and last), made per call in
//   registers, never stored.
// - The lane macros name the eight registers x0..x7 of the enclosing scope
//   and take the width's own instructions as arguments, so each path keeps
//   straight-line code in named registers (an array would live in memory)
//   compiled for its own instruction set.
// - The CTR counter is the big-endian 128-bit block, handled as two native
//   64-bit halves hi and lo between load_counter and store_counter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <immintrin.h>

#define ZYL_AESNI __attribute__((target("aes,sse4.1,ssse3")))

constexpr int AES256_ROUNDS = 14;

struct AesRoundKeys {
  __m128i k[AES256_ROUNDS + 1];
};

// The round keys in the order the rounds use them: for encryption straight
// from the expansion, for decryption those of the equivalent inverse cipher.
template <bool Decrypt>
ZYL_AESNI inline void aes_round_keys(AesRoundKeys& rk, const uint8_t* round_keys) {
  auto key = [round_keys](int i) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(round_keys + 16 * i));
  };
  if constexpr (Decrypt) {
    rk.k[0] = key(AES256_ROUNDS);
    for (int i = 1; i < AES256_ROUNDS; ++i) rk.k[i] = _mm_aesimc_si128(key(AES256_ROUNDS - i));
    rk.k[AES256_ROUNDS] = key(0);
  } else {
    for (int i = 0; i <= AES256_ROUNDS; ++i) rk.k[i] = key(i);
  }
}

inline void load_counter(const uint8_t* counter, uint64_t& hi, uint64_t& lo) {
  std::memcpy(&hi, counter, 8);
  std::memcpy(&lo, counter + 8, 8);
  hi = __builtin_bswap64(hi);
  lo = __builtin_bswap64(lo);
}

inline void store_counter(uint8_t* counter, uint64_t hi, uint64_t lo) {
  hi = __builtin_bswap64(hi);
  lo = __builtin_bswap64(lo);
  std::memcpy(counter, &hi, 8);
  std::memcpy(counter + 8, &lo, 8);
}

// The eight lanes as reference parameters of type V.
#define ZYL_AES_LANES8(V) V &x0, V &x1, V &x2, V &x3, V &x4, V &x5, V &x6, V &x7

// x := OP(x, k) for each lane.
#define ZYL_AES_EACH8(OP, k)                                    \
  do {                                                          \
    x0 = OP(x0, k), x1 = OP(x1, k), x2 = OP(x2, k), x3 = OP(x3, k); \
    x4 = OP(x4, k), x5 = OP(x5, k), x6 = OP(x6, k), x7 = OP(x7, k); \
  } while (0)

// The fourteen rounds on the eight lanes, each round on all eight before the
// next: XOR with keys[0], ROUND with keys[1..13], LAST with keys[14].
#define ZYL_AES_ROUNDS8(keys, XOR, ROUND, LAST)          \
  do {                                                   \
    auto k_ = (keys)[0];                                 \
    ZYL_AES_EACH8(XOR, k_);                              \
    _Pragma("GCC unroll 13")                             \
    for (int r_ = 1; r_ < AES256_ROUNDS; ++r_) {         \
      k_ = (keys)[r_];                                   \
      ZYL_AES_EACH8(ROUND, k_);                          \
    }                                                    \
    k_ = (keys)[AES256_ROUNDS];                          \
    ZYL_AES_EACH8(LAST, k_);                             \
  } while (0)

// The lanes from / to eight consecutive registers' worth of bytes at p,
// through the including file's load and store for its width.
#define ZYL_AES_LOAD8(p, width)                                                  \
  auto x0 = load(p), x1 = load((p) + (width)), x2 = load((p) + 2 * (width)),     \
       x3 = load((p) + 3 * (width)), x4 = load((p) + 4 * (width)),               \
       x5 = load((p) + 5 * (width)), x6 = load((p) + 6 * (width)),               \
       x7 = load((p) + 7 * (width))
#define ZYL_AES_STORE8(p, width)                                                 \
  do {                                                                           \
    store(p, x0), store((p) + (width), x1), store((p) + 2 * (width), x2);        \
    store((p) + 3 * (width), x3), store((p) + 4 * (width), x4);                  \
    store((p) + 5 * (width), x5), store((p) + 6 * (width), x6);                  \
    store((p) + 7 * (width), x7);                                                \
  } while (0)

// The bytes at p XORed with the lanes (keystream), in place.
#define ZYL_AES_XOR_INTO8(p, width, XOR)                        \
  do {                                                          \
    store(p, XOR(x0, load(p)));                                 \
    store((p) + (width), XOR(x1, load((p) + (width))));         \
    store((p) + 2 * (width), XOR(x2, load((p) + 2 * (width)))); \
    store((p) + 3 * (width), XOR(x3, load((p) + 3 * (width)))); \
    store((p) + 4 * (width), XOR(x4, load((p) + 4 * (width)))); \
    store((p) + 5 * (width), XOR(x5, load((p) + 5 * (width)))); \
    store((p) + 6 * (width), XOR(x6, load((p) + 6 * (width)))); \
    store((p) + 7 * (width), XOR(x7, load((p) + 7 * (width)))); \
  } while (0)

// Eight successive counter blocks into the lanes: each is c with every
// 128-bit lane's bytes reversed (SHUFFLE with reverse), then c advances by
// step (ADD).
#define ZYL_AES_COUNTERS8(c, SHUFFLE, reverse, ADD, step)        \
  do {                                                          \
    x0 = SHUFFLE(c, reverse), c = ADD(c, step);                 \
    x1 = SHUFFLE(c, reverse), c = ADD(c, step);                 \
    x2 = SHUFFLE(c, reverse), c = ADD(c, step);                 \
    x3 = SHUFFLE(c, reverse), c = ADD(c, step);                 \
    x4 = SHUFFLE(c, reverse), c = ADD(c, step);                 \
    x5 = SHUFFLE(c, reverse), c = ADD(c, step);                 \
    x6 = SHUFFLE(c, reverse), c = ADD(c, step);                 \
    x7 = SHUFFLE(c, reverse), c = ADD(c, step);                 \
  } while (0)
