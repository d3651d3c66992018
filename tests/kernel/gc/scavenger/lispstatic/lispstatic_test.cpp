// Lispstatic objects under real scavenges (heap verifier before and after
// each): registration and its refusals, objects that never move while held
// from roots, old and new objects, Lisp stack words and other lispstatic
// objects, freeing exactly when unreachable, weak elements and finalizations
// of them, the segment table's growth, the native scan exports, and
// registration from eight threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "global_table_offsets.h"
#include "kernel/gc/scavenger/lispstatic.h"
#include "mapscan_state.h"
#include "kernel/gc/scavenger/root_bits.h"
#include "kernel/gc/scavenger/verifier.h"
#include "tests/kernel/gc/scavenger/gc_test_heap.h"
#include "tools/testworld/probe.h"

using namespace lisp;
using gct::W;

namespace {

// A flag of the prefix word, the word 8 bytes below an object's header; it is shifted left by 16
// before it is or-ed in.
constexpr uint64_t kFinalization = 0x8;
// The global table cell in which a scavenge leaves a finalization whose object nothing else holds
// any more.
constexpr unsigned kDueFinalizations = 0x511;

lisp_obj nil() { return tw::World::get().nil(); }

// A lispstatic general vector of n elements, all nil, not registered.
lisp_obj static_vector(uint64_t n) {
  // The size counts the header word plus n elements. A second argument of 0 asks for a fresh
  // block; passing an existing header address instead resizes that block.
  uint64_t h = other_from_static(8 * (n + 1), 0);
  EXPECT_NE(h, 0u);
  W(h) = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, n);
  for (uint64_t i = 1; i <= n; ++i) W(h + 8 * i) = nil();
  // A reference is the header address plus 0x10 plus the tag (TAG_OTHER, 2); object_words undoes
  // this.
  return h + 0x12;
}

// Registering an object does not hold it. Unless the caller makes the result reachable from a
// root, the next collection frees it.
lisp_obj registered_vector(uint64_t n) {
  lisp_obj v = static_vector(n);
  EXPECT_EQ(add_lispstatic(v), 1u);
  return v;
}

// Index 0 is the first element, one word past the header. The result is the raw slot, so assigning
// to it is a plain store that does not go through gc_store_barrier.
lisp_obj& elt(lisp_obj v, uint64_t i) { return object_words(v)[1 + i]; }

class Lispstatic : public ::testing::Test {
 public:
  void SetUp() override {
    tw::World::get();
    gs_verify_collections = 1;
    gct::collect();  // frees whatever earlier tests left unreachable
  }
  void TearDown() override {
    gs_verify_collections = 0;
    // Emptied so that a finalization left due by one test is not taken for the result of a later
    // one.
    tw::World::get().cell(kDueFinalizations) = nil();
  }
  // The allocation collects first when the budget is short. That moves new objects and frees
  // registered ones that nothing holds yet, so references to new objects must be read again from
  // their roots afterwards.
  lisp_obj new_vector(uint64_t n) {
    uint64_t* o = heap_.other(8 * (n + 1));
    o[0] = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, n);
    for (uint64_t i = 1; i <= n; ++i) o[i] = nil();
    return uint64_t(o) + 0x12;
  }
  gct::NewSpace heap_;
};

