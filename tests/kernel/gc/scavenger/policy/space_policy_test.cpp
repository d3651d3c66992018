// The space policy through real scavenges, with the heap verifier before and
// after every one: the minimum-free arithmetic, growth in place (one flip
// late when the allocation half is the upper one), new space moved above a
// break that grew past it, shrink, hiding with letter c, letter g turning an
// old growth into a global collection, the deferred new growth while many
// tenures wait, injected failures of the heap break, and the fence between
// closed and open old areas.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "global_table_offsets.h"
#include "kernel/gc/scavenger/space_policy.h"
#include "kernel/gc/scavenger/verifier.h"
#include "kernel/startup/heaps.h"
#include "tests/kernel/gc/scavenger/gc_test_heap.h"
#include "tools/testworld/alloc_world.h"

using namespace lisp;
using gct::W;

extern "C" int64_t GsWorstCasePagesize(void);

namespace {

bool lower_half_allocates() { return GsNewAllocationArea[kNewAreaStart] < GsNewScavengeToArea; }

uint64_t area_count() {
  uint64_t n = 0;
  for (uint64_t a = GsOldAreas; a != 0; a = reinterpret_cast<gs_area*>(a)->next) ++n;
  return n;
}

uint64_t used_new() {
  return (gs_bump_cell() - GsNewOther1) +
         (GsNewAllocationArea[kNewAreaEnd] - GsNewAllocationArea[kNewAreaConsFrontier]);
}

// Every policy setting a test may change, restored after it.
struct Saved {
  uint64_t flags = GsCtlFlags, percent = GsMinFreeNewPercent, exp_new = GsExpFreeNewPercent;
  uint64_t other = GsMinFreeNewOther, pages = GsMinFreeNewPageSpace, quantum = GsNewQuantum;
  uint64_t old_other = GsMinFreeOldOther;
  ~Saved() {
    GsCtlFlags = flags;
    GsMinFreeNewPercent = percent;
    GsExpFreeNewPercent = exp_new;
    GsMinFreeNewOther = other;
    GsMinFreeNewPageSpace = pages;
    GsNewQuantum = quantum;
    GsMinFreeOldOther = old_other;
    gs_policy_sbrk = heap_gssbrk;
    GsNewExpansion = GsOldExpansion = GsNewShrinkage = GsOldShrinkage = 0;
  }
};

class Policy : public ::testing::Test {
 public:
  // The cases check the scavenge's sizing of the spaces; in the stress tree
  // the count of collections the cases before left would put a global
  // collection in place of any one.
  tw::scavenges_only scavenges_;
  void SetUp() override {
    tw::World::get();
    gs_verify_collections = 1;
    gct::collect();
  }
  void TearDown() override { gs_verify_collections = 0; }
  // A rooted chain of vectors holding fixnums, checked after each change.
  void hold(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      uint64_t* o = heap_.other(32);
      o[0] = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, 2);
      o[1] = make_fixnum(int64_t(i));
      o[2] = roots_[0];
      roots_[0] = uint64_t(o) + 0x12;
    }
    held_ = n;
  }
  void check_held() {
    lisp_obj v = roots_[0];
    for (size_t i = held_; i-- > 0;) {
      ASSERT_TRUE(otherp(v));
      ASSERT_EQ(object_words(v)[1], make_fixnum(int64_t(i)));
      v = object_words(v)[2];
    }
  }
  // Collects until the allocation half is the lower (or upper) one.
  void flip_to(bool lower) {
    for (int i = 0; i < 2 && lower_half_allocates() != lower; ++i) gct::collect();
    ASSERT_EQ(lower_half_allocates(), lower);
  }
  tw::World& world_ = tw::World::get();
  gct::NewSpace heap_;
  gct::Roots roots_{1};
  size_t held_ = 0;
};

