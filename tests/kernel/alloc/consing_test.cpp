// Conses: the fast entries and lisp_cons on the thread's cons page, page
// headers, lists built by a code vector through slot 0 across many moving
// collections, annotating consing.
#include <vector>

#include "alloc_fixture.h"
#include "gs_area.h"

using namespace lisp;
using namespace alloc_test;

namespace {

class Consing : public AllocTest {};

// The list (0 1 ... n-1), every element in place.
void expect_iota(tw::World& w, lisp_obj list, int64_t n) {
  int64_t i = 0;
  for (; consp(list) && i < n; ++i, list = w.cdr(list)) ASSERT_EQ(w.car(list), make_fixnum(i));
  EXPECT_EQ(i, n);
  EXPECT_EQ(list, w.nil());
}

TEST_F(Consing, CodeVectorBuildsLongListsOverManyCollections) {
  tw::World& w = aw_->world();
  // Rooted: a global collection may move the function between the calls.
  tw::root_cell f(w.function(TW_RANGE(tw_build_list)));
  aw_->set_budget_cap(256 << 10);
  uint64_t before = aw_->collections();
  tw::root_cell keep(tw::call1(f.get(), {make_fixnum(100000)}));
  EXPECT_GT(aw_->collections(), before + 5);
  expect_iota(w, keep.get(), 100000);
  // A second list while the first stays rooted: both survive further moves.
  lisp_obj second = tw::call1(f.get(), {make_fixnum(50000)});
  expect_iota(w, second, 50000);
  expect_iota(w, keep.get(), 100000);
}

TEST_F(Consing, APageHolds507ConsesWithExactHeader) {
  tw::World& w = aw_->world();
  aw_->collect_now();  // the thread has no page now
  EXPECT_EQ(tbw(THREAD_BLOCK_CONSINFO_PAGE_OFFSET), 0u);
  lisp_obj f = w.function(TW_RANGE(tw_build_list));
  lisp_obj l = tw::call1(f, {make_fixnum(CONS_PAGE_CONSES)});
  uint64_t stamp = gs_generation_stamp();  // after any collection of the first cons
  uint64_t page = tbw(THREAD_BLOCK_CONSINFO_PAGE_OFFSET);
  ASSERT_NE(page, 0u);
  // The last cons made is the list's head; the first (the page's first
  // cons, made by lisp_cons) holds n - 1.
  auto* p = reinterpret_cast<cons_page*>(page);
  EXPECT_EQ(p->owner, tb_ - THREAD_BLOCK_FROM_RECORD + THREAD_OBJECT_FROM_RECORD);
  EXPECT_EQ(p->fill, page + 0x2000);
  EXPECT_EQ(p->first, page + 0x50);
  EXPECT_EQ(p->limit, page + 0x2000);
  EXPECT_EQ(p->kind, 0u);
  EXPECT_EQ(p->displacement, 0);
  EXPECT_EQ(p->fence_fill, 0u);
  EXPECT_EQ(p->generation, stamp);
  EXPECT_EQ(p->queue_link, 0u);
  EXPECT_EQ(p->rescan_from, 0u);
  EXPECT_EQ(p->conses[0][0], make_fixnum(CONS_PAGE_CONSES - 1));
  EXPECT_EQ(l, page + 0x2000 - 16 + 0x11);
  EXPECT_EQ(tbw(THREAD_BLOCK_CONSINFO_NEXT_OFFSET), tbw(THREAD_BLOCK_CONSINFO_LIMIT_OFFSET));
  EXPECT_EQ(tbw(THREAD_BLOCK_CONSINFO_LIMIT_OFFSET), page + 0x2000 + 0x11);
  // The next cons releases the full page and starts a new one below it
  // (in the stress tree, after a collection has emptied the half).
  uint64_t collections = aw_->collections();
  lisp_obj c = slot1(0, {make_fixnum(7), nil_});
  uint64_t page2 = tbw(THREAD_BLOCK_CONSINFO_PAGE_OFFSET);
  EXPECT_EQ(page2, GsNewAllocationArea[kNewAreaConsFrontier]);
  EXPECT_EQ(c, page2 + 0x61);
  EXPECT_EQ(w.car(c), make_fixnum(7));
  if (aw_->collections() == collections) {
    EXPECT_EQ(page2, page - 0x2000);
    EXPECT_EQ(p->owner, 0u);
    EXPECT_EQ(p->fill, page + 0x2000);
  }
}

TEST_F(Consing, LispConsOnAPartlyUsedPageKeepsOnlyTheUsedPart) {
  // Regression: slot 69 called with room left on the page marked every cons
  // up to the limit used, though the rest was never written.
  slot1(0, {make_fixnum(1), nil_});
  uint64_t page = tbw(THREAD_BLOCK_CONSINFO_PAGE_OFFSET);
  uint64_t next_cell = tbw(THREAD_BLOCK_CONSINFO_NEXT_OFFSET) - 0x11;
  uint64_t collections = aw_->collections();
  lisp_obj c = slot1(69, {make_fixnum(2), nil_});
  ASSERT_TRUE(consp(c));
  EXPECT_EQ(aw_->world().car(c), make_fixnum(2));
  // After a collection the old page is gone, and the new one may sit at the
  // same address (a global collection can leave the same half allocating).
  if (aw_->collections() == collections) {
    EXPECT_NE(tbw(THREAD_BLOCK_CONSINFO_PAGE_OFFSET), page);
    EXPECT_EQ(reinterpret_cast<cons_page*>(page)->fill, next_cell);
  }
}

TEST_F(Consing, TheGcRuntimeRangeHoldsItsMembersInOrder) {
  const char* order[] = {"start_of_gc_runtime",
                         "qcons",
                         "tcons",
                         "mcons",
                         "smp_release_blocked_gc",
                         "smp_await_gc_release",
                         "lchkstk",
                         "end_of_gc_runtime"};
  const uint8_t* prev = nullptr;
  for (const char* name : order) {
    const uint8_t* a = tw::kernel_symbol(name);
    if (prev) {
      EXPECT_LT(prev, a) << name;
    }
    prev = a;
  }
  // Inside the runtime range that the trap analysis knows.
  EXPECT_LT(tw::kernel_symbol("get_frameptr"), tw::kernel_symbol("start_of_gc_runtime"));
  EXPECT_LT(tw::kernel_symbol("end_of_gc_runtime"), tw::kernel_symbol("end_of_smp_runtime"));
}

TEST_F(Consing, FastEntriesMakeIdenticalConsesAndTconsReloadsTheFunction) {
  tw::World& w = aw_->world();
  for (unsigned k : {0u, 134u, 155u}) {
    lisp_obj c = slot1(k, {make_fixnum(k), make_fixnum(1)});
    ASSERT_TRUE(consp(c));
    EXPECT_EQ(w.car(c), make_fixnum(k));
    EXPECT_EQ(w.cdr(c), make_fixnum(1));
  }
}

// A single value comes back with the carry flag clear: from the fast path,
// from lisp_cons at each page's end and at the first cons after a
// collection, through each of the three slots.
TEST_F(Consing, EveryConsReturnsWithTheCarryClear) {
  tw::World& w = aw_->world();
  const uint8_t* loops[][2] = {{tw_cons_carry_q, tw_cons_carry_q_end},
                               {tw_cons_carry_t, tw_cons_carry_t_end},
                               {tw_cons_carry_m, tw_cons_carry_m_end}};
  for (auto& l : loops) {
    aw_->collect_now();  // the thread has no page: the first cons is lisp_cons's
    lisp_obj f = w.function(tw::code_range{l[0], l[1]});
    EXPECT_EQ(tw::call1(f, {make_fixnum(3 * CONS_PAGE_CONSES + 7)}), make_fixnum(0));
  }
}

TEST_F(Consing, AnnotatingConsingSwitchesSlotsByCount) {
  uint64_t* slots = reinterpret_cast<uint64_t*>(nil_ + 7);
  auto normal = [&] { return slots[0] == uint64_t(&qcons) && slots[134] == uint64_t(&tcons); };
  auto annotating = [&] { return slots[0] == uint64_t(&mcons) && slots[134] == uint64_t(&mcons); };
  ASSERT_TRUE(normal());
  EXPECT_EQ(slot1(157, {}), make_fixnum(1));
  EXPECT_EQ(tbw(THREAD_BLOCK_ANNOTATING_CONSING_OFFSET), make_fixnum(1));
  EXPECT_EQ(slot1(157, {}), nil_);
  EXPECT_EQ(slot1(156, {}), nil_);
  EXPECT_TRUE(annotating());
  EXPECT_EQ(slot1(156, {}), nil_);
  EXPECT_TRUE(normal());
  EXPECT_EQ(tbw(THREAD_BLOCK_ANNOTATING_CONSING_OFFSET), nil_);
  // Off without on: the count goes to 1 and the slots stay; the next on
  // brings it back to 0 without switching; only the one after switches.
  slot1(156, {});
  EXPECT_TRUE(normal());
  EXPECT_EQ(slot1(157, {}), nil_);
  EXPECT_TRUE(normal());
  EXPECT_EQ(slot1(157, {}), make_fixnum(1));
  EXPECT_TRUE(annotating());
  slot1(156, {});
  EXPECT_TRUE(normal());
}

}  // namespace