TEST_F(Lispstatic, RegistrationRefusesWhatIsNoZylmallocObjectAndCountsOnce) {
  lisp_obj heap_object = new_vector(1);
  // A refusal answers with the low four bits of the reference when the tag is wrong, and with 0
  // when the tag fits but the address is not the start of a zylmalloc block. The cons row
  // therefore answers 1, the same as a successful registration, and only the validity and count
  // checks below tell the two apart.
  struct Case {
    const char* what;
    lisp_obj ref;
    uint64_t expect;
  } cases[] = {
      {"fixnum", make_fixnum(5), make_fixnum(5) & 0xf},
      {"cons tag", heap_object - 2 + TAG_CONS, TAG_CONS},
      {"heap object", heap_object, 0},
      {"zylmalloc block not at its start", static_vector(1) + 0x10, 0},
  };
  int64_t count = Gslispstatic_count;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(add_lispstatic(c.ref), c.expect);
    EXPECT_EQ(valid_lispstatic(c.ref, 1), 0);
    delete_lispstatic(c.ref);  // ignored
    EXPECT_EQ(Gslispstatic_count, count);
  }
  lisp_obj v = static_vector(2);
  // With a second argument of 0 the test asks only for a zylmalloc object; with 1 the object must
  // also be registered. Hence 1 and then 0 for a block that is not registered yet.
  EXPECT_EQ(valid_lispstatic(v, 0), 1);
  EXPECT_EQ(valid_lispstatic(v, 1), 0);
  EXPECT_EQ(add_lispstatic(v), 1u);
  EXPECT_EQ(add_lispstatic(v), v) << "a second registration returns the object";
  EXPECT_EQ(Gslispstatic_count, count + 1);
  EXPECT_EQ(valid_lispstatic(v, 1), 1);
  EXPECT_NE(lispstatic_mark_byte_address(v), nullptr);
  uint64_t frees = lispstatic_frees;
  delete_lispstatic(v);
  EXPECT_EQ(lispstatic_frees, frees + 1);
  EXPECT_EQ(Gslispstatic_count, count);
  // The system-call form: a second argument of nil deletes.
  lisp_obj w = static_vector(1);
  EXPECT_EQ(lispstatic_syscall(w, make_fixnum(1), nil()), 1u);
  EXPECT_EQ(valid_lispstatic(w, 1), 1);
  lispstatic_syscall(w, nil(), nil());
  EXPECT_EQ(valid_lispstatic(w, 0), 0) << "deleted and freed";
  EXPECT_EQ(Gslispstatic_count, count);
}

// Every way of being held, through thousands of scavenges with tenuring; the
// slots of held objects follow the copies of what they hold.
TEST_F(Lispstatic, HeldObjectsNeverMoveAndUnheldOnesAreFreedAtTheNextScavenge) {
  // Both settings are global and outlive the test, so they are saved here and put back after the
  // loop. They let survivors age into old space while the loop runs, which the check on tenured
  // depends on.
  uint64_t saved_flags = GsCtlFlags, saved_spread = GsGenSpread;
  GsCtlFlags |= kCtlAdvanceStamp;
  GsGenSpread = 2;
  gct::Roots roots(3);
  lisp_obj by_root = registered_vector(2);
  lisp_obj by_new = registered_vector(1);
  lisp_obj by_tenured = registered_vector(1);
  lisp_obj by_static = registered_vector(1);
  roots[0] = by_root;
  roots[1] = new_vector(1);
  elt(roots[1], 0) = by_new;
  roots[2] = new_vector(1);
  elt(roots[2], 0) = by_tenured;
  elt(by_root, 0) = by_static;
  // This new vector is reachable only through a slot of a lispstatic object. Each scavenge has to
  // scan by_root and rewrite the slot, which is why the loop reads the value through by_root and
  // keeps no reference of its own.
  elt(by_root, 1) = new_vector(1);
  elt(elt(by_root, 1), 0) = make_fixnum(77);
  elt(by_static, 0) = make_fixnum(78);
  std::vector<lisp_obj> held = {by_root, by_new, by_tenured, by_static};
  bool tenured = false;
  for (int i = 0; i < 2000; ++i) {
    // The verifier runs for i = 0, 50, ... 1950, which is 40 of the 2000 collections.
    gs_verify_collections = i % 50 == 0;
    gct::collect();
    for (lisp_obj v : held) ASSERT_EQ(valid_lispstatic(v, 1), 1) << "collection " << i;
    ASSERT_EQ(roots[0], by_root);
    ASSERT_EQ(elt(roots[1], 0), by_new);
    ASSERT_EQ(elt(roots[2], 0), by_tenured);
    ASSERT_EQ(elt(elt(by_root, 1), 0), make_fixnum(77));
    tenured = tenured || gct::in_old_space(roots[2]);
  }
  EXPECT_TRUE(tenured) << "an old object held one";
  EXPECT_EQ(elt(by_static, 0), make_fixnum(78));
  GsCtlFlags = saved_flags;
  GsGenSpread = saved_spread;
  gs_verify_collections = 1;

  // Dropped by everything: freed by the next scavenge, and its slot reused
  // first.
  uint64_t gc_frees = lispstatic_gc_frees;
  int64_t count = Gslispstatic_count;
  roots[0] = nil();
  gct::collect();
  EXPECT_EQ(lispstatic_gc_frees, gc_frees + 2) << "by_root and the object only it held";
  EXPECT_EQ(Gslispstatic_count, count - 2);
  EXPECT_GT(zylmalloc_frees, 0u) << "the bytes freed are reported";
  EXPECT_EQ(valid_lispstatic(by_static, 0), 0) << "its block went back to zylmalloc";
  EXPECT_EQ(valid_lispstatic(by_new, 1), 1);
  // The holders may be old garbage now, which no scavenge reclaims.
  elt(roots[1], 0) = elt(roots[2], 0) = nil();
}

