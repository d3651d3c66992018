// SHA-256 compression through the SHA instructions.
//
// Invariants: the eight state words travel in two registers packed as
// (A,B,E,F) and (C,D,G,H), the order sha256rnds2 wants; they are unpacked
// into H0..H7 only at the end of the run of blocks. The message schedule
// lives in four registers of four words each, renewed in place from round 16.
#include "kernel/crypto/sha256_constants.h"
#include "kernel/crypto/sha256_ni.h"

#include <immintrin.h>

#define ZYL_SHANI __attribute__((target("sha,sse4.1,ssse3")))

ZYL_SHANI void sha256_ni_blocks(uint32_t* state, const uint8_t* blocks, size_t count) {
  const __m128i byteswap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));          // D C B A
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));   // H G F E
  tmp = _mm_shuffle_epi32(tmp, 0xB1);                                               // C D A B
  state1 = _mm_shuffle_epi32(state1, 0x1B);                                         // E F G H
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);                                 // A B E F
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);                                      // C D G H

  for (size_t b = 0; b < count; ++b) {
    const uint8_t* p = blocks + 64 * b;
    const __m128i abef = state0, cdgh = state1;
    __m128i w[4];
    for (int j = 0; j < 4; ++j)
      w[j] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * j)),
                              byteswap);
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      if (i >= 4) {
        // W[t..t+3] from W[t-16..t-13] (+ sigma0 of the next), W[t-7..t-4]
        // and sigma1 of W[t-2], W[t-1].
        const __m128i mixed = _mm_add_epi32(_mm_sha256msg1_epu32(w[i & 3], w[(i + 1) & 3]),
                                            _mm_alignr_epi8(w[(i + 3) & 3], w[(i + 2) & 3], 4));
        w[i & 3] = _mm_sha256msg2_epu32(mixed, w[(i + 3) & 3]);
      }
      __m128i msg = _mm_add_epi32(
          w[i & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(SHA256_K + 4 * i)));
      state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
      msg = _mm_shuffle_epi32(msg, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
    }
    state0 = _mm_add_epi32(state0, abef);
    state1 = _mm_add_epi32(state1, cdgh);
  }

  tmp = _mm_shuffle_epi32(state0, 0x1B);      // F E B A
  state1 = _mm_shuffle_epi32(state1, 0xB1);   // D C H G
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // D C B A
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // H G F E
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), state1);
}
