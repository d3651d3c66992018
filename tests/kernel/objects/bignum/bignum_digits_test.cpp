// The digit-level routines against GMP: random magnitudes of 0 to 2000
// digits (a few near the 0xffff limit), the boundary values, and operands
// crafted to reach each rare branch of the long division.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/kernel/objects/bignum/gmp_digits.h"

namespace {

using namespace bigtest;
using bigdig::digit;

constexpr size_t MAX_RANDOM = 2000;
constexpr size_t NEAR_LIMIT = 0xfff0;

std::vector<digit> mpz_digits(mpz_srcptr z) { return digits_of(z); }

// Pairs of operands: mostly random lengths, some of them near the limit.
template <class F>
void for_pairs(uint64_t seed, int count, F f) {
  generator g(seed);
  for (int k = 0; k < count; ++k) {
    const bool huge = k < 3;
    buffer a = g.magnitude(huge ? NEAR_LIMIT - g.below(8) : g.length(0, MAX_RANDOM));
    buffer b = g.magnitude(g.length(0, huge ? 40 : MAX_RANDOM));
    f(g, a, b);
  }
}

TEST(BignumDigits, NormalFormQuestionsMatchGmp) {
  for_pairs(1, 300, [](generator&, buffer& a, buffer& b) {
    mpz x, y;
    to_mpz(x, a.data(), a.n);
    to_mpz(y, b.data(), b.n);
    int c = mpz_cmp(x, y);
    EXPECT_EQ(bigdig::compare(a.data(), a.n, b.data(), b.n), (c > 0) - (c < 0));
    EXPECT_EQ(bigdig::compare(a.data(), a.n, a.data(), a.n), 0);
    EXPECT_EQ(bigdig::bit_length(a.data(), a.n), a.n ? mpz_sizeinbase(x, 2) : 0);
    EXPECT_EQ(bigdig::power_of_two_p(a.data(), a.n),
              a.n && mpz_scan1(x, 0) + 1 == mpz_sizeinbase(x, 2));
  });
  digit pow[3] = {0, 0, 0x400};
  EXPECT_TRUE(bigdig::power_of_two_p(pow, 3));
  pow[0] = 1;
  EXPECT_FALSE(bigdig::power_of_two_p(pow, 3));
  digit zeros[4] = {5, 0, 0, 0};
  EXPECT_EQ(bigdig::significant_digits(zeros, 4), 1u);
}

TEST(BignumDigits, AddAndSubtractMatchGmp) {
  for_pairs(2, 400, [](generator&, buffer& a, buffer& b) {
    if (a.n < b.n) std::swap(a, b);
    mpz x, y, want;
    to_mpz(x, a.data(), a.n);
    to_mpz(y, b.data(), b.n);
    buffer sum(a.n + 1);
    bigdig::add(sum.data(), a.data(), a.n, b.data(), b.n);
    mpz_add(want, x, y);
    EXPECT_EQ(significant(sum.data(), sum.n), mpz_digits(want));
    EXPECT_TRUE(sum.guards_intact());
    if (mpz_cmp(x, y) < 0) return;
    buffer diff(a.n);
    bigdig::sub(diff.data(), a.data(), a.n, b.data(), b.n);
    mpz_sub(want, x, y);
    EXPECT_EQ(significant(diff.data(), diff.n), mpz_digits(want));
    EXPECT_TRUE(diff.guards_intact());
    // In place, as the normalisation of a subtraction's result does.
    bigdig::sub(a.data(), a.data(), a.n, b.data(), b.n);
    EXPECT_EQ(significant(a.data(), a.n), mpz_digits(want));
  });
}

TEST(BignumDigits, CarriesRunThroughEveryDigit) {
  // 2^(32n) - 1 + 1 and its reverse, at every parity of the count.
  for (size_t n : {1u, 2u, 3u, 4u, 7u, 64u, 65u}) {
    buffer ones(n), one(1), r(n + 1);
    for (size_t i = 0; i < n; ++i) ones[i] = 0xffffffff;
    one[0] = 1;
    bigdig::add(r.data(), ones.data(), n, one.data(), 1);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(r[i], 0u) << n;
    EXPECT_EQ(r[n], 1u);
    EXPECT_TRUE(r.guards_intact());
    buffer back(n + 1);
    bigdig::sub(back.data(), r.data(), n + 1, one.data(), 1);
    EXPECT_EQ(significant(back.data(), n + 1), std::vector<digit>(n, 0xffffffff));
    buffer inc(n);
    for (size_t i = 0; i < n; ++i) inc[i] = 0xffffffff;
    EXPECT_TRUE(bigdig::increment(inc.data(), n));
  }
}

// a * b against GMP, with nothing written past the product's stated size.
void check_product(const buffer& a, const buffer& b, const char* shape = "") {
  mpz x, y, want;
  to_mpz(x, a.data(), a.n);
  to_mpz(y, b.data(), b.n);
  mpz_mul(want, x, y);
  buffer r(bigdig::product_digits(a.n, b.n));
  bigdig::mul(r.data(), a.data(), a.n, b.data(), b.n);
  ASSERT_EQ(significant(r.data(), r.n), mpz_digits(want)) << a.n << " x " << b.n << shape;
  ASSERT_TRUE(r.guards_intact()) << a.n << " x " << b.n << shape;
}

// Each instruction path in turn: portable, then mulx/adx where present.
class BignumPaths : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !bigdig::mul_has_mulx_adx()) GTEST_SKIP() << "no mulx/adx here";
    bigdig::mul_allow_mulx_adx(GetParam());
  }
  void TearDown() override { bigdig::mul_allow_mulx_adx(true); }
};

