// Two's-complement meaning for sign-magnitude values: the logical operations
// and byte fields. A value x = -a reads as the infinite digit string of its
// two's complement: zeros below a's lowest non-zero digit, that digit
// negated, every later digit complemented, then ones for ever. The routines
// produce those digits on the fly from the magnitude, so no complemented copy
// is ever made; a negative result is turned back into a magnitude in place.
//
// Result lengths (logical_result_shape) are the fewest digits that hold the
// result's magnitude strictly below 2^(32 k), so a negative result's
// complement never carries out of the buffer.
#include <algorithm>

#include "kernel/objects/bignum_digits.h"

namespace bigdig {
namespace {

// Digit i of the two's-complement form of x = -a (negative) or a.
struct tc_reader {
  const digit* a;
  size_t n;
  bool negative;
  size_t lowest;  // index of a's lowest non-zero digit (n when zero)

  tc_reader(const digit* a_, size_t n_, bool neg) : a(a_), n(n_), negative(neg), lowest(n_) {
    if (negative) {
      for (size_t i = 0; i < n; ++i) {
        if (a[i] != 0) {
          lowest = i;
          break;
        }
      }
    }
  }
  digit operator[](uint64_t i) const {
    digit x = i < n ? a[i] : 0;
    if (!negative) return x;
    if (i < lowest) return 0;
    return i == lowest ? digit(-x) : digit(~x);
  }
};

}  // namespace

bool twos_complement(digit* d, size_t n) {
  bool carry = true;
  for (size_t i = 0; i < n; ++i) {
    d[i] = ~d[i] + (carry ? 1 : 0);
    carry = carry && d[i] == 0;
  }
  return carry;
}

logical_shape logical_result_shape(logical_op op, bool a_neg, size_t la, bool b_neg, size_t lb) {
  const size_t lo = std::min(la, lb), hi = std::max(la, lb);
  switch (op) {
    case logical_op::and_op:
      if (a_neg && b_neg) return {hi + 1, true};
      if (a_neg) return {lb, false};
      if (b_neg) return {la, false};
      return {lo, false};
    case logical_op::or_op:
      if (a_neg && b_neg) return {lo, true};
      if (a_neg) return {la, true};
      if (b_neg) return {lb, true};
      return {hi, false};
    case logical_op::xor_op:
      if (a_neg != b_neg) return {hi + 1, true};
      return {hi, false};
  }
  return {0, false};
}

void logical(digit* r, logical_op op, bool a_neg, const digit* a, size_t la, bool b_neg,
             const digit* b, size_t lb) {
  const logical_shape shape = logical_result_shape(op, a_neg, la, b_neg, lb);
  const tc_reader x(a, la, a_neg), y(b, lb, b_neg);
  for (size_t i = 0; i < shape.digits; ++i) {
    switch (op) {
      case logical_op::and_op: r[i] = x[i] & y[i]; break;
      case logical_op::or_op: r[i] = x[i] | y[i]; break;
      case logical_op::xor_op: r[i] = x[i] ^ y[i]; break;
    }
  }
  if (shape.negative) twos_complement(r, shape.digits);
}

size_t field_digits(bool negative, size_t la, uint64_t pos, uint64_t size) {
  const uint64_t want = size / 32 + (size % 32 ? 1 : 0);
  if (negative) return size_t(std::min<uint64_t>(want, SIZE_MAX));
  const uint64_t w = pos / 32;
  const uint64_t have = w < la ? la - w : 0;
  return size_t(std::min(want, have));
}

void field(digit* r, size_t rn, bool negative, const digit* a, size_t la, uint64_t pos,
           uint64_t size) {
  const tc_reader x(a, la, negative);
  const uint64_t w = pos / 32;
  const unsigned b = unsigned(pos % 32);
  for (size_t j = 0; j < rn; ++j) {
    const uint64_t bit = 32 * uint64_t(j);
    if (bit >= size) {
      r[j] = 0;
      continue;
    }
    digit d = x[w + j];
    if (b) d = d >> b | x[w + j + 1] << (32 - b);
    if (size - bit < 32) d &= (digit(1) << (size - bit)) - 1;
    r[j] = d;
  }
}

}  // namespace bigdig