TEST_F(Lispstatic, AnObjectOnlyALispStackWordHoldsSurvivesTheBodysCollections) {
  // Static because the probe lambda captures nothing. The collector is not told of this variable,
  // so it does not count as a holder; the argument word in the Lisp frame is what keeps the
  // object.
  static lisp_obj object;
  object = registered_vector(1);
  elt(object, 0) = make_fixnum(9);
  tw_probe = [](entry_frame* fr, uint64_t, lisp_obj) -> lisp_obj {
    for (int i = 0; i < 20; ++i) {
      gct::collect();
      EXPECT_EQ(fr->arg(0), object);
      EXPECT_EQ(valid_lispstatic(object, 1), 1);
    }
    return fr->arg(0);
  };
  lisp_obj r = tw::call1(tw::probe_relay(), {object});
  tw_probe = nullptr;
  EXPECT_EQ(r, object);
  EXPECT_EQ(elt(r, 0), make_fixnum(9));
  // The frame is gone once the call has returned, so this collection finds no holder.
  gct::collect();
  EXPECT_EQ(valid_lispstatic(object, 1), 0);
}

// A chain of lispstatic objects longer than any native stack could recurse
// through; it spans several segments.
TEST_F(Lispstatic, ALongChainIsMarkedWithoutRecursionAndFreedWhole) {
  constexpr int kLength = 200000;
  gct::Roots roots(1);
  roots[0] = registered_vector(1);
  lisp_obj last = roots[0];
  for (int i = 1; i < kLength; ++i) {
    // Each new object is linked to its predecessor before the next one is made, so the whole chain
    // hangs from roots[0].
    lisp_obj v = registered_vector(1);
    elt(last, 0) = v;
    last = v;
  }
  // The chain ends in a new-space vector. If marking stopped early, this last slot would still
  // name the old copy and the 5 could not be relied on to be read back.
  elt(last, 0) = new_vector(1);
  elt(elt(last, 0), 0) = make_fixnum(5);
  EXPECT_GT(zyl_lispstatic_state[1], uint64_t(kLength / kLispstaticSegmentSlots));
  int64_t count = Gslispstatic_count;
  gct::collect();
  EXPECT_EQ(Gslispstatic_count, count);
  EXPECT_EQ(elt(elt(last, 0), 0), make_fixnum(5)) << "the end of the chain was scanned";
  uint64_t gc_frees = lispstatic_gc_frees;
  roots[0] = nil();
  gct::collect();
  // The new-space vector at the end is not a lispstatic object, so exactly kLength frees are
  // counted.
  EXPECT_EQ(lispstatic_gc_frees - gc_frees, uint64_t(kLength));
  EXPECT_EQ(Gslispstatic_count, count - kLength);
}

