// Bodies of the generic add, subtract, multiply and division entries and of
// the bignum routines compiled code reaches by slot. The stubs in
// integer_entries.S answer two fixnums whose result is a fixnum without a
// frame; everything else arrives here behind the runtime-entry adapter, with
// the arguments rooted in the caller's frame (f->arg(i)).
//
// A fixnum operand becomes a stack bignum: local digits of the operand view,
// never a heap object. Division by zero raises internal error 17 with the
// dividend and goes no further.
#include <cstring>

#include "global_table_offsets.h"
#include "kernel/objects/bignum_objects.h"

using bignum::context;
using bignum::operand;
using bignum::operand_of;
using lisp::fixnump;
using lisp::fixnum_value;
using lisp::make_fixnum;

namespace {

// The dividend's error, or the division of two fixnums, or nothing (0).
lisp_obj two_fixnum_division(context& c, lisp_obj x, lisp_obj y, unsigned want) {
  const int64_t a = fixnum_value(x), b = fixnum_value(y);
  if (a == lisp::MOST_NEGATIVE_FIXNUM && b == -1) {
    // 2^60 does not fit: a fresh bignum (never the shared one of the global
    // table, which in-place routines could overwrite).
    const operand o = bignum::operand_of_value(a);
    const lisp_obj q = bignum::copy(c, o, false);
    if (!c.refused && want == bignum::BOTH) set_values(c.f, {q, make_fixnum(0)}, c.nil);
    return want == bignum::REMAINDER ? make_fixnum(0) : q;
  }
  if (want == bignum::BOTH) set_values(c.f, {make_fixnum(a / b), make_fixnum(a % b)}, c.nil);
  return want == bignum::REMAINDER ? make_fixnum(a % b) : make_fixnum(a / b);
}

lisp_obj division_entry(entry_frame* f, uint64_t tb, lisp_obj nil, unsigned want,
                        const lisp_obj* buffer = nullptr) {
  context c{f, tb, nil};
  const lisp_obj x = f->arg(0), y = f->arg(1);
  if (y == make_fixnum(0)) return raise_internal_error(tb, InternalError::DivisionByZero, {x});
  if (fixnump(x) && fixnump(y)) return two_fixnum_division(c, x, y, want);
  const operand a = operand_of(&f->arg(0)), b = operand_of(&f->arg(1));
  const bignum::quotient_remainder qr = bignum::divide(c, a, b, want, buffer);
  if (c.refused) return c.refusal;
  if (want == bignum::BOTH) set_values(f, {qr.quotient, qr.remainder}, nil);
  return want == bignum::REMAINDER ? qr.remainder : qr.quotient;
}

// log2 of f when f is 2, 4, 8, 16 or 32; 0 for 1; -1 otherwise.
int small_power_of_two(lisp_obj x) {
  if (!fixnump(x)) return -1;
  const int64_t v = fixnum_value(x);
  if (v < 1 || v > 32 || (v & (v - 1))) return -1;
  return __builtin_ctzll(uint64_t(v));
}

}  // namespace

extern "C" {

lisp_obj integer_add_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  context c{f, tb, nil};
  return bignum::add(c, operand_of(&f->arg(0)), operand_of(&f->arg(1)), false);
}

lisp_obj integer_subtract_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  context c{f, tb, nil};
  return bignum::add(c, operand_of(&f->arg(0)), operand_of(&f->arg(1)), true);
}

lisp_obj integer_multiply_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  context c{f, tb, nil};
  const lisp_obj x = f->arg(0), y = f->arg(1);
  if (x == make_fixnum(0) || y == make_fixnum(0)) return make_fixnum(0);
  // A bignum by 1, 2, 4, 8, 16 or 32: itself or a shift.
  for (int i = 0; i < 2; ++i) {
    const int k = small_power_of_two(f->arg(i));
    if (k >= 0 && bignum::bignump(f->arg(1 - i))) {
      if (k == 0) return f->arg(1 - i);
      return bignum::shift_left(c, operand_of(&f->arg(1 - i)), unsigned(k));
    }
  }
  return bignum::multiply(c, operand_of(&f->arg(0)), operand_of(&f->arg(1)));
}

lisp_obj big_fix_prod_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  context c{f, tb, nil};
  return bignum::fixnum_product(c, fixnum_value(f->arg(0)), fixnum_value(f->arg(1)));
}

lisp_obj integer_divide_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  return division_entry(f, tb, nil, bignum::BOTH);
}
lisp_obj integer_truncate_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  return division_entry(f, tb, nil, bignum::QUOTIENT);
}
lisp_obj integer_rem_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  return division_entry(f, tb, nil, bignum::REMAINDER);
}

// bignum_rem: the remainder, written into the third argument when that is a
// bignum holding the working dividend (else into a new one).
lisp_obj bignum_rem_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  return division_entry(f, tb, nil, bignum::REMAINDER, f->nargs() > 2 ? &f->arg(2) : nullptr);
}

}  // extern "C"
