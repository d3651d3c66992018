// The support routines (logb, finite, drem, scalb), the stated edge cases of
// exp, log and the inverse hyperbolic functions, the logarithm table, and the
// linkage of the export `scalb`.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "kernel/objects/math_library.h"
#include "kernel/objects/math_log_table.h"
#include "tests/kernel/objects/math/mpfr_oracle.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDenormMin = std::numeric_limits<double>::denorm_min();

uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

TEST(MathSupport, ExpAndLogEdgeValues) {
  EXPECT_TRUE(std::isfinite(lisp_exp(709)));
  EXPECT_EQ(lisp_exp(710), kInf);  // overflows in the final scaling
  EXPECT_EQ(lisp_exp(716.1), kInf);
  EXPECT_EQ(lisp_exp(kInf), kInf);
  EXPECT_EQ(lisp_exp(-kInf), 0.0);
  EXPECT_EQ(lisp_exp(-752.0), 0.0);
  EXPECT_EQ(lisp_exp(0.0), 1.0);
  EXPECT_EQ(lisp_exp(-0.0), 1.0);
  const double nan_in = std::bit_cast<double>(0x7ff8000000000123ull);
  EXPECT_EQ(bits(lisp_exp(nan_in)), bits(nan_in));

  EXPECT_EQ(lisp_log(1.0), 0.0);
  EXPECT_EQ(lisp_log(0.0), -kInf);
  EXPECT_EQ(lisp_log(-0.0), -kInf);
  EXPECT_EQ(bits(lisp_log(-1.0)), 0xfff8000000000000ull);  // NaN with the sign bit set
  EXPECT_EQ(bits(lisp_log(-kInf)), 0xfff8000000000000ull);
  EXPECT_EQ(lisp_log(kInf), kInf);
  EXPECT_EQ(bits(lisp_log(kNaN)), 0xfff8000000000000ull);
  EXPECT_TRUE(std::isfinite(lisp_log(kDenormMin)));
  EXPECT_NEAR(lisp_log(kDenormMin), -744.4400719213812, 1e-12);
}

TEST(MathSupport, LogbFiniteAndScalb) {
  struct Case {
    double x, logb;
  } cases[] = {{0.75, -1},          {1, 0},           {DBL_MAX, 1023},     {DBL_MIN, -1022},
               {kDenormMin, -1022}, {DBL_MIN / 3, -1022}, {0.0, -kInf},   {-0.0, -kInf},
               {-8.5, 3},           {kInf, kInf},     {-kInf, kInf}};
  for (const Case& c : cases) EXPECT_EQ(lisp_logb(c.x), c.logb) << c.x;
  EXPECT_TRUE(std::isnan(lisp_logb(kNaN)));

  for (double x : {0.0, kDenormMin, -DBL_MAX, 1.0}) EXPECT_EQ(lisp_finite(x), 1) << x;
  for (double x : {kInf, -kInf, kNaN}) EXPECT_EQ(lisp_finite(x), 0) << x;

  EXPECT_EQ(lisp_scalb(1, 1024), kInf);
  EXPECT_EQ(lisp_scalb(1, -1075), 0.0);
  EXPECT_EQ(lisp_scalb(1, -1074), kDenormMin);
  EXPECT_EQ(lisp_scalbn(3, 4), 48.0);
  EXPECT_EQ(lisp_scalbn(DBL_MAX, -2100), 0.0);
}

// The export `scalb` (double, int) is hidden in the kernel, so the C library's
// scalb (double, double) keeps its meaning for everyone else in the process.
TEST(MathSupport, KernelScalbDoesNotInterposeOnTheCLibrary) {
  using LibScalb = double (*)(double, double);
  auto lib = reinterpret_cast<LibScalb>(dlsym(RTLD_DEFAULT, "scalb"));
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(lib(1.0, 3.0), 8.0);  // an int-taking scalb would read garbage for n
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(lib), &info), 0);
  EXPECT_EQ(std::string(info.dli_fname).find("zyli10196s"), std::string::npos)
      << info.dli_fname;
  // The kernel library itself resolves lisp_scalbn, the exported form.
  Dl_info mine{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&lisp_scalbn), &mine), 0);
  void* kernel = dlopen(mine.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(kernel, nullptr);
  EXPECT_EQ(dlsym(kernel, "lisp_scalbn"), reinterpret_cast<void*>(&lisp_scalbn));
  void* found = dlsym(kernel, "scalb");  // if anything, the C library's
  if (found != nullptr) {
    EXPECT_EQ(found, reinterpret_cast<void*>(lib));
  }
  dlclose(kernel);
}

TEST(MathSupport, DremStatedCases) {
  EXPECT_EQ(lisp_drem(5, 2), 1.0);
  EXPECT_EQ(lisp_drem(7, 2), -1.0);
  EXPECT_EQ(lisp_drem(-7, 2), 1.0);
  EXPECT_EQ(lisp_drem(7, -2), -1.0);
  EXPECT_EQ(lisp_drem(3, 2), -1.0);  // tie: n = 2, even
  EXPECT_EQ(lisp_drem(1, 2), 1.0);   // tie: n = 0
  EXPECT_EQ(bits(lisp_drem(-4, 2)), bits(-0.0));
  EXPECT_TRUE(std::isnan(lisp_drem(1, 0)));
  EXPECT_TRUE(std::isnan(lisp_drem(kInf, 2)));
  EXPECT_TRUE(std::isnan(lisp_drem(kNaN, 2)));
  EXPECT_TRUE(std::isnan(lisp_drem(2, kNaN)));
  EXPECT_EQ(lisp_drem(2.5, kInf), 2.5);
  EXPECT_EQ(lisp_drem(-2.5, -kInf), -2.5);
}

