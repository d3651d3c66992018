// Inverse hyperbolic functions in double and single precision.
//
// The textbook formulas log(x + sqrt(x^2 -+ 1)) and 0.5 log((1 + x)/(1 - x))
// lose everything at the ends of the range when evaluated in plain double:
// x^2 overflows above 2^512 (giving infinity), 1 + x absorbs a tiny x (giving
// 0), and near 1 (acosh) or 0 (atanh) the rounding of the log's argument is
// amplified millions of times. Here the argument of the logarithm is formed
// as an unevaluated sum hi + lo with about 100 bits, and its logarithm is
// taken with lisp_log__D plus the first-order term lo / hi; tiny and huge
// arguments use the leading terms of the series, which are exact to well
// below half an ulp there. Results stay within one ulp (tests check against
// correctly rounded values). The single-precision forms evaluate in double
// and round once.
//
// Kept from the library's definition: acosh of an argument below 1 is 0, and
// atanh of +-1 is +-infinity.
#include "kernel/objects/math_library.h"

#include <cmath>
#include <limits>

namespace {

constexpr double kTiny = 0x1p-28;  // below: asinh x = atanh x = x to < 2^-56 relative
constexpr double kHuge = 0x1p28;   // above: acosh x = asinh x = ln 2x to < 2^-58
constexpr double kLn2 = 0.6931471805599453;

struct DD {
  double hi, lo;
};

// Exact sum and product (Knuth, Dekker): no fused multiply-add is assumed.
inline DD two_sum(double a, double b) {
  const double s = a + b;
  const double bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}

inline DD split(double a) {
  const double c = 134217729.0 * a;  // 2^27 + 1
  const double h = c - (c - a);
  return {h, a - h};
}

inline DD two_prod(double a, double b) {
  const double p = a * b;
  const DD x = split(a), y = split(b);
  return {p, ((x.hi * y.hi - p) + x.hi * y.lo + x.lo * y.hi) + x.lo * y.lo};
}

inline DD dd_add(DD a, DD b) {
  const DD s = two_sum(a.hi, b.hi);
  return two_sum(s.hi, s.lo + a.lo + b.lo);
}

inline DD dd_add_d(DD a, double b) {
  const DD s = two_sum(a.hi, b);
  return two_sum(s.hi, s.lo + a.lo);
}

inline DD dd_sqrt(DD a) {
  const double s = std::sqrt(a.hi);
  const DD p = two_prod(s, s);
  return two_sum(s, ((a.hi - p.hi) - p.lo + a.lo) / (2.0 * s));
}

inline DD dd_div(DD n, DD d) {
  const double q = n.hi / d.hi;
  const DD p = two_prod(q, d.hi);
  return two_sum(q, ((n.hi - p.hi) - p.lo + n.lo - q * d.lo) / d.hi);
}

// ln(y.hi + y.lo) for y.hi positive and finite, |y.lo| <= ulp(y.hi).
double log_dd(DD y) {
  double l[2];
  lisp_log__D(l, y.hi);
  return l[0] + (l[1] + y.lo / y.hi);
}

// ln 2x for a finite x above kHuge, without forming 2x (which may overflow).
double log_twice(double x) {
  double l[2];
  lisp_log__D(l, x);
  return l[0] + (l[1] + kLn2);
}

}  // namespace

extern "C" double lisp_acosh(double x) {
  if (x < 1) return 0.0;
  if (!std::isfinite(x)) return x + x;  // +infinity, or NaN
  if (x == 1) return 0.0;
  if (x > kHuge) return log_twice(x);
  // x + sqrt(x^2 - 1); near 1, x^2 - 1 is exact in double-double.
  const DD q = dd_add_d(two_prod(x, x), -1.0);
  return log_dd(dd_add_d(dd_sqrt(q), x));
}

extern "C" double lisp_asinh(double x) {
  const double a = std::fabs(x);
  if (std::isnan(x)) return x + x;
  if (std::isinf(x) || a < kTiny) return x;
  double r;
  if (a > kHuge) {
    r = log_twice(a);
  } else {
    const DD q = dd_add_d(two_prod(a, a), 1.0);
    r = log_dd(dd_add_d(dd_sqrt(q), a));
  }
  return std::copysign(r, x);
}

extern "C" double lisp_atanh(double x) {
  const double a = std::fabs(x);
  if (std::isnan(x) || a < kTiny) return x;
  if (a > 1) return std::numeric_limits<double>::quiet_NaN();
  if (a == 1) return std::copysign(std::numeric_limits<double>::infinity(), x);
  // 0.5 ln((1 + a) / (1 - a)), the quotient in double-double.
  const DD q = dd_div(two_sum(1.0, a), two_sum(1.0, -a));
  return std::copysign(0.5 * log_dd(q), x);
}

extern "C" float lisp_acoshf(float x) { return static_cast<float>(lisp_acosh(x)); }
extern "C" float lisp_asinhf(float x) { return static_cast<float>(lisp_asinh(x)); }
extern "C" float lisp_atanhf(float x) { return static_cast<float>(lisp_atanh(x)); }
