// The heap-shaping requests, made as Lisp makes them (codes 4, 5, 6 through
// the request entry), on a random graph checked against its shadow model
// and the heap verifier: the sift empties the highest area of a kind into
// the lowest, leaving fillers that forward; the pack drops an empty last
// area or squeezes the unused pages out of it and new space shrinks onto
// it; the resize grows old space.
// Also the page plan of a compacting global collection: live cons pages of
// a high area move into free page slots of a lower one, every cell of them
// (the last cells of a page too) found at its new place.
#include <gtest/gtest.h>

#include "kernel/gc/global/gc_packets.h"
#include "kernel/gc/global/global_gc.h"
#include "kernel/gc/global/heap_shaping.h"
#include "kernel/gc/scavenger/external_slots.h"
#include "kernel/gc/scavenger/heap_words.h"
#include "kernel/gc/scavenger/object_layout.h"
#include "kernel/gc/scavenger/scavenger_roots.h"
#include "kernel/gc/scavenger/verifier.h"
#include "kernel/startup/heaps.h"
#include "tests/kernel/gc/global/graph_model.h"
#include "tools/testworld/alloc_world.h"
#include "tools/testworld/old_space_graph.h"

namespace {

using namespace lisp;
using gct::W;
using gsw::area_at;

using ggt::request;

class HeapShaping : public ::testing::Test {
 protected:
  void SetUp() override {
    tw::World::get();
    flags_ = GsCtlFlags;
    spread_ = GsGenSpread;
    threshold_ = rsgc_monitor[3];
    GsCtlFlags |= kCtlAdvanceStamp;
    GsGenSpread = 1;
    rsgc_monitor[3] = 16;
    gs_verify_collections = 1;
  }
  void TearDown() override {
    // What the case grew goes back (its graph is gone): cases repeated in
    // one process would otherwise use up the heap's reservation.
    ggt::global_collect();
    request(4, 0);
    GsCtlFlags = flags_;
    GsGenSpread = spread_;
    rsgc_monitor[3] = threshold_;
    gs_verify_collections = 0;
  }

  // A new, last old area of kind 0 with at least `bytes` free (more than any
  // area has now, so the resize must add one).
  uint64_t grow_old(ggt::Graph& g, uint64_t bytes) {
    uint64_t before = GsOldAreaCt;
    for (uint64_t a = GsOldAreas; a != 0; a = area_at(a).next)
      if (area_at(a).kind == kAreaOther && area_at(a).free > 0) bytes += uint64_t(area_at(a).free);
    request(6, bytes, 0);
    g.check(false);
    EXPECT_GT(GsOldAreaCt, before) << "the resize added an old area";
    EXPECT_EQ(area_at(GsLastOldArea).kind, uint64_t(kAreaOther));
    return GsLastOldArea;
  }

  // Runs `f` with the room of every area below `target` withheld and no
  // current old cons page, so old conses and objects go into `target`.
  template <class F>
  void only_into(uint64_t target, F f) {
    GsOldConsPage = 0;
    GsOldPageArea = target;
    std::vector<std::pair<uint64_t, uint64_t>> saved;
    for (uint64_t a = GsOldAreas; a != target; a = area_at(a).next) {
      gs_area& x = area_at(a);
      saved.push_back({a, x.withheld});
      x.withheld += uint64_t(x.free);
      x.free = 0;
    }
    f();
    for (auto [a, w] : saved) {
      gs_area& x = area_at(a);
      x.withheld = w;
      x.free = int64_t(x.cons_frontier - x.fill - x.withheld);
    }
  }

  // Mutates and collects so that survivors are tenured into `target`.
  void tenure_into(ggt::Graph& g, uint64_t target, int rounds) {
    only_into(target, [&] {
      for (int i = 0; i < rounds; ++i) g.churn(150);
    });
  }

  // A new last area of kind 0 holding survivors of `g` (objects and conses).
  uint64_t populated_high_area(ggt::Graph& g, uint64_t bytes, int rounds) {
    g.churn(200);
    uint64_t high = grow_old(g, bytes);
    tenure_into(g, high, rounds);
    return high;
  }

  // Live non-cons nodes in `area`'s others region.
  static size_t live_in(ggt::Graph& g, uint64_t area) {
    size_t n = 0;
    for (uint64_t id : g.live_ids()) {
      if (tag_of(g.address(id)) == TAG_CONS) continue;
      uint64_t s = object_start(g.address(id));
      n += s >= area && s < area_at(area).end;
    }
    return n;
  }