// A zylmalloc block with an index word nothing wrote (as thread binding
// vectors have), inside the lispstatic bounds: never taken for a registered
// object, whatever the index names.
TEST_F(Lispstatic, UnregisteredBlocksWithStrayIndexWordsAreLeftAlone) {
  gct::Roots roots(4);
  roots[0] = registered_vector(1);
  roots[1] = registered_vector(1);
  // The small values can name slots that are in use, perhaps those of the two registered vectors;
  // the large ones lie far beyond the table.
  for (uint64_t stray : {uint64_t(0), uint64_t(1), uint64_t(0xfffffff0), ~uint64_t{0}}) {
    SCOPED_TRACE(stray);
    lisp_obj block = static_vector(1);
    // The slot index sits in the low 32 bits of the word 16 bytes below the header.
    W(object_start(block) - 16) = stray;
    roots[2] = block;
    // The bounds are widened by hand so that a range test alone cannot turn the block away and its
    // index word has to be checked.
    Gslispstatic_min = std::min(Gslispstatic_min, block);
    Gslispstatic_max = std::max(Gslispstatic_max, block);
    EXPECT_EQ(valid_lispstatic(block, 1), 0);
    EXPECT_EQ(lispstatic_mark_byte_address(block), nullptr);
    gct::collect();
    EXPECT_EQ(roots[2], block);
    EXPECT_EQ(valid_lispstatic(roots[0], 1), 1);
    EXPECT_EQ(valid_lispstatic(roots[1], 1), 1);
    roots[2] = nil();
  }
}

TEST_F(Lispstatic, AWeakElementLosesAnUnheldObjectAndAFinalizationKeepsItsOwn) {
  tw::World& w = tw::World::get();
  gct::Roots roots(3);
  uint64_t* wv = heap_.other(32);
  wv[0] = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, 2);
  W(uint64_t(wv) - 8) |= uint64_t{4} << 16;  // weak
  roots[0] = uint64_t(wv) + 0x12;
  roots[1] = registered_vector(1);
  elt(roots[0], 0) = registered_vector(1);  // weakly held only
  elt(roots[0], 1) = roots[1];
  // A finalization is a three-element vector whose first element is the object; that reference
  // alone does not count as holding it.
  uint64_t* fin = heap_.other(32);
  fin[0] = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, 3);
  fin[1] = registered_vector(1);
  fin[2] = fin[3] = nil();
  W(uint64_t(fin) - 8) |= kFinalization << 16;
  roots[2] = uint64_t(fin) + 0x12;
  lisp_obj finalized = fin[1];
  elt(finalized, 0) = make_fixnum(3);
  gct::collect();
  EXPECT_EQ(elt(roots[0], 0), nil());
  EXPECT_EQ(elt(roots[0], 1), roots[1]);
  lisp_obj due = w.cell(kDueFinalizations);
  // The cell holds the finalization vector itself, and both the cell and the root name the same
  // moved copy.
  ASSERT_EQ(due, roots[2]);
  EXPECT_EQ(object_words(due)[1], finalized);
  EXPECT_EQ(valid_lispstatic(finalized, 1), 1) << "the finalizer still sees its object";
  EXPECT_EQ(elt(finalized, 0), make_fixnum(3));
  w.cell(kDueFinalizations) = nil();
  // The cell and the root both have to let go of the vector, since through it either one could
  // still keep the object alive.
  roots[2] = nil();
  gct::collect();
  EXPECT_EQ(valid_lispstatic(finalized, 1), 0) << "queued once, then freed";
}