TEST_P(BignumPaths, ProductsMatchGmp) {
  generator g(3);
  for (int k = 0; k < 400; ++k) {
    const size_t la = k < 3 ? NEAR_LIMIT - 60 : g.length(0, k < 40 ? MAX_RANDOM : 64);
    buffer a = g.magnitude(la);
    buffer b = g.magnitude(g.length(0, k < 3 ? 40 : k < 40 ? MAX_RANDOM : 64));
    check_product(a, b);
    if (HasFatalFailure()) return;
    EXPECT_EQ(a[a.n + (a.n % 2 ? 0 : 1)], a.n % 2 ? buffer::SPARE : buffer::GUARD)
        << "an odd operand's spare slot was written";
  }
}

// Every pair of lengths up to ten limbs (each unrolled size, each odd half
// limb, each entry into the four-step row loop) in all-ones and random
// digits, and odd inner operands on both sides of the stack copy's limit.
TEST_P(BignumPaths, ProductsOfEveryShortShapeMatchGmp) {
  generator g(31);
  for (size_t la = 0; la <= 20; ++la) {
    for (size_t lb = 0; lb <= 20; ++lb) {
      buffer ones_a(la), ones_b(lb);
      for (size_t i = 0; i < la; ++i) ones_a[i] = 0xffffffff;
      for (size_t i = 0; i < lb; ++i) ones_b[i] = 0xffffffff;
      check_product(ones_a, ones_b);
      check_product(g.magnitude(la), g.magnitude(lb));
      if (HasFatalFailure()) return;
    }
  }
  for (size_t la : {253u, 255u, 256u, 257u, 259u}) {
    for (size_t lb : {9u, 10u, 11u, 255u, 257u}) check_product(g.magnitude(la), g.magnitude(lb));
  }
}

// Equal even lengths take the split product from 24 limbs: every size there
// and around, with halves that are equal, all ones, or whose difference
// changes sign, so that each sign of the middle term is taken.
TEST_P(BignumPaths, SplitProductsMatchGmp) {
  generator g(33);
  for (size_t limbs = 22; limbs <= 132; ++limbs) {
    const size_t n = 2 * limbs, h = 2 * (limbs / 2);
    for (int shape = 0; shape < 4; ++shape) {
      buffer a = g.magnitude(n), b = g.magnitude(n);
      if (shape == 1) {  // all ones
        for (size_t i = 0; i < n; ++i) a[i] = b[i] = 0xffffffff;
      } else if (shape == 2) {  // equal halves in a, the low half larger in b
        for (size_t i = 0; i < h; ++i) a[n - h + i] = a[i];
        b[n - 1] = 1;
        for (size_t i = 0; i < h; ++i) b[i] = 0xffffffff;
      }
      const char* names[] = {", random", ", all ones", ", halves equal or apart", ", random"};
      check_product(a, b, names[shape]);
      if (HasFatalFailure()) return;
    }
  }
}

