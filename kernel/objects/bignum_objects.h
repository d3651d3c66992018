// Bignum objects: sign and magnitude of 32-bit digits in a heap object of
// type 0x12 (sign in header byte 1, digit count in bytes 2-3, digits from
// word 1), and the operand view that lets one routine take a heap bignum or
// a fixnum alike.
//
// Invariants:
// - Normal form: every integer in [-2^60, 2^60 - 1] is a fixnum; a bignum has
//   no zero top digit. Every routine returns normal form (bignum_normalise).
// - A fixnum operand is held as a "stack bignum": digits in a C++ local of
//   the operand view, never a heap reference, so it cannot escape.
// - A heap operand is named by a rooted word (an entry's argument or root
//   word); its digits are re-derived from that word after every allocation.
//   Its sign and count never change while a routine runs.
// - allocate (newbignum) is the one place where a bignum is made; counts
//   above 0xffff are refused with internal error 35 before anything is
//   written.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kernel/objects/bignum_digits.h"
#include "lisp_object.h"
#include "runtime_entry.h"
#include "type_table.h"

namespace bignum {

using bigdig::digit;

inline constexpr size_t MAX_DIGITS = 0xffff;

inline bool bignump(lisp_obj x) {
  return lisp::otherp(x) && lisp::header_type(*lisp::object_words(x)) == lisp::TYPE_BIGNUM;
}
inline size_t count(lisp_obj b) { return lisp::header_field16(*lisp::object_words(b)); }
inline bool negative(lisp_obj b) {
  return lisp::header_flags(*lisp::object_words(b)) & lisp::BIGNUM_NEGATIVE;
}
inline digit* digits(lisp_obj b) { return reinterpret_cast<digit*>(lisp::object_words(b) + 1); }
inline void set_header(lisp_obj b, bool negative, size_t n) {
  *lisp::object_words(b) = lisp::make_header(lisp::TYPE_BIGNUM,
                                             negative ? lisp::BIGNUM_NEGATIVE : 0, uint16_t(n));
}

// An integer operand: a heap bignum through its rooted word, or a fixnum's
// magnitude in local digits (normal form: no zero top digit, 0 digits for 0).
struct operand {
  const lisp_obj* home = nullptr;
  bool negative = false;
  size_t n = 0;
  alignas(8) digit local[2] = {0, 0};

  const digit* d() const { return home ? digits(*home) : local; }
  bool zero() const { return n == 0; }
};
// The operand held in *home (a fixnum or a bignum).
operand operand_of(const lisp_obj* home);
// A fixnum-sized signed value as an operand (always local).
operand operand_of_value(int64_t v);

// Thread block, nil and the frame whose root words hold intermediates. When
// an allocation is refused, `refused` is set and `refusal` holds the value of
// the internal error; the routine then stops and its entry returns that value.
struct context {
  entry_frame* f;
  uint64_t tb;
  lisp_obj nil;
  bool refused = false;
  lisp_obj refusal = 0;
};

// A new bignum of n digits with the sign given, digits unwritten. May
// allocate: every unrooted reference is dead afterwards. On refusal returns
// c.refusal with c.refused set.
lisp_obj allocate(context& c, size_t n, bool negative);
// Normal form of an integer: a fixnum unchanged; a bignum with its zero top
// digits dropped, as a fixnum when it fits, else shortened in place with the
// freed tail covered so that the heap stays walkable.
lisp_obj normalise(lisp_obj x, lisp_obj nil);
// A new bignum holding operand x's magnitude with the sign given, with
// `extra` zero digits on top (not normalised).
lisp_obj copy(context& c, const operand& x, bool negative, size_t extra = 0);

// Arithmetic on operands; each makes one new result and returns it normalised.
lisp_obj add(context& c, const operand& a, const operand& b, bool subtract);
lisp_obj multiply(context& c, const operand& a, const operand& b);
// The exact product of two fixnum values.
lisp_obj fixnum_product(context& c, int64_t x, int64_t y);

}  // namespace bignum

namespace bignum {

// The value of an operand as a Lisp integer: a local one as its fixnum, a
// heap one as its (normalised) bignum.
lisp_obj value_of(const operand& x, lisp_obj nil);

// Truncating division of a by b (b not zero): quotient and remainder, the
// remainder with a's sign. `want` says which are needed; the other is nil.
// Long division keeps its quotient and working dividend in root words 0 and 1
// of c.f across its allocations, and its divisor scratch in the thread
// block's bignum_scratch. The rooted word `buffer`, when given and holding a
// bignum with room for the working dividend, receives the remainder instead
// of a new object.
enum want : unsigned { QUOTIENT = 1, REMAINDER = 2, BOTH = 3 };
struct quotient_remainder {
  lisp_obj quotient, remainder;
};
quotient_remainder divide(context& c, const operand& a, const operand& b, unsigned want,
                          const lisp_obj* buffer = nullptr);

}  // namespace bignum

namespace bignum {

// x * 2^n (x not zero), x / 2^n rounded toward minus infinity.
lisp_obj shift_left(context& c, const operand& x, uint64_t n);
lisp_obj shift_right(context& c, const operand& x, uint64_t n);

}  // namespace bignum
