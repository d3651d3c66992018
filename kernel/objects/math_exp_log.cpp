// Exponential and natural logarithm in IEEE double, table-driven after the
// 4.3BSD-Reno library, with its published constants.
//
// Invariants the algorithms rely on, which this file keeps:
//  - exp: k * ln2hi is exact (ln2hi has 32 significant bits, |k| < 2^11) and
//    so is x - k * ln2hi; the result is 2^k * (1 + r + r c / (2 - c)).
//  - log: x = 2^m * g, 1 <= g < 2, g = F + f with F = 1 + j/128; the sum
//    u1 + m * head[128] + head[j] is exact because u1 is rounded to a multiple
//    of 2^-43 (or to 26 bits when m = j = 0, where the other terms are zero)
//    and the heads are multiples of 2^-43 (math_log_table.h); the small terms
//    u2, the tails and the polynomial q are summed after it.
//  - No expression here may be contracted into a fused multiply-add: the
//    exactness arguments count on every product being rounded alone
//    (sources.cmake compiles these files with -ffp-contract=off).
// lisp_log__D and lisp_exp__D are the extra-precision forms that other
// routines of the library build on.
#include "kernel/objects/math_library.h"

#include <cmath>
#include <limits>

#include "kernel/objects/math_bits.h"
#include "kernel/objects/math_log_table.h"

namespace {

using namespace zyl::math;

constexpr double ln2hi = 0.6931471803691238;
constexpr double ln2lo = 1.9082149292705877e-10;
constexpr double invln2 = 1.4426950408889634;
constexpr double lnhuge = 716.0210375184236;
constexpr double lntiny = -751.3715437269807;
constexpr double p1 = 0.16666666666666602;
constexpr double p2 = -0.0027777777777015593;
constexpr double p3 = 6.613756321437934e-05;
constexpr double p4 = -1.6533902205465252e-06;
constexpr double p5 = 4.1381367970572385e-08;
constexpr double A1 = 0.08333333333333179;
constexpr double A2 = 0.01250000000377175;
constexpr double A3 = 0.002232139987919448;
constexpr double A4 = 0.0004348877777076146;

static_assert(std::bit_cast<uint64_t>(ln2hi) == 0x3fe62e42fee00000ull);

inline double head(int j) { return double_of(kLogF[j].head); }
inline double tail(int j) { return double_of(kLogF[j].tail); }

// e^(x + c) for finite lntiny <= x <= lnhuge.
double exp_reduced(double x, double c) {
  const int k = static_cast<int>(invln2 * x + std::copysign(0.5, x));
  const double hi = x - k * ln2hi;
  const double lo = k * ln2lo - c;
  const double r = hi - lo;
  const double z = r * r;
  const double cc = r - z * (p1 + z * (p2 + z * (p3 + z * (p4 + z * p5))));
  const double y = 1.0 + (hi - (lo - (r * cc) / (2.0 - cc)));
  // 2^k as a double is exact for normal k, and so is the product: the same
  // value as scalb without the call.
  if (k > -1022 && k < 1024) return y * double_of(static_cast<uint64_t>(k + kBias) << 52);
  return lisp_scalb(y, k);
}

double exp_outside(double x) {
  if (x > 0) return std::isinf(x) ? x : lisp_scalb(1.0, 5000);
  return std::isinf(x) ? 0.0 : lisp_scalb(1.0, -5000);
}

// Steps 2-5 of the logarithm for a positive finite x: ln x = u1 + u2, with
// u1 exact and u2 the small terms.
void log_parts(double x, double& u1_out, double& u2_out) {
  int m;
  double g;
  if (exponent_field(x) != 0) {
    // logb and scalb for a normal x: the exponent field, and 1.f
    m = exponent_field(x) - kBias;
    g = double_of((bits_of(x) & 0x000fffffffffffffull) | 0x3ff0000000000000ull);
  } else {
    m = static_cast<int>(lisp_logb(x));
    g = lisp_scalb(x, -m);
    // subnormal: logb saw -1022, g is still below 1
    const int j = static_cast<int>(lisp_logb(g));
    m += j;
    g = lisp_scalb(g, -j);
  }
  const int j = static_cast<int>(128.0 * (g - 1.0) + 0.5);
  const double F = j * (1.0 / 128.0) + 1.0;
  const double f = g - F;
  const double gg = 1.0 / (2.0 * F + f);
  const double u = 2.0 * f * gg;
  const double v = u * u;
  const double q = u * v * (A1 + v * (A2 + v * (A3 + v * A4)));
  double u1;
  if (m != 0 || j != 0) {
    u1 = (u + 513.0) - 513.0;  // u rounded to a multiple of 2^-43
  } else {
    u1 = trunc27(u);
  }
  double u2 = (2.0 * (f - F * u1) - u1 * f) * gg;
  u1 += m * head(128) + head(j);
  u2 = (u2 + tail(j)) + q;
  u2 += tail(128) * m;
  u1_out = u1;
  u2_out = u2;
}

}  // namespace

extern "C" double lisp_exp(double x) {
  if (std::isnan(x)) return x;
  if (x > lnhuge || x < lntiny) return exp_outside(x);
  return exp_reduced(x, 0.0);
}

extern "C" double lisp_exp__D(double x, double c) {
  if (std::isnan(x)) return x;
  if (x > lnhuge || x < lntiny) return exp_outside(x);
  return exp_reduced(x, c);
}

extern "C" double lisp_log(double x) {
  if (!(x > 0)) {  // zeros, negative numbers and NaNs
    if (x == 0) return -std::numeric_limits<double>::infinity();
    return double_of(0xfff8000000000000ull);
  }
  if (!lisp_finite(x)) return x;  // +infinity
  double u1, u2;
  log_parts(x, u1, u2);
  return u1 + u2;
}

extern "C" void lisp_log__D(double out[2], double x) {
  double u1, u2;
  log_parts(x, u1, u2);
  const double a = trunc27(u1 + u2);
  out[0] = a;
  out[1] = (u1 - a) + u2;
}
