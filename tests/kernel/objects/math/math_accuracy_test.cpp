// Accuracy of the math library against MPFR. Each function is run over many
// random arguments in every region where its algorithm changes course, plus
// the edge values (zeros, subnormals, the ends of each range, infinities,
// NaNs). The error is measured in ulps of the exact value (mpfr_oracle.h).
//
// Bounds tested, all below 1 ulp: exp and exp__D 0.9 ulp (the fixed
// algorithm rounds 1 + r + ... before scaling; 0.87 ulp is seen), log 0.6,
// the inverse hyperbolic functions 0.6 in double and 0.51 in single
// precision (about 0.5 + 2^-50 is the design). The worst error seen is
// printed with each test.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <vector>

#include "kernel/objects/math_library.h"
#include "tests/kernel/objects/math/mpfr_oracle.h"

namespace {

using oracle::Big;
using MpfrFn = int (*)(mpfr_ptr, mpfr_srcptr, mpfr_rnd_t);

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDenormMin = std::numeric_limits<double>::denorm_min();
constexpr double kMaxSubnormal = DBL_MIN - kDenormMin;
constexpr int kRandomPerRegion = 60000;

// Values every double function is tried on, with both signs.
std::vector<double> common_edges() {
  std::vector<double> v;
  for (double x : {0.0, kDenormMin, 2 * kDenormMin, kMaxSubnormal, DBL_MIN, 0x1p-28,
                   std::nextafter(0x1p-28, 0.0), 0x1p-26, 0.5, std::nextafter(1.0, 0.0), 1.0,
                   std::nextafter(1.0, 2.0), 2.0, 0x1p28, std::nextafter(0x1p28, kInf),
                   0x1p512, 0x1p1023, DBL_MAX, kInf, kNaN}) {
    v.push_back(x);
    v.push_back(-x);
  }
  return v;
}

struct Region {
  double lo, hi;
  bool log_spread;  // spread over binades rather than evenly
  bool both_signs;
};

class Sweep {
 public:
  Sweep(const char* name, oracle::Format f) : name_(name), format_(f) {}

  void check(double arg, double got, mpfr_ptr exact) {
    const double e = oracle::ulp_error(got, exact, format_);
    if (!(e <= worst_)) {  // also catches an infinite error
      worst_ = e;
      worst_arg_ = arg;
      worst_got_ = got;
    }
    ++count_;
  }

  void report_and_expect_below(double bound) {
    std::printf("%-10s %8d arguments, worst error %.4f ulp at %a (got %a)\n", name_, count_,
                worst_, worst_arg_, worst_got_);
    EXPECT_LT(worst_, bound) << name_ << " at " << worst_arg_ << " (" << std::hexfloat
                             << worst_arg_ << ") gave " << worst_got_;
  }

