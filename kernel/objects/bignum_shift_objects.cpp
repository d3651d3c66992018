// Shifts of integer operands into new bignums: one allocation each, sized
// before it is made; a left shift whose result needs more than 0xffff digits
// is refused before anything is written.
#include "kernel/objects/bignum_objects.h"

namespace bignum {

lisp_obj shift_left(context& c, const operand& x, uint64_t n) {
  const uint64_t w = n / 32;
  if (w > MAX_DIGITS) return allocate(c, MAX_DIGITS + 1, false);  // refused
  const lisp_obj r = allocate(c, bigdig::shift_left_digits(x.n, n), x.negative);
  if (c.refused) return r;
  bigdig::shift_left(digits(r), x.d(), x.n, n);
  return normalise(r, c.nil);
}

lisp_obj shift_right(context& c, const operand& x, uint64_t n) {
  if (n / 32 >= x.n) return lisp::make_fixnum(x.negative ? -1 : 0);
  const lisp_obj r = allocate(c, bigdig::shift_right_digits(x.n, n), x.negative);
  if (c.refused) return r;
  bigdig::shift_right(digits(r), x.negative, x.d(), x.n, n);
  return normalise(r, c.nil);
}

}  // namespace bignum
