// Normal-form questions on magnitudes: significant length, comparison, bit
// length. Operands are read a digit at a time from the top, so an odd count's
// spare slot is never touched.
#include <bit>

#include "kernel/objects/bignum_digits.h"

namespace bigdig {

size_t significant_digits(const digit* d, size_t n) {
  while (n > 0 && d[n - 1] == 0) --n;
  return n;
}

int compare(const digit* a, size_t la, const digit* b, size_t lb) {
  if (la != lb) return la < lb ? -1 : 1;
  for (size_t i = la; i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

uint64_t bit_length(const digit* d, size_t n) {
  if (n == 0) return 0;
  return 32 * uint64_t(n - 1) + uint64_t(std::bit_width(d[n - 1]));
}

bool power_of_two_p(const digit* d, size_t n) {
  if (n == 0 || !std::has_single_bit(d[n - 1])) return false;
  for (size_t i = 0; i + 1 < n; ++i) {
    if (d[i] != 0) return false;
  }
  return true;
}

}  // namespace bigdig