TEST(BignumDigits, BothMultiplyPathsGiveTheSameDigits) {
  if (!bigdig::mul_has_mulx_adx()) GTEST_SKIP();
  generator g(4);
  for (int k = 0; k < 300; ++k) {
    buffer a = g.magnitude(g.length(1, 80)), b = g.magnitude(g.length(1, 80));
    buffer r1(bigdig::product_digits(a.n, b.n)), r2(r1.n);
    bigdig::mul_allow_mulx_adx(false);
    bigdig::mul(r1.data(), a.data(), a.n, b.data(), b.n);
    bigdig::mul_allow_mulx_adx(true);
    bigdig::mul(r2.data(), a.data(), a.n, b.data(), b.n);
    ASSERT_EQ(std::vector<digit>(r1.data(), r1.data() + r1.n),
              std::vector<digit>(r2.data(), r2.data() + r2.n));
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, BignumPaths, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "MulxAdx" : "Portable"; });

TEST(BignumDigits, OneDigitDivisionMatchesGmp) {
  generator g(5);
  for (int k = 0; k < 400; ++k) {
    buffer a = g.magnitude(k < 2 ? NEAR_LIMIT : g.length(0, MAX_RANDOM));
    digit d = k % 5 == 0 ? 1 : k % 5 == 1 ? 0xffffffff : digit(g.below(0xffffffff) + 1);
    mpz x, q, r;
    to_mpz(x, a.data(), a.n);
    mpz_tdiv_qr_ui(q, r, x, d);
    buffer qb(a.n);
    EXPECT_EQ(bigdig::divmod_1(qb.data(), a.data(), a.n, d), mpz_get_ui(r));
    EXPECT_EQ(significant(qb.data(), qb.n), mpz_digits(q));
    EXPECT_TRUE(qb.guards_intact());
    EXPECT_EQ(bigdig::mod_1(a.data(), a.n, d), mpz_get_ui(r));
    // In place, as one_bigit_div_in_place works.
    bigdig::divmod_1(a.data(), a.data(), a.n, d);
    EXPECT_EQ(significant(a.data(), a.n), mpz_digits(q));
  }
}

// Long division of a by b (b at least 2 digits), checked against GMP, with
// the working buffers at their stated sizes behind guards.
void check_long_division(const buffer& a, const buffer& b) {
  mpz x, y, q, r;
  to_mpz(x, a.data(), a.n);
  to_mpz(y, b.data(), b.n);
  mpz_tdiv_qr(q, r, x, y);
  buffer u(bigdig::dividend_work_digits(a.n)), v(bigdig::divisor_work_digits(b.n));
  buffer qb(bigdig::quotient_digits(a.n, b.n));
  bigdig::divmod(qb.data(), u.data(), v.data(), a.data(), a.n, b.data(), b.n);
  ASSERT_EQ(significant(qb.data(), qb.n), mpz_digits(q)) << a.n << " / " << b.n;
  ASSERT_EQ(significant(u.data(), u.n), mpz_digits(r)) << a.n << " / " << b.n;
  EXPECT_LE(bigdig::significant_digits(u.data(), u.n), b.n);
  EXPECT_TRUE(u.guards_intact() && v.guards_intact() && qb.guards_intact());
  if (!bigdig::shift_needed_p(b.data(), b.n)) {  // the divisor used as it stands
    buffer u2(u.n);
    bigdig::divmod(nullptr, u2.data(), const_cast<digit*>(b.data()), a.data(), a.n, b.data(), b.n);
    EXPECT_EQ(significant(u2.data(), u2.n), mpz_digits(r));
  }
}

TEST_P(BignumPaths, LongDivisionMatchesGmp) {
  generator g(6);
  for (int k = 0; k < 400; ++k) {
    buffer b = g.magnitude(g.length(2, k < 3 ? 1000 : k < 60 ? MAX_RANDOM : 40));
    buffer a = g.magnitude(k < 3 ? NEAR_LIMIT : g.length(b.n, k < 60 ? MAX_RANDOM : 90));
    check_long_division(a, b);
  }
}

