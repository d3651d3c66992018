// Stack roots under real scavenges: a Lisp frame with a stack map keeps its
// live locals (updated to the copies) and has its dead locals set to 3; the
// runtime-entry adapter's root and argument words are found and updated
// while its body collects; objects held only by Lisp frames across a
// callback from native code survive.
#include <gtest/gtest.h>

#include "kernel/gc/scavenger/collector_errors.h"
#include "kernel/gc/scavenger/root_bits.h"
#include "kernel/gc/scavenger/verifier.h"
#include "tests/kernel/gc/scavenger/gc_test_heap.h"
#include "tools/testworld/alloc_world.h"
#include "tools/testworld/probe.h"
#include "tools/testworld/stack_maps.h"

extern "C" uint64_t tw_ie_log[8];

using namespace lisp;
using gct::W;

namespace {

gct::NewSpace heap;

lisp_obj vector_of(lisp_obj a) {
  uint64_t* o = heap.other(16);
  o[0] = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, 1);
  o[1] = a;
  return uint64_t(o) + 0x12;
}

// tw_mapped_locals with its map: home words in the scanned region (word 5 =
// 0x30), four locals ending 0x30 below the caller's frame; constant 0 the
// symbol it calls.
lisp_obj mapped_locals(lisp_obj callee) {
  tw::frame_shape shape;
  shape.after_lifo = 0x30;
  shape.locals_distance = 0x30;
  shape.locals = 4;
  return tw::mapped_function(TW_RANGE(tw_mapped_locals), tw_mapped_locals_maps,
                             tw_mapped_locals_maps_end, shape, {callee});
}

lisp_obj collect_now(lisp_obj, uint64_t) {
  gct::collect();
  return tw::World::get().nil();
}

class StackRoots : public ::testing::Test {
 protected:
  void SetUp() override {
    tw::World::get();
    gs_verify_collections = 1;
  }
  void TearDown() override { gs_verify_collections = 0; }
};

TEST_F(StackRoots, LiveLocalsNameTheCopiesAndDeadLocalsReadThree) {
  tw::World& w = tw::World::get();
  lisp_obj collector = w.symbol(w.native_relay(collect_now, false));
  lisp_obj f = mapped_locals(collector);
  lisp_obj a = vector_of(make_fixnum(1)), b = vector_of(make_fixnum(2));
  lisp_obj c = vector_of(make_fixnum(3)), d = vector_of(make_fixnum(4));
  uint64_t before = GsSeqNo;
  // Each word is reported once: a second report of a home word would find
  // the copy in the other half and, with zero_bad_pointers, clear it.
  zero_bad_pointers = 1;
  uint64_t zeroed = bad_pointers_zeroed;
  lisp_call_result r = tw::call(f, {a, b, c, d});
  zero_bad_pointers = 0;
  EXPECT_EQ(bad_pointers_zeroed, zeroed);
  ASSERT_GT(GsSeqNo, before);
  ASSERT_TRUE(gct::in_new_space(r.values[0]));
  EXPECT_NE(r.values[0], a) << "a live local names the copy";
  EXPECT_EQ(object_words(r.values[0])[1], make_fixnum(1));
  EXPECT_EQ(r.values[1], 3u) << "a dead local reads 3";
  EXPECT_NE(r.values[2], c);
  EXPECT_EQ(object_words(r.values[2])[1], make_fixnum(3));
  EXPECT_EQ(r.values[3], 3u);
}

TEST_F(StackRoots, AdapterRootAndArgumentWordsAreUpdatedWhileTheBodyCollects) {
  tw_probe = [](entry_frame* fr, uint64_t, lisp_obj) -> lisp_obj {
    fr->root(0) = vector_of(make_fixnum(10));
    fr->root(1) = fr->arg(0);
    lisp_obj before = fr->root(0);
    gct::collect();
    // Re-read after the collection: the words moved with their objects.
    EXPECT_NE(fr->root(0), before);
    EXPECT_EQ(object_words(fr->root(0))[1], make_fixnum(10));
    EXPECT_EQ(fr->root(1), fr->arg(0));
    EXPECT_EQ(object_words(fr->arg(0))[1], make_fixnum(20));
    return vector_of(fr->root(0));
  };
  lisp_obj arg = vector_of(make_fixnum(20));
  lisp_obj r = tw::call1(tw::probe_relay(), {arg});
  ASSERT_TRUE(otherp(r));
  EXPECT_EQ(object_words(object_words(r)[1])[1], make_fixnum(10));
  tw_probe = nullptr;
}

