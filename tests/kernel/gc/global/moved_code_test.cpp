// Code that runs while its code vector moves: a GNU-assembler function with
// a stack map, copied into an old-space code vector above garbage, calls a
// native function that requests a collection through the request entry;
// the collection moves the code vector (the slide of a compacting global
// collection, or the sift), the old bytes are then filled with int3, and the
// function returns into the moved copy and finishes intact. A word of its
// frame that no stack map covers, scanned conservatively, names the code
// vector and follows it. Its function
// object, in old space above garbage too, moves as well: entry word, code
// vector word, gc_info and constant slots all follow.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/gc/global/gc_packets.h"
#include "kernel/gc/global/global_gc.h"
#include "kernel/gc/global/heap_shaping.h"
#include "kernel/gc/scavenger/collector_errors.h"
#include "kernel/gc/scavenger/copying.h"
#include "kernel/gc/scavenger/heap_words.h"
#include "kernel/gc/scavenger/object_layout.h"
#include "kernel/gc/scavenger/root_bits.h"
#include "kernel/gc/scavenger/stack_scan.h"
#include "kernel/gc/scavenger/verifier.h"
#include "c_call_record.h"
#include "tests/kernel/gc/global/graph_model.h"
#include "tools/testworld/stack_maps.h"

using namespace lisp;
using gct::W;
using gsw::area_at;

namespace {

gct::NewSpace heap;
uint64_t old_code = 0, old_code_bytes = 0;
bool sift_request = false;
gct::Roots* held = nullptr;  // held[0]: the function
// A word of the moving function's frame that no stack map covers (between
// its lifo end and its locals, scanned conservatively; the call left nil
// there); the callee plants a reference to the code vector in it and reads
// it back after the move.
constexpr uint64_t kConservativeWord = 0x38;
lisp_obj planted_after = 0;

using ggt::request;

// The frame of the running moved function: pre-linked, the frames from the
// newest call record's are followed until one whose word 1 is the function.
uint64_t frame_of(lisp_obj fn) {
  uint64_t tb = tw::World::get().thread_block();
  EXPECT_EQ(prelink_thread_stack(tb, tw::World::get().nil()), 0u);
  uint64_t f = reinterpret_cast<const c_call_record*>(W(tb + THREAD_BLOCK_CLINK_OFFSET))->lisp_sp;
  for (int hops = 0; hops < 8 && f != 0; ++hops, f = W(f))
    if (W(f + 8) == fn) return f;
  ADD_FAILURE() << "no frame of the function";
  return 0;
}

// The native callee: plants the conservative word, collects, reads the word
// back, then scribbles over the code's old bytes (a sift leaves a filler
// there, whose header and distance stay).
lisp_obj collect_and_scribble(lisp_obj, uint64_t) {
  uint64_t frame = frame_of((*held)[0]);
  if (frame != 0) {
    EXPECT_EQ(W(frame + kConservativeWord), tw::World::get().nil()) << "the word the call left";
    W(frame + kConservativeWord) = old_code + 0x12;
  }
  if (sift_request) request(5);
  else ggt::global_collect();
  if (frame != 0) {
    planted_after = W(frame + kConservativeWord);
    W(frame + kConservativeWord) = tw::World::get().nil();
  }
  if (sift_request) std::memset(reinterpret_cast<void*>(old_code + 16), 0xcc, old_code_bytes - 16);
  else std::memset(reinterpret_cast<void*>(old_code), 0xcc, old_code_bytes);
  return tw::World::get().nil();
}

lisp_obj vector_of(lisp_obj a) {
  uint64_t* o = heap.other(16);
  o[0] = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, 1);
  o[1] = a;
  return uint64_t(o) + 0x12;
}

// Dead bytes at the fill of `area`.
void garbage(uint64_t area, uint64_t bytes) {
  uint64_t g = grab_old_other(area, bytes);
  ASSERT_NE(g, 0u);
  W(g) = make_short_vector_header(TYPE_SHORT_UB8_VECTOR, bytes - 8);
}

class MovedCode : public ::testing::Test {
 protected:
  void SetUp() override {
    tw::World::get();
    threshold_ = rsgc_monitor[3];
    rsgc_monitor[3] = 16;
    gs_verify_collections = 1;
  }
  void TearDown() override {
    rsgc_monitor[3] = threshold_;
    gs_verify_collections = 0;
    sift_request = false;
  }