 private:
  const char* name_;
  oracle::Format format_;
  double worst_ = 0, worst_arg_ = 0, worst_got_ = 0;
  int count_ = 0;
};

// Runs a one-argument double function over the regions and edge values.
void sweep_double(const char* name, double bound, double (*fn)(double), MpfrFn ref,
                  const std::vector<Region>& regions, std::vector<double> edges) {
  Sweep s(name, oracle::kDouble);
  Big in, exact;
  auto one = [&](double x) {
    mpfr_set_d(in, x, MPFR_RNDN);
    ref(exact, in, MPFR_RNDN);
    s.check(x, fn(x), exact);
  };
  for (double x : common_edges()) one(x);
  for (double x : edges) {
    one(x);
    one(std::nextafter(x, kInf));
    one(std::nextafter(x, -kInf));
  }
  std::mt19937_64 rng(0x5eed0000u + regions.size());
  for (const Region& r : regions) {
    for (int i = 0; i < kRandomPerRegion; ++i) {
      double x = r.log_spread ? oracle::log_uniform(rng, r.lo, r.hi)
                              : oracle::uniform(rng, r.lo, r.hi);
      if (r.both_signs && (rng() & 1)) x = -x;
      one(x);
    }
  }
  s.report_and_expect_below(bound);
}

// The same over binary32: random arguments in each region rounded to float.
void sweep_float(const char* name, double bound, float (*fn)(float), MpfrFn ref,
                 const std::vector<Region>& regions, std::vector<float> edges) {
  Sweep s(name, oracle::kFloat);
  Big in, exact;
  auto one = [&](float x) {
    mpfr_set_flt(in, x, MPFR_RNDN);
    ref(exact, in, MPFR_RNDN);
    s.check(x, fn(x), exact);
  };
  for (double d : common_edges()) one(static_cast<float>(d));
  for (float x : {FLT_TRUE_MIN, FLT_MIN, FLT_MAX, 0x1p-12f, 0x1p12f, 0x1p64f}) {
    edges.push_back(x);
    edges.push_back(-x);
  }
  for (float x : edges) {
    one(x);
    one(std::nextafter(x, INFINITY));
    one(std::nextafter(x, -INFINITY));
  }
  std::mt19937_64 rng(0xf10a7u + regions.size());
  for (const Region& r : regions) {
    for (int i = 0; i < kRandomPerRegion; ++i) {
      double x = r.log_spread ? oracle::log_uniform(rng, r.lo, r.hi)
                              : oracle::uniform(rng, r.lo, r.hi);
      if (r.both_signs && (rng() & 1)) x = -x;
      one(static_cast<float>(x));
    }
  }
  s.report_and_expect_below(bound);
}

TEST(MathAccuracy, ExpWithinOneUlp) {
  sweep_double("exp", 0.9, lisp_exp, mpfr_exp,
               {{-751.5, 716.1, false, false},  // the whole range, to both limits
                {0x1p-60, 1.0, true, true},     // small arguments, k = 0 or +-1
                {-745.2, -708.0, false, false},  // subnormal results
                {700, 709.8, false, false}},     // near overflow, k = 1024
               {709.0, 710.0, 709.782712893384, -708.3964185322641, -745.1332191019411,
                -745.1332191019412, 716.0210375184236, -751.3715437269807, 0x1p-54,
                -0x1p-54, 0.34657359027997264, -0.34657359027997264});
}

TEST(MathAccuracy, LogWithinOneUlp) {
  sweep_double("log", 0.6, lisp_log, mpfr_log,
               {{kDenormMin, DBL_MAX, true, false},   // every binade
                {0.9, 1.1, false, false},             // near 1: m = -1 or 0, j = 0 or 128
                {1 - 0x1p-8, 1 + 0x1p-8, false, false},
                {1.0, 1 + 0x1p-30, false, false},
                {kDenormMin, DBL_MIN, false, false},  // subnormals, renormalised
                {0.5, 2.0, false, false}},
               {1.0 + 0x1p-8, 1.0 - 0x1p-9, 2 - 0x1p-8, 2 - 0x1p-9, 0x1.fffffffffffffp-1,
                0x1p-1074, 0x1p-1023, 2.718281828459045});
}

// The library defines acosh as 0 below 1 (the Lisp side handles the complex
// results); elsewhere it is the real function.
int acosh_or_zero(mpfr_ptr r, mpfr_srcptr x, mpfr_rnd_t rnd) {
  if (!mpfr_nan_p(x) && mpfr_cmp_ui(x, 1) < 0) {
    mpfr_set_zero(r, 1);
    return 0;
  }
  return mpfr_acosh(r, x, rnd);
}

TEST(MathAccuracy, AcoshWithinOneUlp) {
  sweep_double("acosh", 0.6, lisp_acosh, acosh_or_zero,
               {{1.0, 1.0 + 0x1p-20, false, false},  // near 1, where x^2 - 1 cancels
                {1.0, 2.0, false, false},
                {1.0, DBL_MAX, true, false},          // up to the overflow of x^2 and beyond
                {1e150, 1e160, true, false}},
               {1.0, 1.0 + 0x1p-52, 1.0 + 0x1p-26, 0x1p511, 0x1p512, 1.34078079299425970e154});
}

TEST(MathAccuracy, AsinhWithinOneUlp) {
  sweep_double("asinh", 0.6, lisp_asinh, mpfr_asinh,
               {{kDenormMin, 1e-15, true, true},  // tiny: the textbook formula gives 0
                {1e-15, 1.0, true, true},
                {0.25, 4.0, false, true},
                {1.0, DBL_MAX, true, true}},       // huge: the textbook formula gives infinity
               {1e-17, 1.1e-16, 0x1p-53, 1e154, 1e155, 1e308});
}

TEST(MathAccuracy, AtanhWithinOneUlp) {
  sweep_double("atanh", 0.6, lisp_atanh, mpfr_atanh,
               {{kDenormMin, 1e-15, true, true},  // tiny: (1 + x)/(1 - x) rounds to 1
                {1e-15, 1.0, true, true},
                {0.5, 1.0, false, true},
                {1 - 0x1p-20, 1.0, false, true}},  // near 1
               {5e-17, 0x1p-54, 0.5, 1 - 0x1p-53, 0x1p-1022});
}

TEST(MathAccuracy, SinglePrecisionWithinOneUlp) {
  sweep_float("acoshf", 0.51, lisp_acoshf, acosh_or_zero,
              {{1.0, 1.0 + 0x1p-10, false, false}, {1.0, FLT_MAX, true, false}}, {1.0f});
  sweep_float("asinhf", 0.51, lisp_asinhf, mpfr_asinh,
              {{FLT_TRUE_MIN, 1.0, true, true}, {1.0, FLT_MAX, true, true}}, {0x1p-12f});
  sweep_float("atanhf", 0.51, lisp_atanhf, mpfr_atanh,
              {{FLT_TRUE_MIN, 1.0, true, true}, {0.5, 1.0, false, true}}, {1.0f, 0.5f});
}

// lisp_exp__D(x, c) is e^(x + c) for the exact sum x + c.
TEST(MathAccuracy, ExpWithCorrectionWithinOneUlp) {
  Sweep s("exp__D", oracle::kDouble);
  Big sum, c, exact;
  std::mt19937_64 rng(17);
  for (int i = 0; i < kRandomPerRegion; ++i) {
    const double x = oracle::uniform(rng, -745.0, 709.7);
    const double corr = x * 0x1p-53 * oracle::uniform(rng, -1.0, 1.0);
    mpfr_set_d(sum, x, MPFR_RNDN);
    mpfr_set_d(c, corr, MPFR_RNDN);
    mpfr_add(sum, sum, c, MPFR_RNDN);  // exact at 160 bits
    mpfr_exp(exact, sum, MPFR_RNDN);
    s.check(x, lisp_exp__D(x, corr), exact);
  }
  s.report_and_expect_below(0.9);
}

// lisp_log__D gives ln x as a head of at most 26 significant bits and a tail
// whose sum is far more precise than one double: tested to 2^-59 relative,
// which is below 1/64 ulp of ln x.
TEST(MathAccuracy, LogHeadAndTailCarryExtraPrecision) {
  Big in, exact, sum;
  std::mt19937_64 rng(23);
  double worst = 0;
  for (int i = 0; i < kRandomPerRegion; ++i) {
    const double x = (i & 1) ? oracle::log_uniform(rng, kDenormMin, DBL_MAX)
                             : oracle::uniform(rng, 0.99, 1.01);
    double out[2];
    lisp_log__D(out, x);
    EXPECT_EQ(std::bit_cast<uint64_t>(out[0]) & ((uint64_t{1} << 27) - 1), 0u) << x;
    mpfr_set_d(in, x, MPFR_RNDN);
    mpfr_log(exact, in, MPFR_RNDN);
    if (mpfr_zero_p(exact)) {
      EXPECT_EQ(out[0] + out[1], 0.0);
      continue;
    }
    mpfr_set_d(sum, out[0], MPFR_RNDN);
    mpfr_add_d(sum, sum, out[1], MPFR_RNDN);
    mpfr_sub(sum, sum, exact, MPFR_RNDN);
    mpfr_div(sum, sum, exact, MPFR_RNDN);
    const double rel = std::fabs(mpfr_get_d(sum, MPFR_RNDN));
    worst = std::max(worst, rel);
    ASSERT_LT(rel, 0x1p-59) << std::hexfloat << x;
  }
  std::printf("log__D     worst relative error of head + tail 2^%.1f\n", std::log2(worst));
}

}  // namespace
