// Limb access for the digit-level routines (internal to kernel/objects).
// Digit buffers are read and written as 64-bit limbs through memcpy, which
// compiles to plain moves and keeps the accesses free of type punning.
#pragma once
#include <cstring>

#include "kernel/objects/bignum_digits.h"

// The assembly loops (bignum_carry_loops.S, bignum_multiply_adx.S).
extern "C" {
bigdig::limb bigdig_add_n(bigdig::digit*, const bigdig::digit*, const bigdig::digit*, size_t);
bigdig::limb bigdig_sub_n(bigdig::digit*, const bigdig::digit*, const bigdig::digit*, size_t);
bigdig::limb bigdig_addmul_1_adx(bigdig::digit*, const bigdig::digit*, size_t, bigdig::limb);
bigdig::limb bigdig_mul_1_mulx(bigdig::digit*, const bigdig::digit*, size_t, bigdig::limb);
void bigdig_mul_basecase_adx(bigdig::digit*, const bigdig::digit*, size_t, const bigdig::digit*,
                             size_t);
bigdig::limb bigdig_submul_1_adx(bigdig::digit*, const bigdig::digit*, size_t, bigdig::limb);
}

namespace bigdig::detail {

using u128 = unsigned __int128;

inline limb ld(const digit* d, size_t i) {
  limb x;
  std::memcpy(&x, d + 2 * i, sizeof x);
  return x;
}
inline void st(digit* d, size_t i, limb x) { std::memcpy(d + 2 * i, &x, sizeof x); }
// Limb i of a magnitude of n digits, an odd count's missing top digit as 0.
inline limb ld_top(const digit* d, size_t n, size_t i) {
  return 2 * i + 1 < n ? ld(d, i) : limb(d[2 * i]);
}

// Whether the mulx/adx loops may run (the processor has them and they are
// allowed); every loop they replace gives the same digits. Hidden: called
// directly, never through the library's symbol table.
[[gnu::visibility("hidden")]] bool mulx_adx_in_use();

}  // namespace bigdig::detail
