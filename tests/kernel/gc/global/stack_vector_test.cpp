// A stack-allocated general vector whose header still flags its elements as
// not yet initialised, live in a mapped Lisp frame while a compacting global
// collection runs: the mark examines each element as a word of unknown
// meaning. One naming an old object moves with it; one pointing inside an
// object is cleared, so that no later pass takes it for a reference; one
// that is no reference stays; the flag is dropped.
#include <gtest/gtest.h>

#include "kernel/gc/global/gc_packets.h"
#include "kernel/gc/global/global_gc.h"
#include "kernel/gc/global/heap_shaping.h"
#include "kernel/gc/scavenger/copying.h"
#include "kernel/gc/scavenger/heap_words.h"
#include "kernel/gc/scavenger/object_layout.h"
#include "kernel/gc/scavenger/verifier.h"
#include "tests/kernel/gc/global/graph_model.h"
#include "tools/testworld/stack_maps.h"

extern "C" {
extern const uint8_t tw_stack_vector_uninit[], tw_stack_vector_uninit_end[];
extern const uint64_t tw_stack_vector_uninit_maps[], tw_stack_vector_uninit_maps_end[];
}

using namespace lisp;
using gct::W;

namespace {

lisp_obj collect(lisp_obj, uint64_t) {
  ggt::global_collect();
  return tw::World::get().nil();
}

// A short general vector of `n` fixnums 1..n in the open old area `area`,
// above `gap` dead bytes; its header address.
uint64_t old_vector(uint64_t area, uint64_t gap, uint64_t n) {
  uint64_t g = grab_old_other(area, gap);
  EXPECT_NE(g, 0u);
  W(g) = make_short_vector_header(TYPE_SHORT_UB8_VECTOR, gap - 8);
  uint64_t bytes = (8 * (n + 1) + 15) & ~uint64_t{15};
  uint64_t h = grab_old_other(area, bytes);
  EXPECT_NE(h, 0u);
  W(h) = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, n);
  for (uint64_t i = 1; i <= n; ++i) W(h + 8 * i) = make_fixnum(int64_t(i));
  return h;
}

TEST(StackVectors, ElementsOfAVectorNotYetInitialisedAreMarkedOrCleared) {
  tw::World& w = tw::World::get();
  int64_t threshold = rsgc_monitor[3];
  rsgc_monitor[3] = 16;
  gs_verify_collections = 1;
  uint64_t area = find_area_not_before(GsOpenOldAreaFence, kAreaOther);
  ASSERT_NE(area, 0u);
  uint64_t h = old_vector(area, 16 << 10, 5);
  lisp_obj held = h + 0x12;           // held by the stack vector alone
  lisp_obj inside = h + 0x20 + 0x12;  // tagged, but no object starts there
  lisp_obj outside = make_fixnum(77);  // no reference
  tw::frame_shape shape;
  shape.lifo = 0x50;
  shape.after_lifo = 0x88;
  shape.locals_distance = 0x18;
  lisp_obj f = tw::mapped_function(TW_RANGE(tw_stack_vector_uninit), tw_stack_vector_uninit_maps,
                                   tw_stack_vector_uninit_maps_end, shape,
                                   {w.symbol(w.native_relay(collect, false))});
  gct::Roots roots(1);
  roots[0] = f;
  uint64_t count = global_gc_count;
  lisp_call_result r = tw::call(roots[0], {held, inside, outside});
  rsgc_monitor[3] = threshold;
  gs_verify_collections = 0;
  ASSERT_EQ(global_gc_count, count + 1);
  EXPECT_TRUE(ggc_last_compacted);
  EXPECT_EQ(r.values[0], uint64_t(TYPE_LONG_GENERAL_VECTOR)) << "the flag is dropped";
  ASSERT_TRUE(otherp(r.values[1]));
  EXPECT_NE(r.values[1], held) << "the vector moved down over the garbage";
  const uint64_t* v = object_words(r.values[1]);
  EXPECT_EQ(v[0], make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, 5));
  for (uint64_t i = 1; i <= 5; ++i) EXPECT_EQ(v[i], make_fixnum(int64_t(i))) << "element " << i;
  EXPECT_EQ(r.values[2], 0u) << "a word pointing inside an object is cleared";
  EXPECT_EQ(r.values[3], outside) << "a word that is no reference stays";
  gs_verify_heap("after the stack vector's collection");
}

}  // namespace
