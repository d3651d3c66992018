// Normal-form questions on magnitudes: bit length and powers of two (the
// significant length and comparison are inline in bignum_digits.h).
// Operands are read a digit at a time from the top, so an odd count's spare
// slot is never touched.
#include <bit>

#include "kernel/objects/bignum_digits.h"

namespace bigdig {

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
