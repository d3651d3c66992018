// The generic integer entries called from Lisp code of the test world,
// against GMP: the boundary values of fixnums and digits, random operands of
// both signs up to 2000 digits (fixnum and bignum mixes), every result in
// normal form inside the heap; the division entries' values and errors; and
// code vectors that run 1000! up by integer_multiply and back down by
// integer_truncate.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "global_table_offsets.h"
#include "internal_error_codes.h"
#include "tests/kernel/objects/bignum/lisp_integers.h"

#include "tools/testworld/bignum_code.h"

namespace {

using namespace bigtest;

// Operands are built in the world's heap and held by C++ locals (results
// are checked as soon as they return): the collections these tests cause
// are scavenges. The moving collector's own test roots its operands.
class ScavengesOnly : public ::testing::Environment {
  void SetUp() override { guard_ = std::make_unique<tw::scavenges_only>(); }
  void TearDown() override { guard_.reset(); }
  std::unique_ptr<tw::scavenges_only> guard_;
};
const auto* const scavenges_only_environment = ::testing::AddGlobalTestEnvironment(new ScavengesOnly);
// What a case built in the world's heap is dead when it ends: a global
// collection then frees it, or repeated runs in one process fill the heap.
class FreeWhatACaseBuilt : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override { tw::AllocWorld::get().collect_global_now(); }
};
const bool free_what_a_case_built = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreeWhatACaseBuilt);
  return true;
}();
using lisp::make_fixnum;

enum slot : unsigned {
  ADD = 88, SUB = 89, MUL = 90, DIVIDE = 91, SHIFT_LEFT = 95, SHIFT_RIGHT = 96,
  INTEGER_LENGTH = 97, LDB = 98, AND = 99, OR = 100, XOR = 101, NOT = 102,
  TRUNCATE = 106, REM = 107, BIG_EXTRACT = 119, BIGNUM_REM = 186,
};

lisp_call_result call(unsigned s, std::initializer_list<lisp_obj> args) {
  return tw::call(W().entry_relay(s), args);
}
lisp_obj call1(unsigned s, std::initializer_list<lisp_obj> args) { return call(s, args).values[0]; }

// Boundary values: fixnum limits, digit and limb boundaries, 2^63 and 2^64,
// and 2^p - 1 (all-ones limbs, whose neighbours carry or borrow through
// every limb; as divisors, top bit set or unset).
std::vector<lisp_obj> edge_values() {
  std::vector<lisp_obj> out;
  mpz z;
  auto add = [&](int sign, unsigned pow2, int delta) {
    mpz_ui_pow_ui(z, 2, pow2);
    if (delta >= 0) mpz_add_ui(z, z, unsigned(delta)); else mpz_sub_ui(z, z, unsigned(-delta));
    if (sign < 0) mpz_neg(z, z);
    out.push_back(make_integer(z));
  };
  for (int sign : {1, -1}) {
    for (unsigned p : {32u, 60u, 61u, 63u, 64u, 96u, 128u, 192u, 256u}) {
      for (int d : {-1, 0, 1}) add(sign, p, d);
    }
  }
  for (int64_t v : {int64_t(0), int64_t(1), int64_t(-1), int64_t(2), int64_t(7), int64_t(-32), int64_t(64), int64_t(0xffffffff)}) out.push_back(make_integer(v));
  return out;
}

// Random integers: mostly fixnums and short bignums, a few up to 2000 digits.
lisp_obj random_integer(generator& g, bool big) {
  buffer m = g.magnitude(big ? g.length(0, 2000) : g.length(0, 6));
  mpz z;
  to_mpz(z, m.data(), m.n, g.coin());
  if (!big && g.below(3) == 0) mpz_fdiv_q_2exp(z, z, 32 * m.n - 40);  // fixnum sized
  return make_integer(z);
}

using binary_oracle = std::function<void(mpz_ptr, mpz_srcptr, mpz_srcptr)>;
struct binary_case {
  const char* name;
  unsigned slot;
  binary_oracle oracle;
  bool divides;
};

