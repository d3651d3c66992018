// Schoolbook multiplication on 64-bit limbs. The longer operand runs the
// inner loop; the product buffer holds both operands' whole limbs, its low
// row cleared first, and each further limb of the shorter operand adds one
// row. The inner loop is the portable 128-bit one or the mulx/adcx/adox one
// (bignum_multiply_adx.S), chosen once from the processor; both give the same
// digits. An odd-count operand's top digit is a half limb read alone: it
// ends each row (inner operand) or is the multiplier of the last row.
// By size: up to four limbs the rows are unrolled; above, the mulx/adx rows
// run in one frame; equal whole-limb operands of 24 to 128 limbs are split
// once or more (Karatsuba) over those rows. Every way gives the exact
// product, so the same digits.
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

// Products of up to four limbs by up to four, unrolled: at these sizes a
// row loop's set-up and calls cost as much as the multiplications. The
// operands' limbs are read once into registers (an odd count's top digit as
// a half limb) and every limb of the product is stored once.
constexpr size_t SMALL = 4;

template <size_t M, size_t N>
void mul_small(digit* r, const digit* a, size_t la, const digit* b, size_t lb) {
  limb x[M], y[N], p[M + N];
#pragma GCC unroll 4
  for (size_t i = 0; i < M; ++i) x[i] = ld_top(a, la, i);
#pragma GCC unroll 4
  for (size_t j = 0; j < N; ++j) y[j] = ld_top(b, lb, j);
  limb c = 0;
#pragma GCC unroll 4
  for (size_t i = 0; i < M; ++i) {
    const u128 t = u128(x[i]) * y[0] + c;
    p[i] = limb(t);
    c = limb(t >> 64);
  }
  p[M] = c;
#pragma GCC unroll 4
  for (size_t j = 1; j < N; ++j) {
    c = 0;
#pragma GCC unroll 4
    for (size_t i = 0; i < M; ++i) {
      const u128 t = u128(x[i]) * y[j] + p[i + j] + c;
      p[i + j] = limb(t);
      c = limb(t >> 64);
    }
    p[j + M] = c;
  }
#pragma GCC unroll 8
  for (size_t k = 0; k < M + N; ++k) st(r, k, p[k]);
}

// m >= n: a direct branch to each size, so that the smallest are inlined.
inline void small_product(digit* r, const digit* a, size_t la, const digit* b, size_t lb,
                          size_t m, size_t n) {
  switch (m * 8 + n) {
    case 011: return mul_small<1, 1>(r, a, la, b, lb);
    case 021: return mul_small<2, 1>(r, a, la, b, lb);
    case 022: return mul_small<2, 2>(r, a, la, b, lb);
    case 031: return mul_small<3, 1>(r, a, la, b, lb);
    case 032: return mul_small<3, 2>(r, a, la, b, lb);
    case 033: return mul_small<3, 3>(r, a, la, b, lb);
    case 041: return mul_small<4, 1>(r, a, la, b, lb);
    case 042: return mul_small<4, 2>(r, a, la, b, lb);
    case 043: return mul_small<4, 3>(r, a, la, b, lb);
    default: return mul_small<4, 4>(r, a, la, b, lb);
  }
}

// Inner operands up to this many limbs with an odd count are copied into
// whole limbs on the stack, so that the one-frame row loop can take them.
constexpr size_t COPIED_INNER = 128;

// The mulx/adx rows: the whole limbs of b in one call of the row loop, a
// half limb on top of b as one more row. The inner operand a must be whole
// limbs (m of them).
void rows_adx(digit* r, const digit* a, size_t m, const digit* b, size_t lb) {
  const size_t whole = lb / 2;
  if (whole) bigdig_mul_basecase_adx(r, a, m, b, whole);
  if (lb % 2) {
    const limb y = b[lb - 1];
    st(r, whole + m, whole ? bigdig_addmul_1_adx(r + 2 * whole, a, m, y)
                           : bigdig_mul_1_mulx(r, a, m, y));
  }
}

// Karatsuba's split for two operands of the same whole-limb count from
// KARATSUBA_FROM to KARATSUBA_TO limbs: with a = a1 B^h + a0 and b likewise,
// a b = z2 B^2h + (z2 + z0 - (a1 - a0)(b1 - b0)) B^h + z0, z2 = a1 b1 and
// z0 = a0 b0: three half-size products instead of four. Work space is on
// the stack: about 3 KB a level, three levels at the largest size.
constexpr size_t KARATSUBA_FROM = 24, KARATSUBA_TO = 128;