// The evacuated half filled with int3 after the collection: code still
// running from it would trap.
lisp_obj collect_and_scribble(lisp_obj, uint64_t) {
  gct::collect();
  std::memset(reinterpret_cast<void*>(GsNewScavengeToArea), 0xcc, GsNewSemiSize);
  return tw::World::get().nil();
}

TEST_F(StackRoots, ACodeVectorRunFromNewSpaceKeepsRunningOnceMoved) {
  tw::World& w = tw::World::get();
  lisp_obj collector = w.symbol(w.native_relay(collect_and_scribble, false));
  lisp_obj model = mapped_locals(collector);
  // The same code in a new-space code vector, the function in new space too.
  uint64_t bytes = uint64_t(tw_mapped_locals_end - tw_mapped_locals);
  uint64_t units = (bytes + 1) / 2 + 16;  // room for the tree's two link words
  uint64_t* cv = heap.code_vector(units);
  cv[0] = TYPE_CODE_VECTOR;
  cv[1] = make_fixnum(int64_t(units));
  std::memcpy(&cv[2], tw_mapped_locals, bytes);
  uint64_t* f = heap.other(80);
  std::memcpy(f, object_words(model), 80);
  f[1] = uint64_t(&cv[2]);
  f[4] = uint64_t(cv) + 0x12;
  gct::Roots roots(1);
  roots[0] = uint64_t(f) + 0x12;
  lisp_obj a = vector_of(make_fixnum(5));
  lisp_call_result r = tw::call(roots[0], {a, w.nil(), a, w.nil()});
  EXPECT_EQ(object_words(r.values[0])[1], make_fixnum(5)) << "returned through the moved code";
  EXPECT_EQ(r.values[0], r.values[2]);
  uint64_t* g = object_words(roots[0]);
  EXPECT_NE(g, f);
  EXPECT_EQ(g[1], object_start(g[4]) + 16) << "the entry follows the moved code vector";
  EXPECT_EQ(failing_retaddr, nullptr);
}

// undeffunc allocates the function object that names the undefined symbol;
// the symbol, in new space, moves in the collection that allocation makes,
// and the error still names it at its new address.
TEST_F(StackRoots, UndeffuncKeepsTheSymbolInAScannedWordAcrossItsAllocation) {
  tw::World& w = tw::World::get();
  tw::AllocWorld& aw = tw::AllocWorld::get();
  uint64_t* s = heap.other(64);
  s[0] = TYPE_SYMBOL;
  for (int i = 1; i < 8; ++i) s[i] = w.nil();
  s[3] = w.undefined_function();
  gct::Roots roots(1);
  roots[0] = uint64_t(s) + 0x10 + TAG_SYMBOL;
  lisp_obj relay = w.symbol_relay(w.nil());
  gc_store_barrier(&object_words(relay)[9], roots[0]);  // its constant 0
  lisp_obj reply = w.symbol(w.function(TW_RANGE(tw_identity)));
  w.reset_internal_errors(reply);
  uint64_t before = GsSeqNo;
  aw.set_budget_cap(64);  // the function object's allocation must collect
  tw::call(relay, {make_fixnum(1)});
  aw.set_budget_cap(0);
  EXPECT_GT(GsSeqNo, before);
  // (After an even number of flips the copy may sit where the symbol was.)
  EXPECT_EQ(object_words(roots[0])[3], w.undefined_function());
  EXPECT_EQ(tw_ie_log[4], roots[0]) << "the error names the moved symbol";
  EXPECT_EQ(failing_retaddr, nullptr);
}

TEST_F(StackRoots, RepeatedCollectionsKeepEveryFrameConsistent) {
  tw::World& w = tw::World::get();
  lisp_obj collector = w.symbol(w.native_relay(collect_now, false));
  lisp_obj f = mapped_locals(collector);
  lisp_obj inner = w.symbol(f);
  // Through a second mapped frame: the outer one's own locals hold the
  // inner call's results only after it returns, so the inner frame is the
  // one that roots them.
  for (int i = 0; i < 50; ++i) {
    lisp_call_result r = tw::call(f, {vector_of(make_fixnum(i)), make_fixnum(i), vector_of(inner), w.nil()});
    ASSERT_EQ(object_words(r.values[0])[1], make_fixnum(i));
    ASSERT_EQ(object_words(r.values[2])[1], inner);
  }
}

}  // namespace
