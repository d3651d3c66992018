// The scavenge cycle: what survives and where, the tenure rule, the hook
// lists, requests that cannot be met, and the fatal errors (caption
// "Vantrel CL(pid %d): System Error (gsgc)", status 1) including the
// verifier's catch of a store made without the barrier.
#include <gtest/gtest.h>

#include "kernel/gc/scavenger/collector_errors.h"
#include "kernel/gc/scavenger/root_bits.h"
#include "kernel/gc/scavenger/verifier.h"
#include "tests/kernel/gc/scavenger/gc_test_heap.h"
#include "tools/testworld/alloc_world.h"

using namespace lisp;
using gct::W;

namespace {

const char* const kCaption = "Vantrel CL\\(pid [0-9]+\\): System Error \\(gsgc\\)";

class Cycle : public ::testing::Test {
 protected:
  void SetUp() override {
    tw::World::get();
    nil_ = tw::World::get().nil();
    gs_verify_collections = 1;
    stamp_ = tw::World::get().cell(GC_GENERATION_STAMP);
  }
  // A tenure limit above the stamp lowers the stamp to 0 for good: every
  // test starts from the stamp it found.
  void TearDown() override {
    gs_verify_collections = 0;
    GsTenureLimit = 0;
    tw::World::get().cell(GC_GENERATION_STAMP) = stamp_;
  }
  uint64_t stamp_ = 0;
  // The cases check what a scavenge does (where survivors go, the barrier's
  // bits, a failed growth); in the stress tree the count of collections the
  // cases before left would put a global collection in place of any one.
  tw::scavenges_only scavenges_;
  // A new short vector of n elements, all nil.
  lisp_obj vector(uint64_t n) {
    uint64_t* o = heap_.other(8 * (n + 1));
    o[0] = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, n);
    for (uint64_t i = 1; i <= n; ++i) o[i] = nil_;
    return uint64_t(o) + 0x12;
  }
  lisp_obj cons(lisp_obj car, lisp_obj cdr) {
    uint64_t c = heap_.cons();
    W(c) = car;
    W(c + 8) = cdr;
    return c + 0x11;
  }
  // An old short vector (the test world's old area).
  lisp_obj old_vector(uint64_t n) {
    uint64_t* o = tw::World::get().allocate(8 * (n + 1));
    o[0] = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, n);
    for (uint64_t i = 1; i <= n; ++i) o[i] = nil_;
    return uint64_t(o) + 0x12;
  }
  lisp_obj nil_ = 0;
  gct::NewSpace heap_;
};

TEST_F(Cycle, SurvivorsMoveAndKeepSharingCirclesAndTags) {
  gct::Roots roots(4);
  lisp_obj v = vector(2);
  lisp_obj c = cons(make_fixnum(1), nil_);
  W(object_start(c) + 8) = c;  // a circular list
  object_words(v)[1] = c;
  object_words(v)[2] = c;
  // A value locative reached under tag 0xb from one root and tag 2 from another.
  uint64_t* loc = heap_.other(32);
  loc[0] = TYPE_LOCATIVE;
  loc[1] = loc[2] = loc[3] = nil_;
  roots[0] = v;
  roots[1] = uint64_t(loc) + 0x10 + TAG_SYMBOL;
  roots[2] = uint64_t(loc) + 0x10 + TAG_OTHER;
  roots[3] = make_fixnum(42);
  gct::collect();
  ASSERT_NE(roots[0], v);
  ASSERT_TRUE(gct::in_new_space(roots[0]));
  lisp_obj c2 = object_words(roots[0])[1];
  EXPECT_EQ(object_words(roots[0])[2], c2) << "sharing kept";
  EXPECT_EQ(W(object_start(c2) + 8), c2) << "the circle closes on the copy";
  EXPECT_EQ(tag_of(roots[1]), TAG_SYMBOL);
  EXPECT_EQ(tag_of(roots[2]), TAG_OTHER);
  EXPECT_EQ(object_start(roots[1]), object_start(roots[2]));
  EXPECT_EQ(roots[3], make_fixnum(42));
}