  // The function and its code in old space: the code vector in `code_area`,
  // the function object in `fn_area`, each above `gap` dead bytes.
  lisp_obj build(uint64_t code_area, uint64_t fn_area, uint64_t gap) {
    tw::World& w = tw::World::get();
    lisp_obj collector = w.symbol(w.native_relay(collect_and_scribble, false));
    tw::frame_shape shape;
    shape.after_lifo = 0x30;
    shape.locals_distance = 0x30;
    shape.locals = 4;
    lisp_obj model = tw::mapped_function(TW_RANGE(tw_mapped_locals), tw_mapped_locals_maps,
                                         tw_mapped_locals_maps_end, shape, {collector});
    uint64_t code_bytes = uint64_t(tw_mapped_locals_end - tw_mapped_locals);
    uint64_t units = (code_bytes + 1) / 2;
    uint64_t bytes = object_size_bytes(TYPE_CODE_VECTOR, make_fixnum(int64_t(units)));
    garbage(code_area, gap);
    uint64_t cv = grab_old_other(code_area, bytes);
    EXPECT_NE(cv, 0u);
    std::memset(reinterpret_cast<void*>(cv), 0, bytes);
    W(cv) = TYPE_CODE_VECTOR;
    W(cv + 8) = make_fixnum(int64_t(units));
    std::memcpy(reinterpret_cast<void*>(cv + 16), tw_mapped_locals, code_bytes);
    old_code = cv;
    old_code_bytes = bytes;
    uint64_t* m = object_words(model);
    uint64_t fbytes = ausize_other(m) * 16;
    garbage(fn_area, gap);
    uint64_t f = grab_old_other(fn_area, fbytes);
    EXPECT_NE(f, 0u);
    std::memcpy(reinterpret_cast<void*>(f), m, fbytes);
    W(f + 8) = cv + 16;
    // Reference words through the barrier: some name new space.
    reference_words r = reference_words_of(gsw::P(f));
    for (uint64_t k = 0; k < r.count; ++k) gc_store_barrier(gsw::P(f + 8 * (r.first + k)), m[r.first + k]);
    gc_store_barrier(gsw::P(f + 32), cv + 0x12);
    return f + 0x12;
  }

  void run_and_check(gct::Roots& roots, lisp_obj fn) {
    uint64_t f_before = object_start(fn), cv_before = old_code;
    lisp_obj gc_info = object_words(fn)[6];
    uint64_t info_len = vector_length(object_words(gc_info));
    lisp_obj a = vector_of(make_fixnum(5));
    roots[1] = a;
    held = &roots;
    planted_after = 0;
    lisp_call_result r = tw::call(roots[0], {a, tw::World::get().nil(), a, tw::World::get().nil()});
    ASSERT_TRUE(otherp(r.values[0]));
    EXPECT_EQ(object_words(r.values[0])[1], make_fixnum(5)) << "returned through the moved code";
    EXPECT_EQ(r.values[0], r.values[2]);
    uint64_t* g = object_words(roots[0]);
    EXPECT_NE(uint64_t(g), f_before) << "the function object moved";
    EXPECT_NE(object_start(g[4]), cv_before) << "the code vector moved";
    EXPECT_EQ(g[1], object_start(g[4]) + 16) << "the entry follows the moved code vector";
    EXPECT_EQ(header_type(object_words(g[4])[0]), TYPE_CODE_VECTOR);
    EXPECT_EQ(std::memcmp(object_words(g[4]) + 2, tw_mapped_locals, size_t(tw_mapped_locals_end - tw_mapped_locals)), 0);
    EXPECT_EQ(vector_length(object_words(g[6])), info_len) << "the gc_info slot names the gc_info";
    EXPECT_EQ(planted_after, g[4]) << "the conservative stack word names the moved code vector";
    EXPECT_EQ(failing_retaddr, nullptr);
  }

  int64_t threshold_;
};

TEST_F(MovedCode, ReturnsIntoItsCodeVectorSlidDownByACompactingGlobalCollection) {
  uint64_t code_area = find_area_not_before(GsOpenOldAreaFence, kAreaCode);
  uint64_t other_area = find_area_not_before(GsOpenOldAreaFence, kAreaOther);
  ASSERT_NE(code_area, 0u) << "an open code area";
  ASSERT_NE(other_area, 0u);
  gct::Roots roots(2);
  roots[0] = build(code_area, other_area, 16 << 10);
  run_and_check(roots, roots[0]);
  EXPECT_TRUE(ggc_last_compacted);
  gs_verify_heap("after the moved code returned");
}

// The sift forwards code vectors it moves in an area of either kind; here
// one sits in a non-code area, as images without separate code areas have.
TEST_F(MovedCode, ReturnsIntoItsCodeVectorMovedByASift) {
  ggt::Graph g(41, 8, false);
  uint64_t before = GsOldAreaCt, want = 1 << 20;
  for (uint64_t a = GsOldAreas; a != 0; a = area_at(a).next)
    if (area_at(a).kind == kAreaOther && area_at(a).free > 0) want += uint64_t(area_at(a).free);
  request(6, want, 0);
  ASSERT_GT(GsOldAreaCt, before);
  uint64_t high = GsLastOldArea;
  ASSERT_EQ(area_at(high).kind, uint64_t(kAreaOther));
  // Areas of the kind that earlier cases (or runs) left below the new one:
  // once it is empty the sift goes on moving theirs.
  uint64_t low = find_area_not_before(GsOpenOldAreaFence, kAreaOther);
  bool between = find_area_not_before(area_at(low).next, kAreaOther) != high;
  gct::Roots roots(2);
  roots[0] = build(high, high, 256);
  sift_request = true;
  run_and_check(roots, roots[0]);
  if (between) EXPECT_LT(ggcs_low_area[0], high);
  else EXPECT_EQ(ggcs_low_area[0], high);
  EXPECT_LT(object_start(roots[0]), high) << "moved into a lower area";
  gs_verify_heap("after the moved code returned");
}

}  // namespace