TEST_F(Policy, MinimumFreeNewSpaceFollowsThePercentageOrTheFixedTerms) {
  Saved saved;
  // Exactly 1 MB in use: fill the rest with one vector.
  uint64_t used = used_new();
  ASSERT_LT(used + 64, uint64_t{1} << 20);
  uint64_t bytes = (uint64_t{1} << 20) - used - 16;
  uint64_t* filler = heap_.other(bytes);
  filler[0] = TYPE_LONG_UB64_VECTOR;
  filler[1] = make_fixnum(int64_t(bytes / 8 - 2));
  ASSERT_EQ(used_new(), uint64_t{1} << 20);
  struct Case {
    uint64_t percent, other, pages, needed;
    int64_t expect;
  } cases[] = {
      // The percentage wins: (1 MB / 75) * 100 - 1 MB, over 341 KB.
      {25, 0x20000, 0x20000, 0, (1048576 / 75) * 100 - 1048576},
      // The fixed terms win: needed + both minimums.
      {25, 0x100000, 0x20000, 0, 0x120000},
      {0, 0x20000, 0x20000, 4096, 4096 + 0x40000},
      {50, 0, 0, 1048576, (2097152 / 50) * 100 - 1048576},
  };
  for (const Case& c : cases) {
    GsMinFreeNewPercent = c.percent;
    GsMinFreeNewOther = c.other;
    GsMinFreeNewPageSpace = c.pages;
    EXPECT_EQ(gsgc_min_newavl(c.needed, 0), c.expect) << c.percent << " " << c.other;
  }
  EXPECT_GT((1048576 / 75) * 100 - 1048576, 341 * 1024);
  // Growth: twice the larger of the shortfall and the expansion target.
  GsMinFreeNewPercent = 25;
  GsExpFreeNewPercent = 35;
  GsMinFreeNewOther = GsMinFreeNewPageSpace = 0x20000;
  int64_t budget = gs_budget_cell(), a = 1048576;
  int64_t min = gsgc_min_newavl(0, 0);
  int64_t target = a / 65 * 100 - budget - a;
  EXPECT_EQ(gsgc_min_newavl(0, 1), 2 * std::max(min - budget, target));
}

// A growth asked while the upper half allocates waits one flip; in place it
// adds the quantum-rounded growth to the top and splits it between halves.
TEST_F(Policy, GrowthInPlaceWaitsForTheLowerHalf) {
  Saved saved;
  hold(200);
  flip_to(false);
  uint64_t top = GsNewTop, semi = GsNewSemiSize;
  ASSERT_EQ(heap_gssbrk(0), top);
  GsNewExpansion = 3 * GsNewQuantum - 100;
  gct::collect();
  EXPECT_EQ(GsNewTop, top) << "not while the upper half allocates";
  EXPECT_NE(GsNewExpansion, 0u);
  check_held();
  gct::collect();
  EXPECT_EQ(GsNewTop, top + 3 * GsNewQuantum);
  EXPECT_EQ(GsNewSemiSize, semi + 3 * GsNewQuantum / 2);
  EXPECT_EQ(GsNewExpansion, 0u);
  EXPECT_EQ(heap_gssbrk(0), GsNewTop);
  check_held();
  // Old growth in the same step: the front of the evacuated half becomes an
  // old area and the fence rises to the new halves.
  flip_to(true);
  uint64_t areas = area_count(), a = GsNewAllocationArea[kNewAreaStart];
  GsOldExpansion = GsNewQuantum;
  GsOldAreaType = 0;
  gct::collect();
  EXPECT_EQ(area_count(), areas + 1);
  EXPECT_EQ(GsNewFence, a + GsNewQuantum);
  EXPECT_EQ(global_cell(tw::World::get().nil(), GC_NEW_SPACE_FENCE), GsNewFence);
  check_held();
}

// The heap grew above new space: new space moves above the break and the
// whole present new space becomes one old area.
TEST_F(Policy, NewSpaceMovesAboveABreakThatGrewPastIt) {
  Saved saved;
  hold(300);
  uint64_t top = GsNewTop, semi = GsNewSemiSize, areas = area_count();
  uint64_t lower = std::min(GsNewAllocationArea[kNewAreaStart], GsNewScavengeToArea);
  ASSERT_EQ(heap_gssbrk(0x3000), top);  // someone else's growth, not page-rounded
  GsNewExpansion = GsNewQuantum;
  gct::collect();
  uint64_t page = uint64_t(GsWorstCasePagesize());
  uint64_t start = (top + 0x3000 + page - 1) / page * page;
  EXPECT_EQ(std::min(GsNewAllocationArea[kNewAreaStart], GsNewScavengeToArea), start);
  EXPECT_EQ(GsNewSemiSize, semi + GsNewQuantum / 2);
  EXPECT_EQ(GsNewTop, start + 2 * GsNewSemiSize);
  EXPECT_EQ(area_count(), areas + 1);
  EXPECT_EQ(GsLastOldArea, lower);
  EXPECT_EQ(reinterpret_cast<gs_area*>(lower)->end, lower + 2 * semi);
  EXPECT_EQ(GsNewFence, start);
  check_held();
  gct::collect();
  check_held();
}

