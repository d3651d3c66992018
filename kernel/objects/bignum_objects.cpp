// Making and normalising bignum objects, and the signed add, subtract and
// multiply on operands. Each routine here allocates at most once, after it
// has read everything it needs to size the result; the operands' digits are
// read only after that allocation, through their rooted words.
//
// Normalisation shortens a bignum in place: when its 16-byte size shrinks
// the freed tail is covered, in new space (at or above new_space_fence) by a
// new-space hole (word 0 the tail's bytes, word 1 all ones) entered in the
// page map like any object, in old space by a short 8-bit vector header, so
// that heap walkers step over it.
#include "kernel/objects/bignum_objects.h"

#include <cstring>

#include "global_table_offsets.h"
#include "gs_area.h"
#include "kernel/alloc/object_alloc.h"
#include "kernel/gc/scavenger/gs_globals.h"

namespace bignum {
namespace {

// 16-byte units of a bignum of n digits.
constexpr uint64_t units(size_t n) { return (uint64_t(n) + 5) >> 2; }

void cover_tail(lisp_obj b, uint64_t from, uint64_t bytes, lisp_obj nil) {
  const uint64_t fence = *reinterpret_cast<const uint64_t*>(nil - GC_NEW_SPACE_FENCE);
  uint64_t* tail = reinterpret_cast<uint64_t*>(from);
  if (lisp::object_start(b) >= fence) {
    tail[0] = bytes;
    tail[1] = ~uint64_t(0);
    // The hole is an object of its own: the page it begins in names the
    // first object beginning there, which the hole may now be.
    uint64_t& first = *pagemap_word(GsNewPagemap, from);
    if (first > from) first = from;
  } else {
    tail[0] = lisp::make_short_vector_header(lisp::TYPE_SHORT_UB8_VECTOR, bytes - 8);
  }
}

}  // namespace

operand operand_of_value(int64_t v) {
  operand o;
  o.negative = v < 0;
  const uint64_t m = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
  o.local[0] = digit(m);
  o.local[1] = digit(m >> 32);
  o.n = o.local[1] ? 2 : o.local[0] ? 1 : 0;
  return o;
}

operand operand_of(const lisp_obj* home) {
  if (lisp::fixnump(*home)) return operand_of_value(lisp::fixnum_value(*home));
  operand o;
  o.home = home;
  o.negative = negative(*home);
  o.n = bigdig::significant_digits(digits(*home), count(*home));
  return o;
}

// newbignum refuses a count above 0xffff with internal error 35 before it
// makes anything; whatever it returns that is no bignum is such a refusal.
lisp_obj allocate(context& c, size_t n, bool neg) {
  // At least one digit, so that a zero result still has a body to normalise.
  const lisp_obj b = gs_newbignum(c.tb, n == 0 ? 1 : n);
  if (n > MAX_DIGITS || !bignump(b)) {
    c.refused = true;
    c.refusal = b;
    return b;
  }
  set_header(b, neg, count(b));
  return b;
}

lisp_obj normalise(lisp_obj x, lisp_obj nil) {
  if (!bignump(x)) return x;
  const size_t old = count(x);
  const digit* d = digits(x);
  const size_t n = bigdig::significant_digits(d, old);
  const bool neg = negative(x);
  if (n == 0) return lisp::make_fixnum(0);
  if (n <= 2) {
    const uint64_t v = n == 2 ? bigdig::limb_at(d, 0) : d[0];
    if (!neg && v <= uint64_t(lisp::MOST_POSITIVE_FIXNUM)) return lisp::make_fixnum(int64_t(v));
    if (neg && v <= uint64_t(1) << 60) return lisp::make_fixnum(int64_t(0 - v));
  }
  if (units(n) < units(old)) {
    cover_tail(x, lisp::object_start(x) + 16 * units(n), 16 * (units(old) - units(n)), nil);
  }
  set_header(x, neg, n);
  return x;
}

lisp_obj copy(context& c, const operand& x, bool neg, size_t extra) {
  const lisp_obj r = allocate(c, x.n + extra, neg);
  if (c.refused) return r;
  std::memcpy(digits(r), x.d(), 4 * x.n);
  std::memset(digits(r) + x.n, 0, 4 * extra);
  return r;
}

lisp_obj add(context& c, const operand& a, const operand& b, bool subtract) {
  const bool b_neg = b.negative != subtract;
  const operand* x = &a;
  const operand* y = &b;
  bool neg = a.negative;
  if (a.negative == b_neg) {  // magnitudes add
    if (x->n < y->n) std::swap(x, y);
    const lisp_obj r = allocate(c, x->n + 1, neg);
    if (c.refused) return r;
    bigdig::add(digits(r), x->d(), x->n, y->d(), y->n);
    return normalise(r, c.nil);
  }
  const int cmp = bigdig::compare(a.d(), a.n, b.d(), b.n);
  if (cmp == 0) return lisp::make_fixnum(0);
  if (cmp < 0) {
    std::swap(x, y);
    neg = b_neg;
  }
  const lisp_obj r = allocate(c, x->n, neg);
  if (c.refused) return r;
  bigdig::sub(digits(r), x->d(), x->n, y->d(), y->n);
  return normalise(r, c.nil);
}

lisp_obj multiply(context& c, const operand& a, const operand& b) {
  if (a.zero() || b.zero()) return lisp::make_fixnum(0);
  // Whole limbs of both operands: an odd count's spare slot holds the last
  // digit the loop writes, so only two odd counts need one digit more.
  const size_t n = a.n + b.n + (a.n % 2 && b.n % 2 ? 1 : 0);
  static_assert(bigdig::product_digits(3, 5) == 3 + 5 + 2 && bigdig::product_digits(3, 4) == 3 + 4 + 1);
  const lisp_obj r = allocate(c, n, a.negative != b.negative);
  if (c.refused) return r;
  bigdig::mul(digits(r), a.d(), a.n, b.d(), b.n);
  return normalise(r, c.nil);
}

lisp_obj fixnum_product(context& c, int64_t x, int64_t y) {
  const operand a = operand_of_value(x), b = operand_of_value(y);
  return multiply(c, a, b);
}

}  // namespace bignum
