// Schoolbook multiplication on 64-bit limbs. The longer operand runs the
// inner loop; the product buffer holds both operands' whole limbs, its low
// row cleared first, and each further limb of the shorter operand adds one
// row. The inner loop is the portable 128-bit one or the mulx/adcx/adox one
// (bignum_multiply_adx.S), chosen once from the processor; both give the same
// digits. An odd-count operand's top digit is a half limb read alone: it
// ends each row (inner operand) or is the multiplier of the last row.
#include <atomic>
#include <cpuid.h>
#include <cstring>

#include "kernel/objects/bignum_limbs.h"

namespace bigdig {
namespace {
using namespace detail;

// rp[0..n) += up[0..n) * v over whole limbs; returns the carry limb.
limb addmul_1(digit* rp, const digit* up, size_t n, limb v) {
  limb c = 0;
  for (size_t i = 0; i < n; ++i) {
    u128 p = u128(ld(up, i)) * v + c + ld(rp, i);
    st(rp, i, limb(p));
    c = limb(p >> 64);
  }
  return c;
}

// rp[0..n) := up[0..n) * v over whole limbs; returns the high limb.
limb mul_1(digit* rp, const digit* up, size_t n, limb v) {
  limb c = 0;
  for (size_t i = 0; i < n; ++i) {
    u128 p = u128(ld(up, i)) * v + c;
    st(rp, i, limb(p));
    c = limb(p >> 64);
  }
  return c;
}

bool probe_mulx_adx() {
  unsigned a, b, c, d;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b & (1u << 8)) && (b & (1u << 19));  // BMI2, ADX
}

const bool has_mulx_adx = probe_mulx_adx();
std::atomic<bool> mulx_adx_allowed{true};

using addmul_fn = limb (*)(digit*, const digit*, size_t, limb);

// One row: r[0..n] += x * y (or := when `first`), x of n whole limbs plus
// an optional half limb.
template <addmul_fn F>
inline limb row(digit* r, const digit* x, size_t whole, bool half, limb y, bool first) {
  limb c = whole ? F(r, x, whole, y) : 0;
  if (half) {
    u128 p = u128(x[2 * whole]) * y + c + (first ? 0 : ld(r, whole));
    st(r, whole, limb(p));
    c = limb(p >> 64);
  }
  return c;
}

// The schoolbook rows with the loops given as template arguments, so that
// the portable ones are inlined. The first row is stored, not added: the
// same digits as clearing the low m limbs and adding it.
template <addmul_fn MUL_1, addmul_fn ADDMUL_1>
void rows(digit* r, const digit* a, size_t la, const digit* b, size_t lb, size_t m, size_t n) {
  const size_t whole = la / 2;
  const bool half = la % 2;
  st(r, m, row<MUL_1>(r, a, whole, half, ld_top(b, lb, 0), true));
  for (size_t j = 1; j < n; ++j) {
    const limb y = ld_top(b, lb, j);
    st(r, j + m, y == 0 ? 0 : row<ADDMUL_1>(r + 2 * j, a, whole, half, y, false));
  }
}

}  // namespace

bool detail::mulx_adx_in_use() {
  return has_mulx_adx && mulx_adx_allowed.load(std::memory_order_relaxed);
}

bool mul_has_mulx_adx() { return has_mulx_adx; }
void mul_allow_mulx_adx(bool allowed) { mulx_adx_allowed.store(allowed, std::memory_order_relaxed); }

void mul(digit* r, const digit* a, size_t la, const digit* b, size_t lb) {
  if (limbs_of(la) < limbs_of(lb)) {
    std::swap(a, b);
    std::swap(la, lb);
  }
  const size_t m = limbs_of(la), n = limbs_of(lb);
  if (n == 0) {
    std::memset(r, 0, 8 * m);
    return;
  }
  if (m == 1) {  // both one limb: the 128-bit product
    u128 p = u128(ld_top(a, la, 0)) * ld_top(b, lb, 0);
    st(r, 0, limb(p));
    st(r, 1, limb(p >> 64));
    return;
  }
  // Below three limbs the inlined portable loops beat a call.
  if (m > 2 && mulx_adx_in_use()) {
    rows<bigdig_mul_1_mulx, bigdig_addmul_1_adx>(r, a, la, b, lb, m, n);
  } else {
    rows<mul_1, addmul_1>(r, a, la, b, lb, m, n);
  }
}

}  // namespace bigdig