// The remainder is exact; compare bit for bit with MPFR over pairs drawn from
// every region of the algorithm: subnormal p, huge p, and the reduction loop
// across the whole exponent range.
TEST(MathSupport, DremIsExactAgainstMpfr) {
  std::mt19937_64 rng(99);
  oracle::Big x, p, r;
  int checked = 0;
  auto one = [&](double a, double b) {
    mpfr_set_d(x, a, MPFR_RNDN);
    mpfr_set_d(p, b, MPFR_RNDN);
    mpfr_remainder(r, x, p, MPFR_RNDN);
    const double want = mpfr_get_d(r, MPFR_RNDN);
    const double got = lisp_drem(a, b);
    ASSERT_EQ(bits(got), bits(want)) << std::hexfloat << a << " rem " << b << " gave " << got;
    ++checked;
  };
  auto any = [&](double lo, double hi) {
    double v = oracle::log_uniform(rng, lo, hi);
    return (rng() & 1) ? -v : v;
  };
  for (int i = 0; i < 40000; ++i) {
    switch (i % 5) {
      case 0: one(any(kDenormMin, DBL_MAX), any(kDenormMin, DBL_MAX)); break;
      case 1: one(any(kDenormMin, DBL_MAX), any(kDenormMin, 4 * DBL_MIN)); break;
      case 2: one(any(kDenormMin, DBL_MAX), any(DBL_MAX / 2, DBL_MAX)); break;
      case 3: one(any(1, 1e6), any(1e-3, 1e3)); break;
      case 4: one(any(kDenormMin, 1e-300), any(0.8e308, DBL_MAX)); break;
    }
  }
  // A small x with a huge p is its own remainder (halving x would lose it).
  one(kDenormMin, 1e308);
  one(-3 * kDenormMin, DBL_MAX);
  one(DBL_MAX, DBL_MAX / 3);
  one(DBL_MAX, kDenormMin);
  EXPECT_EQ(checked, 40004);
}

// Where the textbook formulas give 0 or infinity, the library gives the value.
TEST(MathSupport, InverseHyperbolicAtTheEndsOfTheRange) {
  EXPECT_EQ(lisp_acosh(0.5), 0.0);  // not NaN
  EXPECT_EQ(lisp_acosh(-3), 0.0);
  EXPECT_EQ(lisp_acosh(1), 0.0);
  EXPECT_EQ(lisp_acosh(kInf), kInf);
  EXPECT_TRUE(std::isnan(lisp_acosh(kNaN)));
  EXPECT_NEAR(lisp_acosh(1e300), 691.4686750787736, 1e-12);
  EXPECT_NEAR(lisp_acosh(DBL_MAX), 710.4758600739439, 1e-12);
  EXPECT_NEAR(lisp_acosh(1 + 0x1p-52), 2.1073424255447017e-08, 1e-23);

  EXPECT_EQ(lisp_asinh(1e-300), 1e-300);
  EXPECT_EQ(lisp_asinh(-1e-20), -1e-20);
  EXPECT_EQ(bits(lisp_asinh(-0.0)), bits(-0.0));
  EXPECT_NEAR(lisp_asinh(1e300), 691.4686750787736, 1e-12);
  EXPECT_NEAR(lisp_asinh(-DBL_MAX), -710.4758600739439, 1e-12);
  EXPECT_EQ(lisp_asinh(-kInf), -kInf);

  EXPECT_EQ(lisp_atanh(1), kInf);
  EXPECT_EQ(lisp_atanh(-1), -kInf);
  EXPECT_EQ(lisp_atanh(1e-20), 1e-20);
  EXPECT_EQ(bits(lisp_atanh(-0.0)), bits(-0.0));
  EXPECT_TRUE(std::isnan(lisp_atanh(1.5)));
  EXPECT_TRUE(std::isnan(lisp_atanh(-kInf)));

  EXPECT_EQ(lisp_acoshf(0.5f), 0.0f);
  EXPECT_EQ(lisp_asinhf(1e-30f), 1e-30f);
  EXPECT_NEAR(lisp_asinhf(3e38f), 89.289993f, 1e-4f);
  EXPECT_NEAR(lisp_acoshf(3e38f), 89.289993f, 1e-4f);
  EXPECT_EQ(lisp_atanhf(1e-10f), 1e-10f);
  EXPECT_EQ(lisp_atanhf(1.0f), INFINITY);
}

// Every head of the logarithm table is ln(1 + j/128) rounded to a multiple of
// 2^-43 (2^-42 for ln 2), and head + tail is within 2^-52 ulp of the value.
TEST(MathSupport, LogTableMatchesItsDefinition) {
  oracle::Big f, l, h, t, rest;
  for (int j = 0; j <= 128; ++j) {
    const double head = std::bit_cast<double>(zyl::math::kLogF[j].head);
    const double tail = std::bit_cast<double>(zyl::math::kLogF[j].tail);
    mpfr_set_ui(f, 128 + j, MPFR_RNDN);
    mpfr_div_ui(f, f, 128, MPFR_RNDN);
    mpfr_log(l, f, MPFR_RNDN);
    const int q = j == 128 ? 42 : 43;
    mpfr_mul_2si(h, l, q, MPFR_RNDN);
    mpfr_rint(h, h, MPFR_RNDN);
    mpfr_div_2si(h, h, q, MPFR_RNDN);
    EXPECT_EQ(head, mpfr_get_d(h, MPFR_RNDN)) << j;
    mpfr_sub(rest, l, h, MPFR_RNDN);
    EXPECT_EQ(tail, mpfr_get_d(rest, MPFR_RNDN)) << j;
  }
}

}  // namespace