const binary_case BINARY[] = {
    {"add", ADD, mpz_add, false},
    {"subtract", SUB, mpz_sub, false},
    {"multiply", MUL, mpz_mul, false},
    {"truncate", TRUNCATE, mpz_tdiv_q, true},
    {"rem", REM, mpz_tdiv_r, true},
    {"bignum_rem", BIGNUM_REM, mpz_tdiv_r, true},
    {"and", AND, mpz_and, false},
    {"or", OR, mpz_ior, false},
    {"xor", XOR, mpz_xor, false},
};

void check_binary(const binary_case& c, lisp_obj x, lisp_obj y) {
  mpz a, b, want;
  read_integer(a, x);
  read_integer(b, y);
  if (c.divides && sgn(b) == 0) return;
  c.oracle(want, a, b);
  EXPECT_TRUE(holds(call1(c.slot, {x, y}), want)) << c.name;
  if (c.slot == DIVIDE) return;
}

void check_divide(lisp_obj x, lisp_obj y) {
  mpz a, b, q, r;
  read_integer(a, x);
  read_integer(b, y);
  if (sgn(b) == 0) return;
  mpz_tdiv_qr(q, r, a, b);
  const lisp_call_result res = call(DIVIDE, {x, y});
  ASSERT_EQ(res.carry, 1u) << "two values with the carry flag";
  EXPECT_EQ(res.rax, 2u * 8);
  EXPECT_TRUE(holds(res.values[0], q));
  EXPECT_TRUE(holds(res.values[1], r));
}

TEST(IntegerEntries, BoundaryValuesMatchGmp) {
  const std::vector<lisp_obj> edges = edge_values();
  for (const binary_case& c : BINARY) {
    for (lisp_obj x : edges) {
      for (lisp_obj y : edges) check_binary(c, x, y);
    }
  }
  for (lisp_obj x : edges) {
    for (lisp_obj y : edges) check_divide(x, y);
  }
}

TEST(IntegerEntries, RandomOperandsMatchGmp) {
  generator g(21);
  for (int k = 0; k < 150; ++k) {
    const bool big = k % 10 == 0;
    lisp_obj x = random_integer(g, big), y = random_integer(g, k % 20 == 0);
    for (const binary_case& c : BINARY) check_binary(c, x, y);
    check_divide(x, y);
    check_divide(y, x);
  }
}

// The boundary values and `count` random integers, each with its value.
template <class F>
void for_samples(uint64_t seed, int count, F f) {
  generator g(seed);
  std::vector<lisp_obj> xs = edge_values();
  for (int k = 0; k < count; ++k) xs.push_back(random_integer(g, k % 8 == 0));
  for (lisp_obj x : xs) {
    mpz a;
    read_integer(a, x);
    f(x, a);
  }
}

TEST(IntegerEntries, ShiftsMatchGmp) {
  for_samples(22, 40, [](lisp_obj x, mpz& a) {
    mpz want;
    read_integer(a, x);
    for (uint64_t n : {0, 1, 3, 5, 31, 32, 33, 59, 60, 61, 63, 64, 65, 100, 200}) {
      mpz_mul_2exp(want, a, n);
      EXPECT_TRUE(holds(call1(SHIFT_LEFT, {x, make_fixnum(int64_t(n))}), want)) << n;
      mpz_fdiv_q_2exp(want, a, n);
      EXPECT_TRUE(holds(call1(SHIFT_RIGHT, {x, make_fixnum(int64_t(n))}), want)) << n;
    }
    mpz_fdiv_q_2exp(want, a, 100000);
    EXPECT_TRUE(holds(call1(SHIFT_RIGHT, {x, make_fixnum(100000)}), want));
  });
}