// The cons catch-up takes survivor pages below the frontier while it scans:
// it must reach them. A spine longer than a page, each car a list whose cars
// are conses holding conses, and nothing but conses (no other catch-up work that
// would call the cons catch-up once more): every level is copied into the
// allocation half and keeps its values.
TEST_F(Cycle, SurvivorPagesTakenDuringTheConsScanAreScanned) {
  gct::Roots roots(1);
  constexpr int kSpine = 1500, kInner = 3;
  // The build holds its conses in C++ locals: it starts on an emptied new
  // space (earlier cases may have left it nearly full), so no collection
  // runs inside it.
  gct::collect();
  uint64_t seq = GsSeqNo;
  lisp_obj spine = nil_;
  for (int i = 0; i < kSpine; ++i) {
    lisp_obj a = nil_;
    for (int j = 0; j < kInner; ++j) a = cons(cons(cons(make_fixnum(i * kInner + j), nil_), nil_), a);
    spine = cons(a, spine);
  }
  ASSERT_EQ(GsSeqNo, seq) << "the build fits in new space";
  roots[0] = spine;
  gct::collect();
  const uint64_t lo = GsNewAllocationArea[kNewAreaStart], hi = GsNewAllocationArea[kNewAreaEnd];
  auto in_half = [&](lisp_obj v) { return object_start(v) >= lo && object_start(v) < hi; };
  int i = kSpine - 1;
  for (lisp_obj s = roots[0]; s != nil_; s = object_words(s)[1], --i) {
    ASSERT_TRUE(in_half(s));
    lisp_obj a = object_words(s)[0];
    for (int j = kInner - 1; j >= 0; --j, a = object_words(a)[1]) {
      ASSERT_TRUE(in_half(a));
      lisp_obj b = object_words(a)[0];
      ASSERT_TRUE(in_half(b)) << "spine " << i << ", element " << j;
      lisp_obj c = object_words(b)[0];
      ASSERT_TRUE(in_half(c)) << "spine " << i << ", element " << j;
      ASSERT_EQ(object_words(c)[0], make_fixnum(i * kInner + j));
    }
  }
  EXPECT_EQ(i, -1);
}

// The tenure test is s - GsTenureLimit <= 0 as signed numbers: a stamp
// below the limit tenures (a 16-bit difference would wrap and keep it).
TEST_F(Cycle, AStampBelowTheTenureLimitTenures) {
  gct::Roots roots(2);
  roots[0] = vector(1);
  gct::collect();  // the copy carries stamp s
  uint64_t s = W(object_start(roots[0]) - 8) & kPrefixStampMask;
  roots[1] = vector(1);
  GsTenureLimit = int64_t(s) + 2;
  gct::collect();
  EXPECT_TRUE(gct::in_old_space(roots[0]));
  EXPECT_TRUE(gct::in_old_space(roots[1]));
  // Never tenured objects stay whatever their stamp.
  roots[0] = vector(1);
  W(object_start(roots[0]) - 8) |= kFlagNeverTenure;
  GsTenureLimit = 1000;
  gct::collect();
  EXPECT_TRUE(gct::in_new_space(roots[0]));
}

// Conses due for tenure while old space has no cons page left stay in new
// space, each counted as waiting, and stay whole (unless the policy grew old
// space and a second pass tenured them); a later collection with room
// tenures them. The list is longer than a page and shares its tail with a
// second root, so one chain leaves off where another reaches it.
TEST_F(Cycle, ConsesThatFindNoOldPageWaitWhole) {
  gct::Roots roots(2);
  constexpr int64_t kLength = 1200;
  lisp_obj list = nil_, tail = nil_;
  for (int64_t i = 0; i < kLength; ++i) {
    list = cons(make_fixnum(i), list);
    if (i == 99) tail = list;
  }
  roots[0] = list;
  roots[1] = tail;
  auto check = [&](lisp_obj l, int64_t from) {
    for (int64_t i = from; i >= 0; --i) {
      ASSERT_TRUE(consp(l)) << i;
      ASSERT_EQ(object_words(l)[0], make_fixnum(i));
      l = object_words(l)[1];
    }
    EXPECT_EQ(l, nil_);
  };
  // Every old area without room for a cons page, the open cons page full.
  std::vector<std::pair<uint64_t, int64_t>> saved;
  for (uint64_t a = GsOldAreas; a != 0; a = reinterpret_cast<gs_area*>(a)->next) {
    saved.push_back({a, reinterpret_cast<gs_area*>(a)->free});
    reinterpret_cast<gs_area*>(a)->free = 0;
  }
  uint64_t page = GsOldConsPage, fill = W(page + CONS_PAGE_FILL_OFFSET);
  W(page + CONS_PAGE_FILL_OFFSET) = W(page + CONS_PAGE_LIMIT_OFFSET);
  gs_verify_collections = 0;  // the areas' counts are made up meanwhile
  GsTenureLimit = 1 << 20;
  gct::collect();
  uint64_t waiting = GsConsTenuresWaiting;
  size_t areas = 0;
  for (uint64_t a = GsOldAreas; a != 0; a = reinterpret_cast<gs_area*>(a)->next) ++areas;
  for (auto [a, free] : saved) reinterpret_cast<gs_area*>(a)->free = free;
  W(page + CONS_PAGE_FILL_OFFSET) = fill;
  GsTenureLimit = 0;
  gs_verify_collections = 1;
  check(roots[0], kLength - 1);
  check(roots[1], 99);
  if (areas == saved.size()) {
    EXPECT_EQ(waiting, uint64_t(kLength)) << "each due cons counted once";
    EXPECT_TRUE(gct::in_new_space(roots[0]));
  }
  gct::collect();  // verified
  GsTenureLimit = 1 << 20;
  gct::collect();
  EXPECT_TRUE(gct::in_old_space(roots[0]));
  EXPECT_TRUE(gct::in_old_space(roots[1]));
  check(roots[0], kLength - 1);
  check(roots[1], 99);
}