TEST_F(Lispstatic, TheScanExportsReturnEveryObjectInIndexOrder) {
  lispstatic_scan_record r;
  ASSERT_EQ(Gslispstatic_count, 0) << "an earlier test left objects held";
  // The start call answers 0 when the record holds an object and 24 when the table is empty. A
  // second argument of 1 asks for marked objects only, and 16 means that none was found.
  EXPECT_EQ(start_lispstatic_scan(&r, 0), 24);
  gct::Roots roots(5);
  // Registration takes the lowest free slot, so the order of the roots is also the index order the
  // scan is checked against.
  for (int i = 0; i < 5; ++i) roots[size_t(i)] = registered_vector(1);
  EXPECT_EQ(start_lispstatic_scan(&r, 1), 16) << "nothing is marked between collections";
  EXPECT_EQ(r.object, 0u);
  std::vector<lisp_obj> seen;
  for (int rc = start_lispstatic_scan(&r, 0); rc == 0; rc = continue_lispstatic_scan(&r))
    seen.push_back(r.object);
  ASSERT_EQ(seen.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(seen[size_t(i)], roots[size_t(i)]) << "lowest index first";
  // Freed slots are reused lowest first after a collection.
  lisp_obj second = roots[1];
  uint64_t index = W(object_start(second) - 16) & 0xffffffff;
  roots[1] = nil();
  // The collection frees the slot and rebuilds the free chain from the lowest index, so the next
  // registration gets this very slot although higher ones are free.
  gct::collect();
  lisp_obj again = registered_vector(1);
  EXPECT_EQ(W(object_start(again) - 16) & 0xffffffff, index);
  delete_lispstatic(again);
}

// The whole-table walks: every registered object once, its reference words
// through the slot callback, and every mark cleared.
TEST_F(Lispstatic, TheWalksVisitEveryObjectAndClearItsMark) {
  gct::Roots roots(3);
  // The vectors have 1, 2 and 3 elements, so a walk that assumed one fixed size would miss slots.
  // The marks are set by hand because collections leave them clear.
  for (size_t i = 0; i < 3; ++i) {
    roots[i] = registered_vector(i + 1);
    *lispstatic_mark_byte_address(roots[i]) = 1;
  }
  // Static so that the callbacks, which capture nothing, can reach them; they are cleared before
  // use because they keep their contents between runs.
  static std::vector<uint64_t> headers, slots;
  headers.clear();
  // This walk clears each mark as it goes, so the loop below sets them again for the next walk.
  scan_lispstatic([](uint64_t* h, uint64_t, uint64_t) { headers.push_back(uint64_t(h)); });
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(std::count(headers.begin(), headers.end(), object_start(roots[i])), 1);
    EXPECT_EQ(*lispstatic_mark_byte_address(roots[i]), 0);
    *lispstatic_mark_byte_address(roots[i]) = 1;
  }
  mapscan_state state{};
  state.slot_proc = [](mapscan_state*, uint64_t* slot) { slots.push_back(uint64_t(slot)); };
  slots.clear();
  mapscan_lispstatic(&state);
  for (size_t i = 0; i < 3; ++i) {
    for (size_t k = 1; k <= i + 1; ++k)
      EXPECT_EQ(std::count(slots.begin(), slots.end(), object_start(roots[i]) + 8 * k), 1);
    EXPECT_EQ(*lispstatic_mark_byte_address(roots[i]), 1) << "no object callback: marks stay";
  }
  clear_lispstatic_marks();
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(*lispstatic_mark_byte_address(roots[i]), 0);
}

// Registration reaching past 2048 segments grows the segment array; the
// free chain then skips the segments never made.
TEST_F(Lispstatic, TheSegmentArrayGrowsPastItsCapacity) {
  gct::Roots roots(2);
  roots[0] = registered_vector(1);
  uint64_t capacity = zyl_lispstatic_state[0];
  // State word 0 is the capacity in segments. With 2048 segments, far is slot 5 of segment 2048,
  // the first one that does not fit.
  uint64_t far = capacity * kLispstaticSegmentSlots + 5;
  // State word 3 is the index the next registration takes.
  zyl_lispstatic_state[3] = far;  // as if every earlier slot were taken
  roots[1] = registered_vector(1);
  EXPECT_EQ(zyl_lispstatic_state[0], capacity + kLispstaticArrayGrowth);
  EXPECT_EQ(W(object_start(roots[1]) - 16) & 0xffffffff, far);
  EXPECT_EQ(valid_lispstatic(roots[0], 1), 1) << "existing segments carried over";
  gct::collect();
  EXPECT_EQ(valid_lispstatic(roots[1], 1), 1);
  lisp_obj low = registered_vector(1);
  EXPECT_LT(W(object_start(low) - 16) & 0xffffffff, capacity * kLispstaticSegmentSlots)
      << "the rebuilt chain starts at the lowest free slot";
  delete_lispstatic(low);
}