TEST_F(Policy, AShrinkGivesBackTheTopAndKeepsEverything) {
  Saved saved;
  hold(100);
  flip_to(false);
  uint64_t top = GsNewTop, semi = GsNewSemiSize;
  GsNewShrinkage = 2 * GsNewQuantum;
  gct::collect();
  EXPECT_EQ(GsNewSemiSize, semi - 2 * GsNewQuantum);
  EXPECT_EQ(GsNewTop, top - 4 * GsNewQuantum);
  EXPECT_EQ(heap_gssbrk(0), GsNewTop);
  EXPECT_EQ(GsNewFence, GsNewAllocationArea[kNewAreaStart]);
  check_held();
  gct::collect();
  check_held();
}

// gsgc_short_space on its own: with the percentage off the minimum is the
// fixed terms, so the excess over it is chosen exactly.
TEST_F(Policy, LetterCHidesAnExcessOfAPageOrMoreAndRevealsWhatIsShort) {
  Saved saved;
  GsMinFreeNewPercent = 0;
  GsMinFreeNewPageSpace = 0;
  auto set_excess = [](int64_t excess) {
    GsMinFreeNewOther = uint64_t(gs_budget_cell() + int64_t(GsNewHidden) - excess);
  };
  struct Case {
    const char* what;
    bool letter_c;
    int64_t excess;
    uint64_t hidden;
  } cases[] = {
      {"1 MB more than the minimum", true, 1 << 20, 1 << 20},
      {"less than a page", true, 4096, 0},
      {"without letter c", false, 1 << 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GsCtlFlags = c.letter_c ? (saved.flags | kCtlHide) : (saved.flags & ~uint64_t{kCtlHide});
    set_excess(c.excess);
    int64_t total = gs_budget_cell() + int64_t(GsNewHidden);
    EXPECT_EQ(gsgc_short_space(0, 0), 0);
    EXPECT_EQ(GsNewHidden, c.hidden);
    EXPECT_EQ(gs_budget_cell() + int64_t(GsNewHidden), total);
  }
  // Short by three pages and a bit: revealed in whole pages.
  GsCtlFlags = saved.flags | kCtlHide;
  set_excess(1 << 20);
  gsgc_short_space(0, 0);
  ASSERT_EQ(GsNewHidden, uint64_t{1} << 20);
  GsMinFreeNewOther += GsNewHidden - (1 << 20) + 3 * 8192 + 100;
  int64_t budget = gs_budget_cell();
  EXPECT_EQ(gsgc_short_space(0, 0), 0);
  EXPECT_EQ(gs_budget_cell(), budget + 4 * 8192);
  // A scavenge keeps hidden space hidden only with letter c.
  gct::collect();
  EXPECT_NE(GsNewHidden, 0u);
  GsCtlFlags = saved.flags & ~uint64_t{kCtlHide};
  GsMinFreeNewOther = saved.other;
  GsMinFreeNewPercent = saved.percent;
  GsMinFreeNewPageSpace = saved.pages;
  gct::collect();
  EXPECT_EQ(GsNewHidden, 0u);
}

// Short of new space: new growth is asked at once, except while no global
// collection is due, no code waits and at least 64000 bytes of conses and
// others wait for old space; their old growth then comes first.
TEST_F(Policy, NewGrowthWaitsForOldGrowthOnlyWhileManyTenuresWait) {
  Saved saved;
  struct Case {
    const char* what;
    uint64_t conses, others, code, flags;
    bool new_growth;
  } cases[] = {
      {"few tenures waiting", 10, 1000, 0, 0, true},
      {"others waiting", 0, 64000, 0, 0, false},
      {"conses waiting", 4000, 0, 0, 0, false},
      {"a global collection due", 0, 64000, 0, kCtlGlobalNext, true},
      {"code waiting too", 0, 64000, 4096, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GsConsTenuresWaiting = c.conses;
    GsOtherTenuresWaiting = c.others;
    GsCodeTenuresWaiting = c.code;
    GsCtlFlags = saved.flags | c.flags;
    GsMinFreeNewOther = uint64_t(gs_budget_cell()) * 4;  // far short
    GsNewExpansion = GsOldExpansion = 0;
    EXPECT_EQ(gsgc_short_space(0, 0), 1);
    EXPECT_EQ(GsNewExpansion != 0, c.new_growth);
    EXPECT_EQ(GsOldExpansion != 0, c.conses + c.others + c.code != 0);
  }
  GsConsTenuresWaiting = GsOtherTenuresWaiting = GsCodeTenuresWaiting = 0;
}

TEST_F(Policy, LetterGTurnsAnOldGrowthIntoAGlobalCollection) {
  Saved saved;
  uint64_t areas = area_count();
  GsCtlFlags = saved.flags | kCtlForceGlobal;
  GsMinFreeOldOther = uint64_t{1} << 40;  // the open areas are short
  GsRecentTenures = 0x40001;
  gct::collect();
  EXPECT_NE(GsCtlFlags & kCtlGlobalNext, 0u) << "the next collection is global";
  EXPECT_EQ(area_count(), areas) << "instead of growing old space";
  GsMinFreeOldOther = 0;
  gct::collect();
  EXPECT_EQ(GsCtlFlags & kCtlGlobalNext, 0u);
  EXPECT_EQ(GsRecentTenures, 0u);
  areas = area_count();  // the global collection may have given back empty areas
  // Not more than 256 KB tenured since: old space grows.
  GsMinFreeOldOther = uint64_t{1} << 20;
  GsRecentTenures = 0x40000;
  uint64_t free_old = 0;
  for (uint64_t a = GsOpenOldAreaFence; a != 0; a = reinterpret_cast<gs_area*>(a)->next)
    if (reinterpret_cast<gs_area*>(a)->kind == kAreaOther) free_old += uint64_t(reinterpret_cast<gs_area*>(a)->free);
  GsMinFreeOldOther = free_old + 4096;
  for (int i = 0; i < 3 && area_count() == areas; ++i) gct::collect();
  EXPECT_EQ(GsCtlFlags & kCtlGlobalNext, 0u);
  EXPECT_GT(area_count(), areas);
}

int storage_errors = 0;
lisp_obj count_storage_error(lisp_obj, uint64_t) {
  ++storage_errors;
  return tw::World::get().nil();
}
uint64_t refuse_growth(int64_t delta) { return delta > 0 ? ~uint64_t{0} : heap_gssbrk(delta); }

TEST_F(Policy, AFailedBreakIsOneStorageErrorAndTheLayoutOfAPlainFlip) {
  Saved saved;
  tw::World& w = tw::World::get();
  w.cell(GC_STORAGE_ERROR_FUNCTION) = w.symbol(w.native_relay(count_storage_error, false));
  hold(50);
  flip_to(true);
  uint64_t top = GsNewTop, semi = GsNewSemiSize, upper = GsNewScavengeToArea;
  gs_policy_sbrk = refuse_growth;
  GsNewExpansion = GsNewQuantum;
  storage_errors = 0;
  tw::call(w.entry_relay(68), {w.nil()});  // gc, from Lisp code
  EXPECT_EQ(storage_errors, 1);
  EXPECT_EQ(GsLastFailedSbrk_GsSeqNo, GsSeqNo);
  EXPECT_EQ(GsLastFailedSbrk_sbrkamt, GsNewQuantum);
  EXPECT_EQ(GsNewTop, top);
  EXPECT_EQ(GsNewSemiSize, semi);
  EXPECT_EQ(GsNewAllocationArea[kNewAreaStart], upper) << "a plain flip";
  EXPECT_EQ(GsNewExpansion, 0u);
  check_held();
  gs_policy_sbrk = heap_gssbrk;
  gct::collect();
  EXPECT_EQ(storage_errors, 1);
  check_held();
  w.cell(GC_STORAGE_ERROR_FUNCTION) = w.nil();
}

// GsExit after a failed growth keeps at least 50000 bytes allocatable,
// taking them from the reserve.
TEST_F(Policy, AFailedGrowthTakesTheBudgetFromTheReserve) {
  gs_verify_collections = 0;  // the figures below are made up
  int64_t budget = gs_budget_cell();
  uint64_t reserve = GsNewReserve, hidden = GsNewHidden, seq = GsLastFailedSbrk_GsSeqNo;
  gs_budget_cell() = 6000;
  GsNewHidden = 4000;
  GsNewReserve = 51200;
  GsFailedSbrk = 0x40000;
  EXPECT_EQ(GsExit(100, 0), 0);
  EXPECT_EQ(gs_budget_cell(), 50000);
  EXPECT_EQ(GsNewReserve, 11200u);
  EXPECT_EQ(GsNewHidden, 0u);
  EXPECT_EQ(GsFailedSbrk, 0u);
  EXPECT_NE(GsLastFailedSbrk_GsSeqNo, seq);
  EXPECT_EQ(GsLastFailedSbrk_sbrkamt, 0x40000u);
  gs_budget_cell() = budget;
  GsNewReserve = reserve;
  GsNewHidden = hidden;
  GsLastFailedSbrk_GsSeqNo = seq;
}

TEST_F(Policy, TheOpenOldFenceClosesAreasAndMovesTheAllocationPointers) {
  // At least three areas: grow old space twice.
  Saved saved;
  while (area_count() < 3) {
    flip_to(true);
    GsOldExpansion = GsNewQuantum;
    GsOldAreaType = 0;
    gct::collect();
  }
  uint64_t first = GsOldAreas, n = area_count();
  std::vector<uint64_t> areas;
  for (uint64_t a = GsOldAreas; a != 0; a = reinterpret_cast<gs_area*>(a)->next) areas.push_back(a);
  auto last_other_at_or_before = [&](size_t i) {
    uint64_t r = first;
    for (size_t k = 0; k <= i; ++k)
      if (reinterpret_cast<gs_area*>(areas[k])->kind == kAreaOther) r = areas[k];
    return r;
  };
  uint64_t cons_page = GsOldConsPage;
  struct Case {
    int64_t n;
    uint64_t fence;
  } cases[] = {
      {-1, last_other_at_or_before(n - 1)},
      {0, first},
      {int64_t(n), first},  // past the last area: nothing changes
      {-int64_t(n) - 5, first},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    setOpenOldFence(c.n);
    EXPECT_EQ(GsOpenOldAreaFence, c.fence);
    EXPECT_EQ(GsOldSmallOtherArea, c.fence);
    EXPECT_EQ(GsOldBigOtherArea, c.fence);
    gct::collect();
  }
  setOpenOldFence(-1);
  uint64_t fence = GsOpenOldAreaFence;
  ASSERT_NE(fence, first);
  EXPECT_EQ(getOpenOldFence(), uint64_t(std::find(areas.begin(), areas.end(), fence) - areas.begin()));
  gs_area& closed = *reinterpret_cast<gs_area*>(first);
  if (closed.cons_frontier < closed.end) {
    EXPECT_EQ(closed.lowest_cons_page, closed.cons_frontier);
    EXPECT_EQ(W(closed.end - 8192 + CONS_PAGE_FENCE_FILL_OFFSET), W(closed.end - 8192 + CONS_PAGE_FILL_OFFSET));
  }
  if (cons_page != 0 && cons_page < fence) {
    EXPECT_EQ(GsOldPageArea, fence);
    EXPECT_EQ(W(cons_page + CONS_PAGE_FILL_OFFSET), W(cons_page + CONS_PAGE_LIMIT_OFFSET));
  }
  // Tenuring now goes to open space only.
  GsCtlFlags |= kCtlAdvanceStamp;
  hold(50);
  for (int i = 0; i < 6; ++i) gct::collect();
  for (lisp_obj v = roots_[0]; otherp(v); v = object_words(v)[2]) {
    if (gct::in_old_space(v)) {
      EXPECT_GE(object_start(v), fence);
    }
  }
  check_held();
  setOpenOldFence(0);
  gct::collect();
}

}  // namespace