TEST_F(Cycle, OldSlotsStoredThroughTheBarrierAreRootsAndKeepTheirBits) {
  lisp_obj old = old_vector(3);
  gct::Roots roots(1);
  roots[0] = old;
  lisp_obj young = vector(1);
  object_words(young)[1] = make_fixnum(7);
  gc_store_barrier(&object_words(old)[2], young);
  gct::collect();
  lisp_obj moved = object_words(old)[2];
  ASSERT_NE(moved, young);
  ASSERT_TRUE(gct::in_new_space(moved));
  EXPECT_EQ(object_words(moved)[1], make_fixnum(7));
  EXPECT_EQ(root_bit(card_index(uint64_t(&object_words(old)[2]))), 1) << "still refers to new space";
  // Once the target is tenured, the bit is dropped.
  GsTenureLimit = 1000;
  gct::collect();
  EXPECT_TRUE(gct::in_old_space(object_words(old)[2]));
  EXPECT_EQ(root_bit(card_index(uint64_t(&object_words(old)[2]))), 0);
}

TEST_F(Cycle, CodeVectorsStayInNewSpaceOnTheirPageAndFunctionsFollowThem) {
  gct::Roots roots(1);
  uint64_t* cv = heap_.code_vector(40);
  cv[0] = TYPE_CODE_VECTOR;
  cv[1] = make_fixnum(40);
  W(uint64_t(cv) - 8) |= kFlagNeverTenure;
  uint64_t* f = heap_.other(72);
  f[0] = make_header(TYPE_FUNCTION, FUNCTION_KIND_COMPILED, 0);
  f[1] = uint64_t(cv) + 16;  // the entry: the code's first byte
  for (int i = 2; i < 9; ++i) f[i] = nil_;
  f[4] = uint64_t(cv) + 0x12;
  roots[0] = uint64_t(f) + 0x12;
  uint64_t count = GsCVC_count;
  gct::collect();
  uint64_t* g = object_words(roots[0]);
  uint64_t* cv2 = object_words(g[4]);
  EXPECT_NE(cv2, cv);
  EXPECT_EQ((uint64_t(cv2) - 16) % 8192, 0u) << "a code vector starts a page";
  EXPECT_EQ(g[1], uint64_t(cv2) + 16) << "the entry follows the code";
  EXPECT_EQ(GsCVC_count, count);
  EXPECT_EQ(GsCVC_head, uint64_t(cv2) - 16);
}

int hook_calls = 0;
void after_hook() { ++hook_calls; }

TEST_F(Cycle, HookListsCallOnlyAddressesAndEndOnACircle) {
  tw::World& w = tw::World::get();
  uint64_t* vec = w.allocate(24);
  vec[0] = TYPE_LONG_UB64_VECTOR;
  vec[1] = make_fixnum(1);
  vec[2] = uint64_t(&after_hook);
  lisp_obj hooks = w.list({nil_, w.cons(nil_, nil_), uint64_t(vec) + 0x12, uint64_t(&after_hook)});
  // Close the list into a circle through its last cons.
  lisp_obj last = hooks;
  while (w.cdr(last) != nil_) last = w.cdr(last);
  W(object_start(last) + 8) = hooks;
  uint64_t saved = w.cell(GC_AFTER_GC_HOOKS);
  w.cell(GC_AFTER_GC_HOOKS) = hooks;
  hook_calls = 0;
  gct::collect();
  w.cell(GC_AFTER_GC_HOOKS) = saved;
  EXPECT_GE(hook_calls, 2);
  EXPECT_LE(hook_calls, 4) << "the circle ends";
}

TEST_F(Cycle, ANeedBeyondTheReservationIsAFailedGrowthNotALoop) {
  uint64_t before = GsSeqNo;
  gct::collect(uint64_t{1} << 50);
  EXPECT_GT(GsSeqNo, before);
  EXPECT_EQ(GsLastFailedSbrk_GsSeqNo, GsSeqNo);
  EXPECT_EQ(GsLastFailedSbrk_sbrkamt, uint64_t{1} << 50);
  gct::collect();
  EXPECT_NE(GsLastFailedSbrk_GsSeqNo, GsSeqNo) << "the next collection succeeds";
}