  uint64_t flags_, spread_;
  int64_t threshold_;
  // Each case places objects in chosen areas and collects globally where it
  // means to: in the stress tree a global collection by the count of
  // scavenges earlier cases left would move them elsewhere.
  tw::scavenges_only scavenges_;
};

TEST_F(HeapShaping, SiftEmptiesTheHighestAreaIntoTheLowestAndForwardsEveryReference) {
  ggt::Graph g(31, 64, false);
  uint64_t high = populated_high_area(g, 1 << 20, 4);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  uint64_t in_high = live_in(g, high);
  ASSERT_GT(in_high, 0u) << "survivors were tenured into the high area";
  uint64_t low = gsw::area_at(GsOpenOldAreaFence).kind == kAreaOther ? GsOpenOldAreaFence
                                                                      : find_area_not_before(GsOpenOldAreaFence, 0);
  // Areas of the kind that earlier cases left between the lowest and the
  // high one: once the high area is empty the sift goes on moving theirs.
  bool between = find_area_not_before(area_at(low).next, kAreaOther) != high;
  oblist = reinterpret_cast<uint64_t*>(8);
  request(5);
  lisp_obj table = global_cell(nilval, GC_OBLIST_VECTOR);
  EXPECT_EQ(oblist, otherp(table) ? object_words(table) : nullptr) << "the symbol table pointer is refreshed";
  gs_verify_heap("after a sift");
  g.check(false);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  if (between) {
    EXPECT_LT(ggcs_low_area[0], high) << "everything of the high area moved";
  } else {
    EXPECT_EQ(ggcs_low_area[0], high) << "everything of the high area moved";
    EXPECT_EQ(ggcs_low_break[0], area_at(high).fill);
  }
  EXPECT_EQ(live_in(g, high), 0u);
  EXPECT_GT(live_in(g, low), 0u);
  // Every object left in the high area is a filler whose distance leads to
  // an object of the same size.
  for (uint64_t q = area_at(high).first_other; q < area_at(high).fill; q += ausize_other(gsw::P(q)) * 16) {
    ASSERT_EQ(header_type(W(q)), TYPE_SHORT_UB8_VECTOR);
    EXPECT_EQ(ausize_other(gsw::P(q)), ausize_other(gsw::P(q + W(q + 8))));
  }
  // A global collection reclaims the fillers.
  ggt::global_collect();
  g.check(true);
  EXPECT_EQ(area_at(high).fill, area_at(high).first_other);
}

TEST_F(HeapShaping, PackDropsAnEmptyLastAreaAndNewSpaceMovesDown) {
  ggt::Graph g(33, 32, false);
  g.churn(200);
  uint64_t last = grow_old(g, 1 << 20);
  gs_area& a = area_at(last);
  ASSERT_EQ(a.fill, a.first_other);
  ASSERT_EQ(a.cons_frontier, a.end) << "the new area holds nothing";
  uint64_t count = GsOldAreaCt, top = GsNewTop;
  EXPECT_EQ(request(4, 0), 0u);
  EXPECT_EQ(GsOldAreaCt, count - 1);
  EXPECT_NE(GsLastOldArea, last);
  EXPECT_EQ(GsNewFence, last) << "new space starts where the area began";
  EXPECT_LT(GsNewTop, top) << "memory was given back";
  gs_verify_heap("after a pack");
  g.check(false);
  g.churn(200);
}

TEST_F(HeapShaping, PackSqueezesUnusedPagesOutOfTheLastAreaAndMovesItsObjects) {
  ggt::Graph g(34, 64, false);
  uint64_t last = populated_high_area(g, 4 << 20, 3);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_GT(live_in(g, last), 0u);
  uint64_t end = area_at(last).end, fill = area_at(last).fill;
  EXPECT_EQ(request(4, 64 << 10), 0u);
  ASSERT_EQ(GsLastOldArea, last);
  EXPECT_LT(area_at(last).end, end);
  EXPECT_LE(area_at(last).fill, fill) << "its others moved down with its page map";
  EXPECT_GE(area_at(last).free, 0);
  EXPECT_EQ(GsNewFence, area_at(last).end);
  gs_verify_heap("after a pack");
  g.check(false);
  EXPECT_GT(live_in(g, last), 0u);
  g.mutate(200);
  ggt::global_collect();
  g.check(true);
}

TEST_F(HeapShaping, PackKeepingMoreThanIsFreeLeavesTheLastAreaAlone) {
  ggt::Graph g(35, 16, false);
  g.mutate(100);
  uint64_t last = GsLastOldArea, end = area_at(last).end;
  EXPECT_EQ(request(4, uint64_t(1) << 40), 0u);
  EXPECT_EQ(GsLastOldArea, last);
  EXPECT_EQ(area_at(last).end, end);
  gs_verify_heap("after a pack");
  g.check(false);
}

TEST_F(HeapShaping, PackWithMemoryAboveNewSpaceOnlyDecommits) {
  uint64_t brk = heap_gssbrk(0);
  ASSERT_NE(heap_gssbrk(8192), ~uint64_t{0});
  uint64_t seq = GsSeqNo;
  EXPECT_EQ(request(4, 0), 1u);
  EXPECT_EQ(GsSeqNo, seq) << "nothing was collected";
  heap_gssbrk(-8192);
  EXPECT_EQ(heap_gssbrk(0), brk);
}

TEST_F(HeapShaping, ResizeGrowsOldSpaceToTheRequestedRoomOrJustScavenges) {
  uint64_t seq = GsSeqNo;
  request(6, 0, uint64_t(-5));
  EXPECT_EQ(GsSeqNo, seq + 1) << "one plain scavenge";
  request(6, 3 << 20, 0);
  uint64_t room = 0;
  for (uint64_t a = GsOldAreas; a != 0; a = area_at(a).next)
    if (area_at(a).kind == kAreaOther && area_at(a).free > int64_t(room)) room = uint64_t(area_at(a).free);
  EXPECT_GE(room, uint64_t(3) << 20);
  EXPECT_EQ(GsMinFreeOldOther, 0u);
}

// The pack's shrink through the space policy, one case per way the last old
// area gives memory back: dropped whole, squeezed, or left (new space alone
// shrinks). New space must come down to sit on the last area with its two
// halves adjacent under the break, and keep working through flips both
// ways, a global collection and an old growth after it.
enum class LastArea { Dropped, Squeezed, Left };

class PackShrink : public HeapShaping, public ::testing::WithParamInterface<LastArea> {};

TEST_P(PackShrink, NewSpaceComesDownOntoTheLastAreaAndKeepsWorking) {
  ggt::Graph g(40 + unsigned(GetParam()), 48, false);
  uint64_t keep = 0;
  switch (GetParam()) {
    case LastArea::Dropped:
      g.churn(200);
      grow_old(g, 1 << 20);
      break;
    case LastArea::Squeezed:
      populated_high_area(g, 4 << 20, 3);
      keep = 64 << 10;
      break;
    case LastArea::Left:
      g.churn(200);
      keep = uint64_t(1) << 40;
      break;
  }
  // New space grown well past its needs, so it shrinks too.
  uint64_t semi = GsNewSemiSize;
  GsNewExpansion = 8 << 20;
  for (int i = 0; i < 2; ++i) g.churn(50);
  ASSERT_GT(GsNewSemiSize, semi + (2 << 20));
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  uint64_t count = GsOldAreaCt, top = GsNewTop;
  semi = GsNewSemiSize;
  {
    // The pack's own scavenges stay scavenges: in the stress tree one of
    // them may otherwise be a global collection (by the count earlier tests
    // left), which gives back empty areas of its own.
    tw::scavenges_only scavenges;
    EXPECT_EQ(request(4, keep), 0u);
  }
  uint64_t old_shift = ggcp_oldp_shift;
  if (GetParam() == LastArea::Left) EXPECT_EQ(old_shift, 0u);
  else EXPECT_GT(old_shift, 0u) << "old space gave memory back";
  EXPECT_EQ(GsOldAreaCt, count - (GetParam() == LastArea::Dropped));
  EXPECT_EQ(GsOldShrinkage, 0u);
  EXPECT_EQ(GsNewShrinkage, 0u);
  uint64_t start = GsNewAllocationArea[kNewAreaStart], to = GsNewScavengeToArea, s = GsNewSemiSize;
  EXPECT_LT(s, semi) << "new space shrank";
  EXPECT_EQ(GsNewTop, top - old_shift - 2 * (semi - s)) << "by both shrinkages";
  uint64_t low = start < to ? start : to;
  EXPECT_EQ(low, area_at(GsLastOldArea).end) << "new space sits on the last old area";
  EXPECT_EQ(GsNewFence, low);
  EXPECT_EQ(global_cell(nilval, GC_NEW_SPACE_FENCE), low) << "Lisp's fence cell too";
  EXPECT_EQ((start > to ? start - to : to - start), s) << "the halves are adjacent";
  EXPECT_EQ(low + 2 * s, GsNewTop) << "and fill new space to its top";
  EXPECT_EQ(GsNewTop, heap_gssbrk(0)) << "the break came down with it";
  EXPECT_EQ(GsNewTopLV, GsNewTop + 16);
  EXPECT_EQ(GsNewAllocationArea[kNewAreaEnd], start + s);
  gs_verify_heap("after a shrink");
  g.check(false);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // Flips both ways in the shrunk space (the verifier runs after each).
  for (int i = 0; i < 6; ++i) g.churn(150);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ggt::global_collect();
  g.check(true);
  // An old growth after the shrink.
  grow_old(g, 1 << 20);
  gs_verify_heap("after growth past a shrink");
  g.churn(150);
}

INSTANTIATE_TEST_SUITE_P(LastArea, PackShrink,
                         ::testing::Values(LastArea::Dropped, LastArea::Squeezed, LastArea::Left));

TEST_F(HeapShaping, LiveConsPagesOfAHighAreaMoveIntoFreeSlotsOfALowerOne) {
  ggt::Graph g(36, 64, false);
  uint64_t high;
  {
    // Conses tenured into the high area stay there until the collection
    // under test.
    tw::scavenges_only scavenges;
    high = populated_high_area(g, 1 << 20, 4);
  }
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_LT(area_at(high).cons_frontier, area_at(high).end) << "conses were tenured into the high area";
  ggt::global_collect();
  g.check(true);
  ASSERT_TRUE(ggc_last_compacted);
  EXPECT_EQ(area_at(high).cons_frontier, area_at(high).end) << "its cons pages moved down";
  for (uint64_t id : g.live_ids())
    if (tag_of(g.address(id)) == TAG_CONS) {
      uint64_t s = object_start(g.address(id));
      EXPECT_FALSE(s >= high && s < area_at(high).end) << "node " << id;
    }
  gs_verify_heap("after page moves");
}

lisp_obj held_list = 0;

// Whole cons pages of live cells, each cell naming the next, in a new last
// area, above pages of garbage: the compaction moves them down into free
// page slots of a lower area, each page by its own displacement (the
// lowest area need not start on a page boundary).
TEST_F(HeapShaping, EveryCellOfConsPagesMovedDownIsFoundAtItsNewPlace) {
  static bool registered = false;
  if (!registered) register_external_slot_manager([](external_slot_proc proc, void*) { proc(&held_list); }, nullptr);
  registered = true;
  lisp_obj nil = tw::World::get().nil();
  held_list = nil;
  tw::scavenges_only scavenges;
  ggt::Graph g(37, 16, false);
  uint64_t high = grow_old(g, 2 << 20);
  constexpr int64_t kCells = 6000;  // about a dozen pages
  only_into(high, [&] {
    for (int64_t i = 0; i < kCells; ++i) tw::old_space_cons(make_fixnum(i), nil);
    for (int64_t i = kCells - 1; i >= 0; --i) held_list = tw::old_space_cons(make_fixnum(i), held_list);
  });
  ASSERT_LT(area_at(high).cons_frontier, area_at(high).end);
  ggt::global_collect();
  ASSERT_TRUE(ggc_last_compacted);
  EXPECT_EQ(area_at(high).cons_frontier, area_at(high).end) << "its cons pages moved down";
  int64_t i = 0;
  for (lisp_obj x = held_list; x != nil && i <= kCells; x = W(object_start(x) + 8), ++i) {
    ASSERT_EQ(tag_of(x), unsigned(TAG_CONS)) << "cell " << i;
    ASSERT_EQ(W(object_start(x)), make_fixnum(i)) << "cell " << i;
  }
  EXPECT_EQ(i, kCells);
  gs_verify_heap("after page moves");
  held_list = nil;
}

}  // namespace
