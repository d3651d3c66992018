// Magnitude addition and subtraction, a limb at a time with the processor's
// carry. The shorter operand's limbs are read first, then the longer one's
// alone; an odd count's top digit is read as a half limb, and its sum (below
// 2^33) keeps the final carry inside that limb.
#include "kernel/objects/bignum_limbs.h"

namespace bigdig {
using namespace detail;

namespace {

// Below this many whole limbs the carry loop's call costs more than it saves.
constexpr size_t CARRY_LOOP_FROM = 3;

limb add_n(digit* r, const digit* a, const digit* b, size_t n) {
  if (n >= CARRY_LOOP_FROM) return bigdig_add_n(r, a, b, n);
  limb c = 0;
  for (size_t k = 0; k < n; ++k) {
    const u128 s = u128(ld(a, k)) + ld(b, k) + c;
    st(r, k, limb(s));
    c = limb(s >> 64);
  }
  return c;
}

limb sub_n(digit* r, const digit* a, const digit* b, size_t n) {
  if (n >= CARRY_LOOP_FROM) return bigdig_sub_n(r, a, b, n);
  limb c = 0;
  for (size_t k = 0; k < n; ++k) {
    const u128 s = u128(ld(a, k)) - ld(b, k) - c;
    st(r, k, limb(s));
    c = limb(s >> 64) & 1;
  }
  return c;
}

// The whole limbs of the shorter operand go through the carry loop
// (bignum_carry_loops.S, or inline when short); its half limb and the longer
// operand's rest follow.
// The general cases, kept apart so that the usual one (equal even counts,
// straight to the carry loop) saves no registers.
[[gnu::noinline]] void add_general(digit* r, const digit* a, size_t la, const digit* b, size_t lb) {
  const size_t na = limbs_of(la);
  size_t i = lb / 2;
  limb c = add_n(r, a, b, i);
  if (lb % 2) {
    u128 s = u128(ld_top(a, la, i)) + b[2 * i] + c;
    st(r, i++, limb(s));
    c = limb(s >> 64);
  }
  for (; i < na; ++i) {
    const limb x = ld_top(a, la, i);
    st(r, i, x + c);
    c = c && x + c == 0;
  }
  // An even count's carry is a limb of its own; an odd count's sat in the top.
  if (la % 2 == 0) st(r, na, c);
}

[[gnu::noinline]] void sub_general(digit* r, const digit* a, size_t la, const digit* b, size_t lb) {
  const size_t na = limbs_of(la);
  size_t i = lb / 2;
  limb c = sub_n(r, a, b, i);
  if (lb % 2) {
    const limb x = ld_top(a, la, i), y = limb(b[2 * i]) + c;  // y <= 2^32
    st(r, i++, x - y);
    c = x < y;
  }
  for (; i < na; ++i) {
    const limb x = ld_top(a, la, i);
    st(r, i, x - c);
    c = c && x == 0;
  }
}

}  // namespace

void add(digit* r, const digit* a, size_t la, const digit* b, size_t lb) {
  if (la != lb || la % 2) return add_general(r, a, la, b, lb);
  st(r, la / 2, add_n(r, a, b, la / 2));
}

void sub(digit* r, const digit* a, size_t la, const digit* b, size_t lb) {
  if (la != lb || la % 2) return sub_general(r, a, la, b, lb);
  sub_n(r, a, b, la / 2);
}

bool increment(digit* d, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (++d[i] != 0) return false;
  }
  return true;
}

}  // namespace bigdig