TEST(IntegerEntries, LengthNotAndFieldsMatchGmp) {
  for_samples(23, 60, [](lisp_obj x, mpz& a) {
    mpz want;
    mpz_com(want, a);
    EXPECT_TRUE(holds(call1(NOT, {x}), want));
    const mpz_srcptr m = sgn(a) < 0 ? want.z : a.z;  // -x - 1 for negative x
    const int64_t len = sgn(m) == 0 ? 0 : int64_t(mpz_sizeinbase(m, 2));
    EXPECT_EQ(call1(INTEGER_LENGTH, {x}), make_fixnum(len));
    for (uint64_t pos : {0, 1, 8, 31, 32, 60, 61, 64, 95, 200}) {
      for (uint64_t size : {0, 1, 8, 32, 33, 59, 60, 61, 64, 100, 300}) {
        mpz_fdiv_q_2exp(want, a, pos);
        mpz_fdiv_r_2exp(want, want, size);
        EXPECT_TRUE(holds(call1(LDB, {x, make_fixnum(int64_t(pos)), make_fixnum(int64_t(size))}), want))
            << pos << " " << size;
      }
    }
  });
}

// Cases the entries' descriptions single out.
TEST(IntegerEntries, DescribedEdgeCases) {
  mpz z;
  mpz_ui_pow_ui(z, 2, 60);
  const lisp_obj two60 = make_integer(z);
  EXPECT_TRUE(holds(call1(ADD, {make_fixnum(lisp::MOST_POSITIVE_FIXNUM), make_fixnum(1)}), z));
  mpz_neg(z, z);
  mpz_sub_ui(z, z, 1);
  const lisp_obj below = make_integer(z);  // -2^60 - 1
  EXPECT_TRUE(holds(call1(ADD, {make_fixnum(lisp::MOST_NEGATIVE_FIXNUM), make_fixnum(-1)}), z));
  mpz_ui_pow_ui(z, 2, 60);
  EXPECT_TRUE(holds(call1(NOT, {below}), z)) << "logical_not of -2^60 - 1 is 2^60";
  // A bignum by 32 is a shift by 5; by 64 a multiplication; by 1 itself.
  mpz_ui_pow_ui(z, 3, 70);
  const lisp_obj big = make_integer(z);
  EXPECT_EQ(call1(MUL, {make_fixnum(1), big}), big);
  mpz want;
  mpz_mul_ui(want, z, 32);
  EXPECT_TRUE(holds(call1(MUL, {big, make_fixnum(32)}), want));
  EXPECT_TRUE(holds(call1(SHIFT_LEFT, {big, make_fixnum(5)}), want));
  mpz_mul_ui(want, z, 64);
  EXPECT_TRUE(holds(call1(MUL, {make_fixnum(64), big}), want));
  EXPECT_EQ(call1(SHIFT_RIGHT, {make_fixnum(-1), make_fixnum(1000)}), make_fixnum(-1));
  EXPECT_EQ(call1(SHIFT_RIGHT, {below, make_fixnum(1000)}), make_fixnum(-1));
  EXPECT_EQ(call1(INTEGER_LENGTH, {make_fixnum(-1)}), make_fixnum(0));
  mpz_ui_pow_ui(z, 2, 61);
  EXPECT_EQ(call1(INTEGER_LENGTH, {make_integer(z)}), make_fixnum(62));
  mpz_neg(z, z);
  EXPECT_EQ(call1(INTEGER_LENGTH, {make_integer(z)}), make_fixnum(61));
  EXPECT_EQ(call1(LDB, {make_fixnum(-1), make_fixnum(0), make_fixnum(8)}), make_fixnum(255));
  mpz_ui_pow_ui(z, 3, 70);
  EXPECT_TRUE(holds(call1(AND, {make_fixnum(-1), big}), z)) << "and with -1: the other operand";
  mpz_ui_pow_ui(z, 2, 60);
  mpz_neg(z, z);
  mpz_sub_ui(z, z, 1);
  EXPECT_TRUE(holds(call1(OR, {below, make_fixnum(0)}), z)) << "or with 0";
  EXPECT_EQ(call1(XOR, {big, big}), make_fixnum(0));
  // a / a and -a / a.
  mpz_ui_pow_ui(z, 3, 70);
  mpz_neg(z, z);
  check_divide(big, big);
  check_divide(make_integer(z), big);
  check_divide(two60, two60);
}

