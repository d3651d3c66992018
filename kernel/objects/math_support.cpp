// Support routines of the math library: logb, finite, the IEEE remainder and
// binary scaling, working on the top 16-bit half-word of a double as the
// 4.3BSD-Reno library does.
//
// Invariants:
//  - lisp_drem is exact: every subtraction in its reduction loop takes a
//    multiple of 2|p| no larger than |x| and at least half of it, so the
//    difference is representable; the sign of x is set aside and put back.
//  - A zero remainder has the sign of x.
//  - Arguments are never halved or scaled where that would lose a bit of a
//    small x: for |p| near the top of the range, |x| <= |p|/2 is its own
//    remainder.
#include "kernel/objects/math_library.h"

#include <cmath>
#include <limits>

#include "kernel/objects/math_bits.h"

namespace {

using namespace zyl::math;

constexpr double novf = 1.7e308;

double drem_normal(double x, double p);

}  // namespace

extern "C" double lisp_logb(double x) {
  const int e = exponent_field(x);
  if (e == 0x7ff) return std::isnan(x) ? x : std::fabs(x);
  if (e != 0) return static_cast<double>(e - kBias);
  if (x == 0) return -std::numeric_limits<double>::infinity();
  return -1022.0;
}

extern "C" int lisp_finite(double x) { return exponent_field(x) != 0x7ff; }

extern "C" double lisp_scalb(double x, int n) { return std::ldexp(x, n); }

extern "C" double lisp_scalbn(double x, int n) { return std::ldexp(x, n); }

extern "C" double lisp_drem(double x, double p) {
  p = std::fabs(p);
  if (!lisp_finite(x)) return (x - p) - (x - p);
  if (p == 0) return std::numeric_limits<double>::quiet_NaN();
  if (!lisp_finite(p)) return std::isnan(p) ? p : x;
  if (exponent_field(p) <= 1) {
    // p subnormal or nearly so: work 2^54 higher, where p * b is normal.
    const double b = lisp_scalb(1.0, kPrep1);
    const double pb = p * b;
    const double r = lisp_drem(lisp_drem(x, pb) * b, pb) / b;
    // A zero remainder takes the sign of x, not of the intermediate one.
    return r == 0 ? std::copysign(0.0, x) : r;
  }
  if (p >= novf / 2) {
    // 2p would overflow; halve both. Halving a small x could drop its last
    // bit, but such an x (|x| <= p/2) is its own remainder.
    if (std::fabs(x) <= p / 2) return x;
    return 2.0 * lisp_drem(x / 2, p / 2);
  }
  return drem_normal(x, p);
}

namespace {

double drem_normal(double x, double p) {
  const double dp = p + p;
  const double hp = p / 2;
  const uint16_t sign = top_half(x) & ~kMsign;
  x = with_top_half(x, top_half(x) & kMsign);
  while (x > dp) {
    // dp scaled to x's exponent; one step lower when that exceeds x.
    const int k = (top_half(x) & kMexp) - (top_half(dp) & kMexp);
    double t = with_top_half(dp, static_cast<uint16_t>(top_half(dp) + k));
    if (x < t) t = with_top_half(t, static_cast<uint16_t>(top_half(t) - 16));
    x -= t;
  }
  if (x > hp) {
    x -= p;
    if (x >= hp) x -= p;
  }
  return with_top_half(x, top_half(x) ^ sign);
}

}  // namespace