TEST_F(Lispstatic, GrowingARegisteredObjectKeepsItsSlot) {
  gct::Roots roots(1);
  lisp_obj v = registered_vector(1);
  uint64_t index = W(object_start(v) - 16) & 0xffffffff;
  // Passing the old header resizes the block to 4097 words: the header and 4096 elements. The
  // block may move, so v must not be used after this call.
  uint64_t h = other_from_static(8 * 4097, object_start(v));
  ASSERT_NE(h, 0u);
  lisp_obj moved = h + 0x12;
  W(h) = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, 4096);
  // All elements are written before the collection below, which scans as many words as the new
  // header announces.
  for (int i = 1; i <= 4096; ++i) W(h + 8 * uint64_t(i)) = nil();
  EXPECT_EQ(valid_lispstatic(moved, 1), 1);
  EXPECT_EQ(W(h - 16) & 0xffffffff, index);
  roots[0] = moved;
  gct::collect();
  EXPECT_EQ(valid_lispstatic(moved, 1), 1);
}

// Eight threads register and delete at once while a ninth runs the scan
// exports; every object left registered is found exactly once.
TEST_F(Lispstatic, EightThreadsRegisterAtOnce) {
  constexpr int kThreads = 8, kEach = 400;
  std::vector<std::vector<lisp_obj>> made(kThreads);
  // The blocks are allocated before any thread starts, so the threads compete only in registering,
  // deleting and scanning. No collection runs until they have been joined.
  for (auto& m : made)
    for (int i = 0; i < kEach; ++i) m.push_back(static_vector(1));
  int64_t count = Gslispstatic_count;
  std::atomic<bool> done{false};
  std::thread scanner([&] {
    // Objects come and go during a scan, so no count can be expected here; what must hold is that
    // each reference returned is well formed.
    while (!done.load()) {
      lispstatic_scan_record r;
      for (int rc = start_lispstatic_scan(&r, 0); rc == 0; rc = continue_lispstatic_scan(&r))
        ASSERT_EQ(tag_of(r.object), unsigned(TAG_OTHER));
    }
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) EXPECT_EQ(add_lispstatic(made[size_t(t)][size_t(i)]), 1u);
      // Every second object is deleted again, 200 of 400 per thread, which leaves 8 * 200 = 1600
      // registered.
      for (int i = 0; i < kEach; i += 2) delete_lispstatic(made[size_t(t)][size_t(i)]);
    });
  for (auto& th : ts) th.join();
  done = true;
  scanner.join();
  EXPECT_EQ(Gslispstatic_count, count + kThreads * kEach / 2);
  std::vector<lisp_obj> kept;
  for (auto& m : made)
    for (int i = 1; i < kEach; i += 2) kept.push_back(m[size_t(i)]);
  std::sort(kept.begin(), kept.end());
  std::vector<lisp_obj> seen;
  lispstatic_scan_record r;
  // Objects that are not from this test are filtered out. One reported twice would make seen
  // longer than kept, and a missed one would make it shorter, so the comparison catches both.
  for (int rc = start_lispstatic_scan(&r, 0); rc == 0; rc = continue_lispstatic_scan(&r))
    if (std::binary_search(kept.begin(), kept.end(), r.object)) seen.push_back(r.object);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, kept);
  gct::collect();  // none is held: all freed
  EXPECT_EQ(Gslispstatic_count, count);
}

}  // namespace
