// Shifts of magnitudes by any count, a digit at a time. A right shift of a
// negative value is a floor: the magnitude shifted right, plus one when any
// bit shifted out was set, which is what shifting the two's complement form
// and turning it back gives, without making that form.
#include <cstring>

#include "kernel/objects/bignum_digits.h"

namespace bigdig {

void shift_left(digit* r, const digit* a, size_t la, uint64_t n) {
  const size_t w = size_t(n / 32);
  const unsigned b = unsigned(n % 32);
  std::memset(r, 0, 4 * w);
  if (b == 0) {
    std::memmove(r + w, a, 4 * la);
    return;
  }
  digit carry = 0;
  for (size_t i = 0; i < la; ++i) {
    r[w + i] = a[i] << b | carry;
    carry = a[i] >> (32 - b);
  }
  r[w + la] = carry;
}

bool shift_right(digit* r, bool negative, const digit* a, size_t la, uint64_t n) {
  const size_t w = size_t(n / 32);
  const unsigned b = unsigned(n % 32);
  const size_t k = la - w;
  bool lost = b != 0 && (a[w] & ((digit(1) << b) - 1)) != 0;
  for (size_t i = 0; i < w && !lost; ++i) lost = a[i] != 0;
  for (size_t i = 0; i < k; ++i) {
    digit hi = i + 1 < k ? a[w + i + 1] : 0;
    r[i] = b == 0 ? a[w + i] : (a[w + i] >> b | hi << (32 - b));
  }
  r[k] = 0;
  if (negative && lost) increment(r, k + 1);
  return lost;
}

}  // namespace bigdig
