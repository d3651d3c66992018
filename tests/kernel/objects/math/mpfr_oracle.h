// Measuring results against MPFR: the exact value is computed with 160 bits
// (far below a hundredth of an ulp of a double) and the error of a result is
// |result - exact| in units of the last place of the exact value in the
// result's format, subnormal spacing included.
#pragma once

#include <gmp.h>
#include <mpfr.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace oracle {

class Big {
 public:
  Big() { mpfr_init2(v_, 160); }
  ~Big() { mpfr_clear(v_); }
  Big(const Big&) = delete;
  Big& operator=(const Big&) = delete;
  mpfr_ptr get() { return v_; }
  operator mpfr_ptr() { return v_; }

 private:
  mpfr_t v_;
};

// Format of the result: significand bits and the exponent of the smallest
// normal value.
struct Format {
  int digits;   // 53 or 24
  int emin;     // -1022 or -126
  double max;   // largest finite value
};
inline constexpr Format kDouble{53, -1022, std::numeric_limits<double>::max()};
inline constexpr Format kFloat{24, -126, std::numeric_limits<float>::max()};

// Error of `got` against `exact`, in ulps. Special cases are exact or
// infinitely wrong: a NaN must meet a NaN, and where either the result or the
// correctly rounded exact value is infinite (or zero) both must be equal.
inline double ulp_error(double got, mpfr_ptr exact, Format f) {
  constexpr double kWrong = std::numeric_limits<double>::infinity();
  if (mpfr_nan_p(exact)) return std::isnan(got) ? 0 : kWrong;
  if (std::isnan(got)) return kWrong;
  Big rounded;
  mpfr_set(rounded, exact, MPFR_RNDN);
  // The correctly rounded value in the format, for the infinite cases.
  double cr = mpfr_get_d(exact, MPFR_RNDN);
  if (f.digits == 24) cr = static_cast<float>(mpfr_get_flt(exact, MPFR_RNDN));
  if (std::isinf(got) || std::isinf(cr) || mpfr_zero_p(exact)) {
    if (std::fabs(cr) > f.max) cr = std::copysign(INFINITY, cr);
    return got == cr ? 0 : kWrong;
  }
  // ulp of the exact value: 2^(e - digits) with 2^(e-1) <= |exact| < 2^e,
  // never below the subnormal spacing.
  long e = mpfr_get_exp(exact);
  long q = std::max(e - f.digits, static_cast<long>(f.emin - f.digits + 1));
  Big diff;
  mpfr_set_d(diff, got, MPFR_RNDN);
  mpfr_sub(diff, diff, exact, MPFR_RNDN);
  mpfr_abs(diff, diff, MPFR_RNDN);
  mpfr_mul_2si(diff, diff, -q, MPFR_RNDN);
  return mpfr_get_d(diff, MPFR_RNDU);
}

// Arguments spread evenly over the binades of [lo, hi] (both positive).
inline double log_uniform(std::mt19937_64& rng, double lo, double hi) {
  std::uniform_real_distribution<double> u(std::log2(lo), std::log2(hi));
  std::uniform_int_distribution<uint64_t> mant(0, (uint64_t{1} << 52) - 1);
  const double b = std::exp2(std::floor(u(rng)));
  const double m = std::bit_cast<double>(0x3ff0000000000000ull | mant(rng));
  const double x = b * m;
  return std::fmin(std::fmax(x, lo), hi);
}

inline double uniform(std::mt19937_64& rng, double lo, double hi) {
  return std::uniform_real_distribution<double>(lo, hi)(rng);
}

}  // namespace oracle
