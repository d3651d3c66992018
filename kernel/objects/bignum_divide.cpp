// Magnitude division. Divisors below 2^32 take the one-digit path: the
// running remainder stays below the divisor, so each 64-bit limb needs one
// 128-by-64 division. Longer divisors take Knuth's algorithm D on 64-bit
// limbs:
//   1. shift divisor and dividend left until the divisor's top limb has bit
//      63 set (the dividend gains one limb on top, possibly zero);
//   2. from the top, estimate each quotient limb from the dividend's top two
//      limbs and the divisor's top limb, refine it with the next limbs (at
//      most two decrements), multiply and subtract, and add the divisor back
//      once when the estimate was still one too large;
//   3. shift the remainder back.
// Invariant of step 2: the dividend's window top limb never exceeds the
// divisor's top limb, so every estimate fits a limb. The rare branches are
// counted, so tests can show that crafted operands reach each of them.
#include <atomic>
#include <bit>
#include <cstring>
#include <x86intrin.h>

#include "kernel/objects/bignum_limbs.h"

namespace bigdig {
namespace {
using namespace detail;

// rp[0..n) -= vp[0..n) * q over whole limbs; returns the borrow limb.
limb submul_1_portable(digit* rp, const digit* vp, size_t n, limb q) {
  limb borrow = 0;
  for (size_t i = 0; i < n; ++i) {
    u128 p = u128(ld(vp, i)) * q + borrow;
    limb lo = limb(p), hi = limb(p >> 64);
    limb r = ld(rp, i);
    limb t = r - lo;
    hi += t > r;
    st(rp, i, t);
    borrow = hi;
  }
  return borrow;
}

// `adx`: the caller's choice, made once per division (the mulx/adx loop is
// in use and the divisor is long enough for a call to pay).
inline limb submul_1(bool adx, digit* rp, const digit* vp, size_t n, limb q) {
  return adx ? bigdig_submul_1_adx(rp, vp, n, q) : submul_1_portable(rp, vp, n, q);
}

// (hi:lo) / d with hi < d: the quotient fits a limb.
inline limb div_2by1(limb hi, limb lo, limb d, limb* rem) {
  limb q, r;
  __asm__("div %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "r"(d) : "cc");
  *rem = r;
  return q;
}

// A normalised divisor limb and its reciprocal floor((B^2 - 1) / v) - B, so
// that each quotient limb costs two multiplications instead of a division
// (Moller and Granlund, "Improved division by invariant integers").
struct reciprocal {
  limb v, inv;
};

reciprocal make_reciprocal(limb v) {
  limb r;
  return {v, div_2by1(~v, ~limb(0), v, &r)};
}

// (u1:u0) / d.v with u1 < d.v.
inline limb div_2by1_preinv(limb u1, limb u0, const reciprocal& d, limb* rem) {
  u128 p = u128(d.inv) * u1 + (u128(u1 + 1) << 64 | u0);
  limb q = limb(p >> 64);
  limb r = u0 - q * d.v;
  if (r > limb(p)) {
    --q;
    r += d.v;
  }
  if (r >= d.v) [[unlikely]] {
    ++q;
    r -= d.v;
  }
  *rem = r;
  return q;
}

// A normalised two-limb divisor and its reciprocal floor((B^3 - 1) / d) - B
// (Moller and Granlund): the quotient limb of three limbs by two with two
// multiplications and at most two corrections.
struct reciprocal3 {
  limb d1, d0, inv;
};

reciprocal3 make_reciprocal3(limb d1, limb d0) {
  limb v = make_reciprocal(d1).inv;
  limb p = d1 * v + d0;
  if (p < d0) {  // the sum carried
    --v;
    if (p >= d1) {
      --v;
      p -= d1;
    }
    p -= d1;
  }
  const u128 t = u128(v) * d0;
  const limb t1 = limb(t >> 64), t0 = limb(t);
  p += t1;
  if (p < t1) {
    --v;
    if (p > d1 || (p == d1 && t0 >= d0)) --v;
  }
  return {d1, d0, v};
}

// (r1:r0:u0) / (d1:d0) with (r1:r0) < (d1:d0); the remainder replaces r1:r0.
inline limb div_3by2(limb& r1, limb& r0, limb u0, const reciprocal3& d) {
  u128 qq = u128(d.inv) * r1 + (u128(r1) << 64 | r0);
  limb q1 = limb(qq >> 64);
  const limb q0 = limb(qq);
  limb h = r0 - q1 * d.d1;
  u128 rem = (u128(h) << 64 | u0) - u128(q1) * d.d0 - (u128(d.d1) << 64 | d.d0);
  ++q1;
  if (limb(rem >> 64) >= q0) {
    --q1;
    rem += u128(d.d1) << 64 | d.d0;
  }
  const u128 dd = u128(d.d1) << 64 | d.d0;
  if (rem >= dd) [[unlikely]] {
    ++q1;
    rem -= dd;
  }
  r1 = limb(rem >> 64);
  r0 = limb(rem);
  return q1;
}

struct counters {
  std::atomic<uint64_t> qhat_max{0}, refine_once{0}, refine_twice{0}, add_back{0};
};
counters division_counts_now;

void count(std::atomic<uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

// r[0..n) += v[0..n); returns the carry.
limb add_n(digit* r, const digit* v, size_t n) {
  unsigned char c = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned long long s;
    c = _addcarry_u64(c, ld(r, i), ld(v, i), &s);
    st(r, i, s);
  }
  return c;
}

}  // namespace

digit divmod_1(digit* q, const digit* a, size_t la, digit d) {
  limb r = 0;
  size_t i = limbs_of(la);
  if (la % 2) {  // the half limb on top: its quotient is a digit
    --i;
    const digit top = a[2 * i];
    q[2 * i] = top / d;
    r = top % d;
  }
  while (i-- > 0) st(q, i, div_2by1(r, ld(a, i), d, &r));
  return digit(r);
}

digit mod_1(const digit* a, size_t la, digit d) {
  limb r = 0;
  size_t i = limbs_of(la);
  if (la % 2) {
    --i;
    r = a[2 * i] % d;
  }
  while (i-- > 0) div_2by1(r, ld(a, i), d, &r);
  return digit(r);
}

bool shift_needed_p(const digit* b, size_t lb) { return lb % 2 || (b[lb - 1] >> 31) == 0; }

void divmod(digit* q, digit* u, digit* v, const digit* a, size_t la, const digit* b, size_t lb) {
  const size_t L = limbs_of(la), N = limbs_of(lb);
  const unsigned s = unsigned(std::countl_zero(ld_top(b, lb, N - 1)));
  // Step 1, from the top down so that u may be a.
  if (s == 0) {
    if (v != b) std::memmove(v, b, 8 * N);
    st(u, L, 0);
    for (size_t i = L; i-- > 0;) st(u, i, ld_top(a, la, i));
  } else {
    for (size_t i = N; i-- > 1;) st(v, i, ld_top(b, lb, i) << s | ld(b, i - 1) >> (64 - s));
    st(v, 0, ld(b, 0) << s);
    limb prev = 0;
    for (size_t i = L; i-- > 0;) {
      limb x = ld_top(a, la, i);
      st(u, i + 1, prev << s | x >> (64 - s));
      prev = x;
    }
    st(u, 0, prev << s);
  }
  // Step 2.
  const limb vt = ld(v, N - 1), vs = N >= 2 ? ld(v, N - 2) : 0;
  if (N == 1) {
    // A one-limb divisor: each estimate is the quotient limb itself, and the
    // window's top limb is the running remainder, below the divisor.
    limb r = ld(u, L);
    for (size_t j = L; j-- > 0;) {
      const limb qj = div_2by1(r, ld(u, j), vt, &r);
      if (q) st(q, j, qj);
      st(u, j + 1, 0);
    }
    st(u, 0, r >> s);
    return;
  }
  if (N == 2) {
    // A two-limb divisor: the refined estimate of step 2 (the top three
    // limbs of the window divided by both divisor limbs) is then the
    // quotient limb itself and leaves the remainder in the window's two
    // limbs, so it is computed as such, by the reciprocal.
    const reciprocal3 d = make_reciprocal3(vt, vs);
    limb r1 = ld(u, L), r0 = ld(u, L - 1);
    for (size_t j = L - 1; j-- > 0;) {
      const limb qj = div_3by2(r1, r0, ld(u, j), d);
      if (q) st(q, j, qj);
    }
    for (size_t i = 2; i <= L; ++i) st(u, i, 0);
    st(u, 1, r1 >> s);
    st(u, 0, s ? r0 >> s | r1 << (64 - s) : r0);
    return;
  }
  // The reciprocal costs one division: worth it from four quotient limbs.
  const bool preinv = L - N + 1 >= 4;
  // Below three limbs the inlined portable loop beats a call.
  const bool adx = N > 2 && mulx_adx_in_use();
  const reciprocal vr = preinv ? make_reciprocal(vt) : reciprocal{vt, 0};
  for (size_t j = L - N + 1; j-- > 0;) {
    const limb u2 = ld(u, j + N), u1 = ld(u, j + N - 1), u0 = N >= 2 ? ld(u, j + N - 2) : 0;
    limb qhat, rhat;
    bool rhat_fits = true;
    if (u2 == vt) {
      count(division_counts_now.qhat_max);
      qhat = ~limb(0);
      rhat = u1 + vt;
      rhat_fits = rhat >= u1;
    } else {
      qhat = preinv ? div_2by1_preinv(u2, u1, vr, &rhat) : div_2by1(u2, u1, vt, &rhat);
    }
    if (N >= 2) {
      for (int k = 0; k < 2 && rhat_fits && u128(qhat) * vs > (u128(rhat) << 64 | u0); ++k) {
        count(k == 0 ? division_counts_now.refine_once : division_counts_now.refine_twice);
        --qhat;
        limb r2 = rhat + vt;
        rhat_fits = r2 >= rhat;
        rhat = r2;
      }
    }
    const limb borrow = submul_1(adx, u + 2 * j, v, N, qhat);
    st(u, j + N, u2 - borrow);
    if (u2 < borrow) {
      count(division_counts_now.add_back);
      --qhat;
      st(u, j + N, u2 - borrow + add_n(u + 2 * j, v, N));
    }
    if (q) st(q, j, qhat);
  }
  // Step 3: the remainder is below the shifted divisor, N limbs.
  if (s != 0) {
    for (size_t i = 0; i + 1 < N; ++i) st(u, i, ld(u, i) >> s | ld(u, i + 1) << (64 - s));
    st(u, N - 1, ld(u, N - 1) >> s);
  }
}

division_counts division_counters() {
  auto& c = division_counts_now;
  return {c.qhat_max.load(std::memory_order_relaxed), c.refine_once.load(std::memory_order_relaxed),
          c.refine_twice.load(std::memory_order_relaxed), c.add_back.load(std::memory_order_relaxed)};
}

}  // namespace bigdig
