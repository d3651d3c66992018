// Bodies of the bignum routines that compiled code and the loader reach by
// runtime-entry slot: normalisation, copies, the in-place store of a machine integer, the in-place one-digit division and
// the boxing of an address. Entries whose arguments are raw machine words
// (mi_in_bignum's value, pointer_to_address, prunestackedbig's stack object)
// are made with spill=0, so those words sit in the frame's value words and
// never in a word the collector scans.
#include <cstring>

#include "kernel/objects/bignum_objects.h"

using bignum::context;
using bignum::digit;
using lisp::make_fixnum;

extern "C" {

lisp_obj prunebig_body(entry_frame* f, uint64_t, lisp_obj nil) {
  return bignum::normalise(f->arg(0), nil);
}

// A bignum in a stack frame, read as a non-negative magnitude: one or two
// digits give a fixnum when it fits; otherwise the count shrinks and a freed
// tail is covered with a short 8-bit vector header.
lisp_obj prunestackedbig_body(entry_frame* f, uint64_t, lisp_obj) {
  const lisp_obj x = f->values[0];
  if (!bignum::bignump(x)) return x;
  const size_t old = bignum::count(x);
  const digit* d = bignum::digits(x);
  const size_t n = bigdig::significant_digits(d, old);
  if (n <= 2) {
    const uint64_t v = n == 2 ? uint64_t(d[1]) << 32 | d[0] : n ? d[0] : 0;
    if (v <= uint64_t(lisp::MOST_POSITIVE_FIXNUM)) return make_fixnum(int64_t(v));
  }
  const uint64_t old_units = (old + 5) >> 2, new_units = (n + 5) >> 2;
  if (new_units < old_units) {
    uint64_t* tail = reinterpret_cast<uint64_t*>(lisp::object_start(x) + 16 * new_units);
    tail[0] = lisp::make_short_vector_header(lisp::TYPE_SHORT_UB8_VECTOR,
                                             16 * (old_units - new_units) - 8);
  }
  bignum::set_header(x, bignum::negative(x), n);
  return x;
}

lisp_obj copybig_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  context c{f, tb, nil};
  const lisp_obj x = f->arg(0);
  if (!bignum::bignump(x)) return x;
  const size_t n = bignum::count(x);
  const lisp_obj r = bignum::allocate(c, n, bignum::negative(f->arg(0)));
  if (c.refused) return r;
  std::memcpy(bignum::digits(r), bignum::digits(f->arg(0)), 4 * n);
  return r;
}

// mi_in_bignum(b, v): b's two digits := |v|; negative v sets the sign, a
// non-negative one leaves it.
lisp_obj mi_in_bignum_body(entry_frame* f, uint64_t, lisp_obj) {
  const lisp_obj b = f->values[0];
  if (!bignum::bignump(b)) return b;  // one or two digits always have room for two
  const int64_t v = int64_t(f->values[1]);
  const uint64_t m = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
  digit* d = bignum::digits(b);
  d[0] = digit(m);
  d[1] = digit(m >> 32);
  if (v < 0) bignum::set_header(b, true, bignum::count(b));
  return b;
}

// one_bigit_div_in_place(a, d), 0 < d < 2^32: the quotient over a itself
// (keeping a's sign, then normalised), and the remainder with a's sign. A
// zero divisor raises internal error 17; any other divisor outside the
// range, or a dividend that is no bignum, is divided into new objects.
lisp_obj one_bigit_div_in_place_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  const lisp_obj a = f->arg(0), dw = f->arg(1);
  if (dw == make_fixnum(0)) return raise_internal_error(tb, InternalError::DivisionByZero, {a});
  if (!bignum::bignump(a) || !lisp::fixnump(dw) || lisp::fixnum_value(dw) < 0 ||
      lisp::fixnum_value(dw) > 0xffffffff) {
    context c{f, tb, nil};
    const bignum::quotient_remainder qr =
        bignum::divide(c, bignum::operand_of(&f->arg(0)), bignum::operand_of(&f->arg(1)), bignum::BOTH);
    if (c.refused) return c.refusal;
    set_values(f, {qr.quotient, qr.remainder}, nil);
    return qr.quotient;
  }
  const digit d = digit(lisp::fixnum_value(dw));
  const bool neg = bignum::negative(a);
  if (d == 1) {
    set_values(f, {bignum::normalise(a, nil), make_fixnum(0)}, nil);
    return f->values[0];
  }
  const digit r = bigdig::divmod_1(bignum::digits(a), bignum::digits(a), bignum::count(a), d);
  const lisp_obj q = bignum::normalise(a, nil);
  set_values(f, {q, make_fixnum(neg ? -int64_t(r) : int64_t(r))}, nil);
  return q;
}

// pointer_to_address(v): an address as a fixnum, or a two-digit bignum.
lisp_obj pointer_to_address_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  context c{f, tb, nil};
  const uint64_t v = f->values[0];
  if (v <= uint64_t(lisp::MOST_POSITIVE_FIXNUM)) return make_fixnum(int64_t(v));
  const lisp_obj r = bignum::allocate(c, 2, false);
  if (c.refused) return r;
  bignum::digits(r)[0] = digit(v);
  bignum::digits(r)[1] = digit(v >> 32);
  return r;
}

}  // extern "C"
