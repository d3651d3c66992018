// The integer entries under the moving test collector: a budget so small
// that nearly every allocation collects, so each entry's intermediates move
// between its allocations (the long division's scratch, quotient and
// dividend, results of every size). Every result is checked against GMP as
// soon as it is back, and new space must walk cleanly afterwards (the tails
// that normalisation frees are covered).
#include <gtest/gtest.h>

#include "gs_area.h"
#include "kernel/gc/scavenger/verifier.h"
#include "threadctl_offsets.h"
#include "tests/kernel/objects/bignum/lisp_integers.h"


#include "tools/testworld/bignum_code.h"

namespace {

using namespace bigtest;
using lisp::make_fixnum;

class IntegerMoving : public ::testing::Test {
 protected:
  void SetUp() override {
    aw_ = &tw::AllocWorld::get();
    aw_->set_budget_cap(8 << 10);
  }
  void TearDown() override { aw_->set_budget_cap(0); }
  tw::AllocWorld* aw_ = nullptr;
};

TEST_F(IntegerMoving, FactorialUpAndDownAcrossCollections) {
  tw::World& w = aw_->world();
  // Rooted: a global collection (every fourth in the stress tree) moves or
  // frees what only C++ locals name, as it does everything below.
  const tw::root_cell up(w.function(TW_RANGE(tw_factorial)));
  const tw::root_cell down(w.function(TW_RANGE(tw_unfactorial)));
  const uint64_t before = aw_->collections();
  tw::root_cell f(tw::call1(up.get(), {make_fixnum(1000)}));
  EXPECT_GT(aw_->collections(), before + 10);
  mpz want;
  mpz_fac_ui(want, 1000);
  ASSERT_TRUE(holds(f.get(), want));
  EXPECT_EQ(tw::call1(down.get(), {f.get(), make_fixnum(1000)}), make_fixnum(1));
  EXPECT_TRUE(aw_->walk_new_space().ok);
}

TEST_F(IntegerMoving, EveryEntryGivesGmpsAnswerWhileObjectsMove) {
  tw::World& w = aw_->world();
  generator g(41);
  const uint64_t before = aw_->collections();
  struct { unsigned slot; void (*oracle)(mpz_ptr, mpz_srcptr, mpz_srcptr); bool divides; } ops[] = {
      {88, mpz_add, false}, {89, mpz_sub, false}, {90, mpz_mul, false},
      {106, mpz_tdiv_q, true}, {107, mpz_tdiv_r, true}, {186, mpz_tdiv_r, true},
      {99, mpz_and, false}, {100, mpz_ior, false}, {101, mpz_xor, false}};
  for (int k = 0; k < 60; ++k) {
    // Operands in the world's own heap: scavenges leave them in place, a
    // global collection may move them, so they are rooted.
    buffer ma = g.magnitude(g.length(15, 300)), mb = g.magnitude(g.length(1, 120));
    mpz a, b, want, rem;
    to_mpz(a, ma.data(), ma.n, g.coin());
    to_mpz(b, mb.data(), mb.n, g.coin());
    tw::root_cell rx(make_integer(a)), ry(make_integer(b));
    const lisp_obj &x = *rx, &y = *ry;  // the cells, which collections update
    for (auto& op : ops) {
      if (op.divides && sgn(b) == 0) continue;
      op.oracle(want, a, b);
      ASSERT_TRUE(holds(tw::call1(w.entry_relay(op.slot), {x, y}), want)) << op.slot;
    }
    if (sgn(b) != 0) {
      const lisp_call_result r = tw::call(w.entry_relay(91), {x, y});
          mpz_tdiv_qr(want, rem, a, b);
      ASSERT_TRUE(holds(r.values[0], want));
      ASSERT_TRUE(holds(r.values[1], rem));
    }
    const uint64_t n = g.below(300);
    mpz_mul_2exp(want, a, n);
    ASSERT_TRUE(holds(tw::call1(w.entry_relay(95), {x, make_fixnum(int64_t(n))}), want));
    mpz_fdiv_q_2exp(want, a, n);
    ASSERT_TRUE(holds(tw::call1(w.entry_relay(96), {x, make_fixnum(int64_t(n))}), want));
    mpz_fdiv_q_2exp(want, a, n);
    mpz_fdiv_r_2exp(want, want, 200);
    ASSERT_TRUE(holds(tw::call1(w.entry_relay(98), {x, make_fixnum(int64_t(n)), make_fixnum(200)}), want));
  }
  EXPECT_GT(aw_->collections(), before + 100);
  EXPECT_TRUE(aw_->walk_new_space().ok);
  // Every hole over a freed tail is where the page map says objects begin
  // (the verifier ends the process otherwise).
  gs_verify_heap("after the integer entries");
}

// bignum_rem into a buffer that lives in new space: the divisor scratch is
// made first (each divisor longer than any before), and the collection it
// causes moves the buffer before the remainder is written into it.
TEST_F(IntegerMoving, RemainderBufferFollowsItsObjectAcrossTheScratchAllocation) {
  tw::World& w = aw_->world();
  generator g(42);
  int moved = 0;
  // The thread keeps its scratch between calls: one an earlier case or
  // repeat left, longer than these divisors, would need no allocation.
  *reinterpret_cast<lisp_obj*>(w.thread_block() + THREAD_BLOCK_BIGNUM_SCRATCH_OFFSET) = aw_->nil();
  for (size_t lb : {900, 1300, 1700, 1950}) {
    buffer ma = g.magnitude(lb + 50), mb = g.magnitude(lb);
    mb[lb - 1] = 1;  // a shift: the scratch is needed
    mpz a, b, want;
    to_mpz(a, ma.data(), ma.n, true);
    to_mpz(b, mb.data(), mb.n);
    mpz_tdiv_r(want, a, b);
    mpz room;
    mpz_ui_pow_ui(room, 2, 32 * (lb + 60));
    // Rooted: the copy's collection may be a global one, which moves them.
    tw::root_cell x(make_integer(a)), y(make_integer(b));
    tw::root_cell buf(tw::call1(w.entry_relay(39), {make_integer(room)}));  // copybig: in new space
    const uint64_t before = aw_->collections();
    const lisp_obj r = tw::call1(w.entry_relay(186), {x.get(), y.get(), buf.get()});
      moved += aw_->collections() > before;
    ASSERT_TRUE(holds(r, want)) << lb;
    EXPECT_EQ(r, buf.get()) << "written into the buffer, wherever it went";
  }
  EXPECT_GT(moved, 0) << "no collection ran inside bignum_rem";
}

// A bignum in new space shortened so that the freed tail begins exactly on
// a page boundary: the page map must name the hole as that page's first
// object, or the verifier (and any walker starting from the map) misreads it.
TEST_F(IntegerMoving, AHoleOnAPageBoundaryIsThatPagesFirstObject) {
  tw::World& w = aw_->world();
  aw_->set_budget_cap(0);
  std::vector<bigdig::digit> d(3000, 0x5a5a5a5a);
  mpz a;
  to_mpz(a, d.data(), d.size());
  tw::root_cell big(tw::call1(w.entry_relay(39), {make_integer(a)}));  // copybig: new space
  const uint64_t start = lisp::object_start(big.get());
  const uint64_t boundary = (start + kGsPageBytes) & ~(kGsPageBytes - 1);
  ASSERT_LT(boundary, start + 8 + 4 * d.size()) << "the object spans a page boundary";
  // Keep the digits that end the object just below the boundary.
  const size_t units = (boundary - start) / 16;
  const size_t keep = 4 * units - 5;
  bigdig::digit* digits = bignum::digits(big.get());
  std::fill(digits + keep, digits + d.size(), 0);
  ASSERT_EQ(tw::call1(w.entry_relay(187), {big.get()}), big.get());
  EXPECT_EQ(bignum::count(big.get()), keep);
  EXPECT_EQ(*pagemap_word(GsNewPagemap, boundary), boundary);
  gs_verify_heap("after a bignum was shortened to a page boundary");
}

}  // namespace
