// Bodies of the shift, integer-length, byte-field and logical entries, and of
// the float made from an integer's bits. Two fixnums (one for the shifts and
// logical_not) are answered by the stubs in integer_entries.S; here every
// case is handled, so a body is also correct when reached directly.
//
// Two's-complement meaning is produced from the magnitudes on the fly
// (bignum_twos_complement.cpp): each entry makes at most one object, its
// result, sized before it is made.
#include <bit>

#include "kernel/objects/bignum_objects.h"
#include "kernel/calls/heap_hooks.h"

using bignum::context;
using bignum::operand;
using bignum::operand_of;
using lisp::fixnump;
using lisp::fixnum_value;
using lisp::make_fixnum;

namespace {

bool non_negative_fixnum_p(lisp_obj x) { return fixnump(x) && fixnum_value(x) >= 0; }

lisp_obj logical_entry(entry_frame* f, uint64_t tb, lisp_obj nil, bigdig::logical_op op) {
  context c{f, tb, nil};
  const operand a = operand_of(&f->arg(0)), b = operand_of(&f->arg(1));
  const bigdig::logical_shape s =
      bigdig::logical_result_shape(op, a.negative, a.n, b.negative, b.n);
  if (s.digits == 0) return make_fixnum(0);
  const lisp_obj r = bignum::allocate(c, s.digits, s.negative);
  if (c.refused) return r;
  bigdig::logical(bignum::digits(r), op, a.negative, a.d(), a.n, b.negative, b.d(), b.n);
  return bignum::normalise(r, nil);
}

}  // namespace

extern "C" {

lisp_obj shift_left_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  context c{f, tb, nil};
  const operand x = operand_of(&f->arg(0));
  if (x.zero()) return make_fixnum(0);
  return bignum::shift_left(c, x, uint64_t(fixnum_value(f->arg(1))));
}

lisp_obj shift_right_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  context c{f, tb, nil};
  const int64_t n = fixnum_value(f->arg(1));
  if (fixnump(f->arg(0))) return make_fixnum(fixnum_value(f->arg(0)) >> std::min<int64_t>(n, 63));
  return bignum::shift_right(c, operand_of(&f->arg(0)), uint64_t(n));
}

// The bit length of the value (of -x - 1 for negative x); with a second
// argument, of a bignum's magnitude.
lisp_obj integer_length_body(entry_frame* f, uint64_t, lisp_obj) {
  const lisp_obj x = f->arg(0);
  if (fixnump(x)) {
    const int64_t v = fixnum_value(x);
    return make_fixnum(std::bit_width(uint64_t(v < 0 ? -v - 1 : v)));
  }
  const operand o = operand_of(&f->arg(0));
  const uint64_t bits = bigdig::bit_length(o.d(), o.n);
  if (!o.negative || f->nargs() > 1) return make_fixnum(int64_t(bits));
  return make_fixnum(int64_t(bits - (bigdig::power_of_two_p(o.d(), o.n) ? 1 : 0)));
}

// The field of `size` bits at `position` of x's two's complement, as a
// non-negative integer. A non-negative x needs at most its own digits past
// the position, however large the size.
lisp_obj ldb_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  context c{f, tb, nil};
  const lisp_obj pos_word = f->arg(1), size_word = f->arg(2);
  if (!non_negative_fixnum_p(pos_word) || !non_negative_fixnum_p(size_word)) {
    return raise_internal_error(tb, InternalError::LdbArgument, {pos_word, size_word});
  }
  const uint64_t pos = uint64_t(fixnum_value(pos_word)), size = uint64_t(fixnum_value(size_word));
  const lisp_obj x = f->arg(0);
  if (size == 0 || x == make_fixnum(0)) return make_fixnum(0);
  if (fixnump(x) && fixnum_value(x) > 0) {
    if (pos >= 61) return make_fixnum(0);
    const uint64_t v = uint64_t(fixnum_value(x)) >> pos;
    return make_fixnum(int64_t(size < 60 ? v & ((uint64_t(1) << size) - 1) : v));
  }
  const operand o = operand_of(&f->arg(0));
  const size_t n = bigdig::field_digits(o.negative, o.n, pos, size);
  if (n == 0) return make_fixnum(0);
  const lisp_obj r = bignum::allocate(c, n, false);
  if (c.refused) return r;
  bigdig::field(bignum::digits(r), n, o.negative, o.d(), o.n, pos, size);
  return bignum::normalise(r, nil);
}

// One digit's field as a fixnum; the sign is not consulted, and a position
// past the digits reads zeros.
lisp_obj big_extract_body(entry_frame* f, uint64_t, lisp_obj) {
  const lisp_obj x = f->arg(0);
  const uint64_t pos = uint64_t(fixnum_value(f->arg(1))), size = uint64_t(fixnum_value(f->arg(2)));
  if (size == 0 || x == make_fixnum(0) || !bignum::bignump(x)) return make_fixnum(0);
  const uint64_t i = pos / 32;
  const uint64_t d = i < bignum::count(x) ? bignum::digits(x)[i] >> (pos % 32) : 0;
  return make_fixnum(int64_t(size >= 32 ? d : d & ((uint64_t(1) << size) - 1)));
}

lisp_obj logical_and_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  return logical_entry(f, tb, nil, bigdig::logical_op::and_op);
}
lisp_obj logical_or_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  return logical_entry(f, tb, nil, bigdig::logical_op::or_op);
}
lisp_obj logical_xor_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  return logical_entry(f, tb, nil, bigdig::logical_op::xor_op);
}

// -x - 1, computed as (-x) - 1 into a fresh result.
lisp_obj logical_not_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  context c{f, tb, nil};
  if (fixnump(f->arg(0))) return make_fixnum(~fixnum_value(f->arg(0)));
  operand x = operand_of(&f->arg(0));
  x.negative = !x.negative;
  return bignum::add(c, x, bignum::operand_of_value(1), true);
}

// A single-float (kind 0) from the low 32 bits of the integer, else a
// double-float from its low 64 bits.
lisp_obj intfloat_to_float_body(entry_frame* f, uint64_t tb, lisp_obj) {
  const lisp_obj x = f->arg(0);
  uint64_t bits;
  if (fixnump(x)) {
    bits = uint64_t(fixnum_value(x));
  } else {
    const bignum::digit* d = bignum::digits(x);
    bits = bignum::count(x) > 1 ? uint64_t(d[1]) << 32 | d[0] : d[0];
  }
  const bool single = f->arg(1) == make_fixnum(0);
  uint64_t* s = reinterpret_cast<uint64_t*>(zyl_calls_allocate(tb, single ? 12 : 16, lisp::TAG_OTHER));
  s[0] = single ? lisp::TYPE_SINGLE_FLOAT : lisp::TYPE_DOUBLE_FLOAT;
  s[1] = single ? bits & 0xffffffff : bits;
  return lisp::tagged_reference(uint64_t(s), lisp::TAG_OTHER);
}

}  // extern "C"
