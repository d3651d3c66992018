// Magnitude addition and subtraction, a limb at a time with the processor's
// carry. The shorter operand's limbs are read first, then the longer one's
// alone; an odd count's top digit is read as a half limb, and its sum (below
// 2^33) keeps the final carry inside that limb.
#include <x86intrin.h>

#include "kernel/objects/bignum_limbs.h"

namespace bigdig {
using namespace detail;

void add(digit* r, const digit* a, size_t la, const digit* b, size_t lb) {
  const size_t na = limbs_of(la), nb = limbs_of(lb);
  unsigned char c = 0;
  size_t i = 0;
  unsigned long long s;
  for (; i + 1 < nb; ++i) {
    c = _addcarry_u64(c, ld(a, i), ld(b, i), &s);
    st(r, i, s);
  }
  if (i < nb) {
    c = _addcarry_u64(c, ld_top(a, la, i), ld_top(b, lb, i), &s);
    st(r, i, s);
    ++i;
  }
  for (; i < na; ++i) {
    c = _addcarry_u64(c, ld_top(a, la, i), 0, &s);
    st(r, i, s);
  }
  // An even count's carry is a limb of its own; an odd count's sat in the top.
  if (la % 2 == 0) st(r, na, c);
}

void sub(digit* r, const digit* a, size_t la, const digit* b, size_t lb) {
  const size_t na = limbs_of(la), nb = limbs_of(lb);
  unsigned char c = 0;
  size_t i = 0;
  unsigned long long s;
  for (; i + 1 < nb; ++i) {
    c = _subborrow_u64(c, ld(a, i), ld(b, i), &s);
    st(r, i, s);
  }
  if (i < nb) {
    c = _subborrow_u64(c, ld_top(a, la, i), ld_top(b, lb, i), &s);
    st(r, i, s);
    ++i;
  }
  for (; i < na; ++i) {
    c = _subborrow_u64(c, ld_top(a, la, i), 0, &s);
    st(r, i, s);
  }
}

bool increment(digit* d, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (++d[i] != 0) return false;
  }
  return true;
}

}  // namespace bigdig