TEST_F(Cycle, UserVerifyAcceptsImmediatesAndRefusesTheUnusedHalf) {
  for (lisp_obj v : {make_fixnum(3), make_character('x'), nil_, tw::World::get().t()})
    EXPECT_GE(value_verify(v, 0), 4);
  EXPECT_EQ(value_verify(GsNewScavengeToArea + 0x1000 + 0x12, 0), 0);
  EXPECT_EQ(value_verify(vector(1), 0), 9);
  EXPECT_EQ(value_verify(cons(nil_, nil_), 0), 7);
  EXPECT_EQ(value_verify(nil_ + 0x10, 0), 1);
  EXPECT_EQ(value_verify(nil_ - 9 + 3, 0), 2);
}

// The slot a pending image write names is a root visited once (a second
// visit would find the copy and be fatal).
TEST_F(Cycle, TheImageWriteSlotIsVisitedOnce) {
  // The global holds the tagged prefix string itself and follows it.
  lisp_obj before = vector(1);
  object_words(before)[1] = make_fixnum(9);
  smp_dumplisp_hpiheader = reinterpret_cast<char*>(before);
  gct::collect();
  lisp_obj slot = reinterpret_cast<lisp_obj>(smp_dumplisp_hpiheader);
  smp_dumplisp_hpiheader = nullptr;
  EXPECT_NE(slot, before);
  EXPECT_EQ(object_words(slot)[1], make_fixnum(9));
}

// pack_heap op 0 returns the request's result (argument 2), not its first
// argument; other ops than 0-2 request nothing; gc returns no values.
TEST_F(Cycle, LispEntriesRequestAndAnswer) {
  tw::World& w = tw::World::get();
  uint64_t seq = GsSeqNo;
  lisp_call_result r = tw::call(w.entry_relay(188), {make_fixnum(0), make_fixnum(100), make_fixnum(0)});
  EXPECT_EQ(r.values[0], make_fixnum(0));
  EXPECT_GT(GsSeqNo, seq);
  seq = GsSeqNo;
  EXPECT_EQ(tw::call1(w.entry_relay(188), {make_fixnum(7), make_fixnum(1), make_fixnum(2)}), nil_);
  EXPECT_EQ(GsSeqNo, seq);
  r = tw::call(w.entry_relay(68), {nil_});
  EXPECT_EQ(r.carry, 1u);
  EXPECT_EQ(r.rax, 0u) << "no values";
  EXPECT_GT(GsSeqNo, seq);
  EXPECT_EQ(tw::call1(w.entry_relay(150), {make_fixnum(5)}), w.t());
  EXPECT_EQ(tw::call1(w.entry_relay(150), {GsNewScavengeToArea + 0x1012}), nil_);
}

using CycleDeathTest = Cycle;

TEST_F(CycleDeathTest, AStoreWithoutTheBarrierIsCaughtByTheVerifier) {
  EXPECT_EXIT(
      {
        lisp_obj old = old_vector(1);
        gct::Roots roots(1);
        roots[0] = old;
        object_words(old)[1] = vector(1);  // no barrier
        gct::collect();
      },
      ::testing::ExitedWithCode(1), kCaption);
}

TEST_F(CycleDeathTest, ASlotVisitedTwiceIsFatal) {
  EXPECT_EXIT(
      {
        static uint64_t slot;
        slot = vector(1);
        register_external_slot_manager(
            [](external_slot_proc proc, void*) {
              proc(&slot);
              proc(&slot);
            },
            nullptr);
        gs_verify_collections = 0;
        gct::collect();
      },
      ::testing::ExitedWithCode(1), "Object already pointing to target newspace half");
}

TEST_F(CycleDeathTest, NoNewSpaceForASurvivingConsIsFatal) {
  EXPECT_EXIT(
      {
        gct::Roots roots(1);
        roots[0] = cons(make_fixnum(1), nil_);
        gs_verify_collections = 0;
        GsNewReserve = GsNewSemiSize;  // the to-half offers nothing
        gct::collect();
      },
      ::testing::ExitedWithCode(1), "No new-space cons page for a surviving cons");
}

TEST_F(CycleDeathTest, UnknownTypesAndSysvectorsAreFatal) {
  EXPECT_EXIT(gserror1(0x1234), ::testing::ExitedWithCode(1),
              std::string(kCaption) + ": Unknown object type at \\(0x1234\\)");
  EXPECT_EXIT(gserror2(0x10, 1), ::testing::ExitedWithCode(1),
              "Unrecognized type of real sysvector \\(0x10\\)");
}

}  // namespace
