// Truncating division of integers held as operands. Magnitudes below the
// divisor's and equal to it are answered without dividing; a divisor below
// 2^32 takes the one-digit path (one allocation, the quotient); longer
// divisors take the long division, which makes up to three objects:
//   1. the divisor scratch, when the shifted divisor needs one and the
//      thread's scratch is too small (kept in the thread block);
//   2. the quotient (root word 0), unless only the remainder is wanted;
//   3. the working dividend (root word 1), which becomes the remainder,
//      unless the caller's buffer holds it.
// Every digit pointer is derived only after the last allocation.
#include <cstring>

#include "kernel/objects/bignum_objects.h"
#include "threadctl_offsets.h"

namespace bignum {
namespace {

lisp_obj& scratch_word(uint64_t tb) {
  return *reinterpret_cast<lisp_obj*>(tb + THREAD_BLOCK_BIGNUM_SCRATCH_OFFSET);
}

lisp_obj signed_fixnum(bool neg, uint64_t magnitude) {
  return lisp::make_fixnum(neg ? -int64_t(magnitude) : int64_t(magnitude));
}

// A digit count whose object holds `digits` as whole limbs (an odd count's
// spare slot holding the last one).
size_t holding(size_t digits) { return digits % 2 ? digits : digits - 1; }

}  // namespace

lisp_obj value_of(const operand& x, lisp_obj nil) {
  if (x.home) return normalise(*x.home, nil);
  return signed_fixnum(x.negative, uint64_t(x.local[1]) << 32 | x.local[0]);
}

quotient_remainder divide(context& c, const operand& a, const operand& b, unsigned want,
                          const lisp_obj* buffer) {
  const lisp_obj nil = c.nil;
  const bool q_neg = a.negative != b.negative;
  const int cmp = bigdig::compare(a.d(), a.n, b.d(), b.n);
  if (cmp < 0) return {lisp::make_fixnum(0), want & REMAINDER ? value_of(a, nil) : nil};
  if (cmp == 0) return {lisp::make_fixnum(q_neg ? -1 : 1), lisp::make_fixnum(0)};

  if (b.n == 1) {
    const digit d = b.d()[0];
    if (!(want & QUOTIENT)) return {nil, signed_fixnum(a.negative, bigdig::mod_1(a.d(), a.n, d))};
    const lisp_obj q = allocate(c, a.n, q_neg);
    if (c.refused) return {q, nil};
    const digit r = bigdig::divmod_1(digits(q), a.d(), a.n, d);
    return {normalise(q, nil), signed_fixnum(a.negative, r)};
  }

  // 1. The divisor scratch.
  const size_t la = a.n, lb = b.n;
  const bool shift = bigdig::shift_needed_p(b.d(), lb);
  if (shift) {
    const lisp_obj s = scratch_word(c.tb);
    if (!bignump(s) || count(s) <= lb) {
      const lisp_obj fresh = allocate(c, std::min(lb + 10, MAX_DIGITS), false);
      if (c.refused) return {fresh, nil};
      scratch_word(c.tb) = fresh;
    }
  }
  // 2. The quotient.
  lisp_obj& q_root = c.f->root(0);
  lisp_obj& u_root = c.f->root(1);
  q_root = nil;
  if (want & QUOTIENT) {
    q_root = allocate(c, bigdig::quotient_digits(la, lb), q_neg);
    if (c.refused) return {q_root, nil};
  }
  // 3. The working dividend.
  const size_t u_digits = bigdig::dividend_work_digits(la);
  if (buffer && bignump(*buffer) &&
      bigdig::digits_of_limbs(bigdig::limbs_of(count(*buffer))) >= u_digits) {
    set_header(*buffer, a.negative, count(*buffer));
    u_root = *buffer;
  } else {
    u_root = allocate(c, holding(u_digits), a.negative);
    if (c.refused) return {u_root, nil};
  }

  digit* v = shift ? digits(scratch_word(c.tb)) : const_cast<digit*>(b.d());
  digit* q = want & QUOTIENT ? digits(q_root) : nullptr;
  if (count(u_root) > u_digits) std::memset(digits(u_root) + u_digits, 0, 4 * (count(u_root) - u_digits));
  bigdig::divmod(q, digits(u_root), v, a.d(), la, b.d(), lb);
  const lisp_obj quotient = want & QUOTIENT ? normalise(q_root, nil) : nil;
  const lisp_obj remainder = normalise(u_root, nil);
  q_root = nil;
  u_root = nil;
  return {quotient, remainder};
}

}  // namespace bignum