// Divisors of two limbs (three or four digits) whose limbs sit at the
// edges of the three-by-two step: top limb 2^63, 2^63 + 1 or all ones (or
// short, so that the divisor is shifted), low limb 0, 1, 2^63 or all ones;
// dividends of all ones, and multiples of the divisor and their neighbours.
TEST(BignumDigits, TwoLimbDivisorsAtTheirEdges) {
  const uint64_t tops[] = {1, 0xffffffff, uint64_t(1) << 32, uint64_t(1) << 63,
                           (uint64_t(1) << 63) + 1, ~uint64_t(0)};
  const uint64_t lows[] = {0, 1, uint64_t(1) << 63, ~uint64_t(0)};
  generator g(32);
  for (uint64_t d1 : tops) {
    for (uint64_t d0 : lows) {
      buffer b(d1 >> 32 ? 4 : 3);
      b[0] = digit(d0), b[1] = digit(d0 >> 32), b[2] = digit(d1);
      if (b.n == 4) b[3] = digit(d1 >> 32);
      for (size_t la = b.n; la <= 14; ++la) {
        buffer ones(la);
        for (size_t i = 0; i < la; ++i) ones[i] = 0xffffffff;
        check_long_division(ones, b);
        // k * b - 1, k * b and k * b + 1 for a random k of la - b.n digits.
        buffer k = g.magnitude(la - b.n + 1);
        mpz x, y, prod;
        to_mpz(x, k.data(), k.n);
        to_mpz(y, b.data(), b.n);
        mpz_mul(prod, x, y);
        for (int delta : {-1, 0, 1}) {
          mpz z;
          if (delta < 0) mpz_sub_ui(z, prod, 1); else mpz_add_ui(z, prod, unsigned(delta));
          const std::vector<digit> d = digits_of(z);
          if (d.size() < b.n) continue;
          buffer a(d.size());
          std::copy(d.begin(), d.end(), a.data());
          check_long_division(a, b);
        }
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST(BignumDigits, LongDivisionInPlaceDividend) {
  generator g(7);
  for (int k = 0; k < 100; ++k) {
    buffer b = g.magnitude(g.length(2, 30));
    buffer a = g.magnitude(g.length(b.n, 60));
    mpz x, y, r;
    to_mpz(x, a.data(), a.n);
    to_mpz(y, b.data(), b.n);
    mpz_tdiv_r(r, x, y);
    buffer u(bigdig::dividend_work_digits(a.n));
    std::copy(a.data(), a.data() + a.n, u.data());
    buffer v(bigdig::divisor_work_digits(b.n));
    bigdig::divmod(nullptr, u.data(), v.data(), u.data(), a.n, b.data(), b.n);
    EXPECT_EQ(significant(u.data(), u.n), mpz_digits(r));
  }
}

// Divisors and dividends from the digits that make estimates go wrong: all
// ones, single top bits, zeros. Each rare branch must be reached and every
// result must still match.
TEST_P(BignumPaths, LongDivisionReachesEveryCorrection) {
  generator g(8);
  const digit palette[] = {0, 1, 0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff};
  const bigdig::division_counts before = bigdig::division_counters();
  for (int k = 0; k < 40000; ++k) {
    size_t lb = 2 + g.below(7), la = lb + g.below(8);
    buffer a(la), b(lb);
    for (size_t i = 0; i < la; ++i) a[i] = palette[g.below(6)];
    for (size_t i = 0; i < lb; ++i) b[i] = palette[g.below(6)];
    if (b[lb - 1] == 0) b[lb - 1] = 0x80000000;
    la = bigdig::significant_digits(a.data(), la);
    if (la < lb) continue;
    a.n = la;
    check_long_division(a, b);
    if (HasFatalFailure()) return;
  }
  const bigdig::division_counts after = bigdig::division_counters();
  EXPECT_GT(after.qhat_max, before.qhat_max);
  EXPECT_GT(after.refine_once, before.refine_once);
  EXPECT_GT(after.refine_twice, before.refine_twice);
  EXPECT_GT(after.add_back, before.add_back);
}

TEST(BignumDigits, ShiftsMatchGmp) {
  generator g(9);
  for (int k = 0; k < 400; ++k) {
    buffer a = g.magnitude(g.length(1, k < 40 ? MAX_RANDOM : 40));
    const uint64_t n = g.coin() ? g.below(70) : g.below(32 * a.n + 40);
    const bool negative = g.coin();
    mpz x, want;
    to_mpz(x, a.data(), a.n, negative);
    buffer l(bigdig::shift_left_digits(a.n, n));
    bigdig::shift_left(l.data(), a.data(), a.n, n);
    mpz_mul_2exp(want, x, n);
    EXPECT_EQ(significant(l.data(), l.n), mpz_digits(want));
    EXPECT_TRUE(l.guards_intact());
    if (n / 32 >= a.n) continue;
    buffer r(bigdig::shift_right_digits(a.n, n));
    bool lost = bigdig::shift_right(r.data(), negative, a.data(), a.n, n);
    mpz_fdiv_q_2exp(want, x, n);
    EXPECT_EQ(significant(r.data(), r.n), mpz_digits(want)) << negative << " " << n;
    EXPECT_EQ(lost, mpz_scan1(x, 0) < n);
    EXPECT_TRUE(r.guards_intact());
  }
}

TEST(BignumDigits, TwosComplementMatchesGmp) {
  generator g(10);
  for (int k = 0; k < 200; ++k) {
    buffer a = g.magnitude(g.length(1, 300));
    mpz x, m;
    to_mpz(x, a.data(), a.n);
    mpz_ui_pow_ui(m, 2, 32 * a.n);
    mpz_sub(m, m, x);
    EXPECT_FALSE(bigdig::twos_complement(a.data(), a.n));
    EXPECT_EQ(significant(a.data(), a.n), mpz_digits(m));
  }
  digit zero[2] = {0, 0};
  EXPECT_TRUE(bigdig::twos_complement(zero, 2));
}

TEST(BignumDigits, LogicalOperationsMatchGmp) {
  using op = bigdig::logical_op;
  for_pairs(11, 500, [](generator& g, buffer& a, buffer& b) {
    const bool an = a.n && g.coin(), bn = b.n && g.coin();
    mpz x, y, want;
    to_mpz(x, a.data(), a.n, an);
    to_mpz(y, b.data(), b.n, bn);
    for (op o : {op::and_op, op::or_op, op::xor_op}) {
      const bigdig::logical_shape s = bigdig::logical_result_shape(o, an, a.n, bn, b.n);
      buffer r(s.digits);
      bigdig::logical(r.data(), o, an, a.data(), a.n, bn, b.data(), b.n);
      if (o == op::and_op) mpz_and(want, x, y);
      if (o == op::or_op) mpz_ior(want, x, y);
      if (o == op::xor_op) mpz_xor(want, x, y);
      EXPECT_EQ(s.negative && sgn(want) != 0, sgn(want) < 0) << int(o);
      EXPECT_EQ(significant(r.data(), r.n), mpz_digits(want)) << int(o) << " " << an << bn;
      EXPECT_TRUE(r.guards_intact());
    }
  });
}

TEST(BignumDigits, FieldsMatchGmp) {
  generator g(12);
  for (int k = 0; k < 600; ++k) {
    buffer a = g.magnitude(g.length(1, k < 40 ? MAX_RANDOM : 30));
    const bool negative = g.coin();
    const uint64_t pos = g.coin() ? g.below(80) : g.below(32 * a.n + 100);
    const uint64_t size = g.coin() ? g.below(70) : g.below(32 * a.n + 100);
    mpz x, want;
    to_mpz(x, a.data(), a.n, negative);
    mpz_fdiv_q_2exp(want, x, pos);
    mpz_fdiv_r_2exp(want, want, size);
    const size_t rn = bigdig::field_digits(negative, a.n, pos, size);
    buffer r(rn);
    bigdig::field(r.data(), rn, negative, a.data(), a.n, pos, size);
    EXPECT_EQ(significant(r.data(), r.n), mpz_digits(want)) << negative << " " << pos << " " << size;
    EXPECT_TRUE(r.guards_intact());
  }
  // A non-negative operand's field never needs more than its own digits.
  EXPECT_EQ(bigdig::field_digits(false, 3, 0, uint64_t(1) << 59), 3u);
  EXPECT_EQ(bigdig::field_digits(false, 3, 200, 64), 0u);
}

}  // namespace