// r[0..n) := x[0..n) + y[0..yn) (yn <= n); returns the carry.
limb add_limbs(digit* r, const digit* x, size_t n, const digit* y, size_t yn) {
  limb c = yn ? bigdig_add_n(r, x, y, yn) : 0;
  for (size_t i = yn; i < n; ++i) {
    const limb v = ld(x, i) + c;
    c = c && v == 0;
    st(r, i, v);
  }
  return c;
}

// r[0..n) := x[0..n) - y[0..yn) (yn <= n); returns the borrow.
limb sub_limbs(digit* r, const digit* x, size_t n, const digit* y, size_t yn) {
  limb c = yn ? bigdig_sub_n(r, x, y, yn) : 0;
  for (size_t i = yn; i < n; ++i) {
    const limb v = ld(x, i);
    st(r, i, v - c);
    c = c && v == 0;
  }
  return c;
}

// r[0..hh) := |x1 - x0|, x1 of hh limbs, x0 of h <= hh; true when x1 < x0.
bool abs_difference(digit* r, const digit* x1, size_t hh, const digit* x0, size_t h) {
  bool less = false;
  if (hh == h || ld(x1, hh - 1) == 0) {
    size_t i = h;
    while (i-- > 0 && ld(x1, i) == ld(x0, i)) {
    }
    less = i != size_t(-1) && ld(x1, i) < ld(x0, i);
  }
  if (less) {
    sub_limbs(r, x0, h, x1, h);
    if (hh > h) st(r, h, 0);
  } else {
    sub_limbs(r, x1, hh, x0, h);
  }
  return less;
}

// r[0..2n) := a[0..n) * b[0..n) by rows.
void schoolbook(digit* r, const digit* a, const digit* b, size_t n, bool adx) {
  if (adx) {
    bigdig_mul_basecase_adx(r, a, n, b, n);
  } else {
    rows<mul_1, addmul_1>(r, a, 2 * n, b, 2 * n, n, n);
  }
}

// r[0..2n) := a[0..n) * b[0..n).
void karatsuba(digit* r, const digit* a, const digit* b, size_t n, bool adx) {
  if (n < KARATSUBA_FROM) return schoolbook(r, a, b, n, adx);
  const size_t h = n / 2, hh = n - h;
  karatsuba(r, a, b, h, adx);                            // z0 in r[0..2h)
  karatsuba(r + 4 * h, a + 2 * h, b + 2 * h, hh, adx);   // z2 in r[2h..2n)
  limb t[KARATSUBA_TO / 2 + 1], u[KARATSUBA_TO / 2 + 1], m[KARATSUBA_TO + 2],
      z1[KARATSUBA_TO + 3];
  digit* td = reinterpret_cast<digit*>(t);
  digit* ud = reinterpret_cast<digit*>(u);
  digit* md = reinterpret_cast<digit*>(m);
  digit* zd = reinterpret_cast<digit*>(z1);
  const bool negative = abs_difference(td, a + 2 * h, hh, a, h) !=
                        abs_difference(ud, b + 2 * h, hh, b, h);
  karatsuba(md, td, ud, hh, adx);
  // z1 = z2 + z0 -/+ m, non-negative, in 2hh + 1 limbs.
  st(zd, 2 * hh, add_limbs(zd, r + 4 * h, 2 * hh, r, 2 * h));
  if (negative) {
    add_limbs(zd, zd, 2 * hh + 1, md, 2 * hh);
  } else {
    sub_limbs(zd, zd, 2 * hh + 1, md, 2 * hh);
  }
  add_limbs(r + 2 * h, r + 2 * h, 2 * n - h, zd, 2 * hh + 1);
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
  if (m <= SMALL) {
    return small_product(r, a, la, b, lb, m, n);
  }
  if (la % 2 && lb % 2 == 0 && m == n) {  // the even one inside
    std::swap(a, b);
    std::swap(la, lb);
  }
  if (m == n && la % 2 == 0 && lb % 2 == 0 && m >= KARATSUBA_FROM && m <= KARATSUBA_TO) {
    return karatsuba(r, a, b, m, mulx_adx_in_use());
  }
  if (mulx_adx_in_use() && (la % 2 == 0 || m <= COPIED_INNER)) {
    if (la % 2 == 0) return rows_adx(r, a, m, b, lb);
    limb inner[COPIED_INNER];
    for (size_t i = 0; i < m; ++i) inner[i] = ld_top(a, la, i);
    rows_adx(r, reinterpret_cast<const digit*>(inner), m, b, lb);
  } else if (mulx_adx_in_use()) {
    rows<bigdig_mul_1_mulx, bigdig_addmul_1_adx>(r, a, la, b, lb, m, n);
  } else {
    rows<mul_1, addmul_1>(r, a, la, b, lb, m, n);
  }
}

}  // namespace bigdig