TEST(IntegerEntries, TwoFixnumOverflowsMakeBignums) {
  struct { unsigned s; int64_t x, y; } cases[] = {
      {ADD, lisp::MOST_POSITIVE_FIXNUM, lisp::MOST_POSITIVE_FIXNUM},
      {SUB, lisp::MOST_NEGATIVE_FIXNUM, lisp::MOST_POSITIVE_FIXNUM},
      {MUL, lisp::MOST_NEGATIVE_FIXNUM, lisp::MOST_NEGATIVE_FIXNUM},
      {MUL, lisp::MOST_POSITIVE_FIXNUM, -3},
      {MUL, int64_t(1) << 31, int64_t(1) << 29},
      {SHIFT_LEFT, 3, 59},
      {SHIFT_LEFT, -5, 60},
      {SHIFT_LEFT, 1, 61},
  };
  for (auto c : cases) {
    mpz a, b, want;
    mpz_set_si(a, c.x);
    mpz_set_si(b, c.y);
    if (c.s == ADD) mpz_add(want, a, b);
    if (c.s == SUB) mpz_sub(want, a, b);
    if (c.s == MUL) mpz_mul(want, a, b);
    if (c.s == SHIFT_LEFT) mpz_mul_2exp(want, a, uint64_t(c.y));
    EXPECT_TRUE(holds(call1(c.s, {make_fixnum(c.x), make_fixnum(c.y)}), want)) << c.s;
  }
}

TEST(IntegerEntries, DivisionByZeroRaisesSeventeenWithTheDividend) {
  const lisp_obj big = make_integer(int64_t(1) << 62 | 5);
  for (unsigned s : {unsigned(DIVIDE), unsigned(TRUNCATE), unsigned(REM)}) {
    for (lisp_obj x : {make_fixnum(7), big}) {
      W().reset_internal_errors(make_fixnum(99));
      EXPECT_EQ(call1(s, {x, make_fixnum(0)}), make_fixnum(99)) << "the error function's value";
      EXPECT_EQ(W().internal_error_calls(), 1u);
      EXPECT_EQ(tw_ie_log[2], make_fixnum(IE_DIVISION_BY_ZERO));
      EXPECT_EQ(tw_ie_log[3], W().nil()) << "not continuable";
      EXPECT_EQ(tw_ie_log[4], x);
    }
  }
}

TEST(IntegerEntries, LdbRefusesAByteSpecifierOfNegativesOrNonFixnums) {
  const lisp_obj big = make_integer(int64_t(1) << 62);
  struct { lisp_obj pos, size; } cases[] = {
      {make_fixnum(-1), make_fixnum(8)}, {make_fixnum(0), make_fixnum(-8)},
      {big, make_fixnum(8)}, {make_fixnum(3), W().nil()}};
  for (auto c : cases) {
    W().reset_internal_errors(make_fixnum(5));
    EXPECT_EQ(call1(LDB, {make_fixnum(255), c.pos, c.size}), make_fixnum(5));
    EXPECT_EQ(W().internal_error_calls(), 1u);
    EXPECT_EQ(tw_ie_log[2], make_fixnum(IE_LDB_ARGUMENT));
    EXPECT_EQ(tw_ie_log[4], c.pos);
    EXPECT_EQ(tw_ie_log[5], c.size);
  }
}

TEST(IntegerEntries, FactorialUpByMultiplyAndDownByTruncate) {
  const lisp_obj up = W().function(TW_RANGE(tw_factorial));
  const lisp_obj down = W().function(TW_RANGE(tw_unfactorial));
  const lisp_obj f = tw::call1(up, {make_fixnum(1000)});
  mpz want;
  mpz_fac_ui(want, 1000);
  ASSERT_TRUE(holds(f, want));
  EXPECT_EQ(tw::call1(down, {f, make_fixnum(1000)}), make_fixnum(1));
}

}  // namespace
