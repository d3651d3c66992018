// Heap queries on test-world objects: b_search, counted result vectors,
// referrers in the heap, the stack-only filter, who calls, functions by hash
// code, and the debugger's search one referrer at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "global_table.h"
#include "kernel/calls/calls_cells.h"
#include "kernel/diagnostics/heap_queries.h"
#include "threadctl_offsets.h"
#include "kernel/gc/scavenger/gc_control.h"
#include "printer_world.h"
#include "tests/kernel/gc/scavenger/gc_test_heap.h"
#include "tools/testworld/alloc_world.h"

using namespace lisp;

namespace {

class HeapQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    w_ = &tw::AllocWorld::get().world();
    nil_ = w_->nil();
  }
  // A long general vector of n elements (nil); returns its element 0.
  uint64_t* vector(uint64_t n) { return diag_test::make_long_vector(*w_, n); }
  static lisp_obj ref_of(uint64_t* data) { return tagged_reference(uint64_t(data - 2), TAG_OTHER); }
  static uint64_t count(uint64_t* data) { return uint64_t(fixnum_value(data[0])); }
  uint64_t* counted_vector(uint64_t n) {
    uint64_t* v = vector(n);
    v[0] = make_fixnum(0);
    return v;
  }
  lisp_obj function_with_hash(uint32_t hash, std::initializer_list<lisp_obj> constants = {}) {
    lisp_obj f = w_->function(TW_RANGE(tw_identity), constants);
    object_words(f)[2] = uint64_t(hash) << 32;
    return f;
  }
  tw::World* w_ = nullptr;
  lisp_obj nil_ = 0;
};

TEST_F(HeapQueries, BinarySearch) {
  const uint64_t a[] = {2, 5, 9};
  struct row {
    uint64_t value;
    int64_t n, index;
  };
  const row rows[] = {{2, 3, 0}, {5, 3, 1}, {9, 3, 2}, {1, 3, -1}, {10, 3, -1}, {6, 3, -1}, {2, 0, -1}, {2, 1, 0}};
  for (const row& r : rows) EXPECT_EQ(b_search(r.value, a, r.n), r.index) << r.value << " in " << r.n;
}

TEST_F(HeapQueries, ObjectsOfATypeFillACountedVector) {
  for (int i = 0; i < 5; ++i) w_->cons(make_fixnum(i), nil_);
  uint64_t counts[256] = {}, sizes[256] = {};
  ASSERT_EQ(gcs_type_counts(counts, sizes, 1), 0);
  // A vector with room for 3: all are counted, 3 are stored, each a cons.
  uint64_t* small = counted_vector(4);
  ASSERT_EQ(getobjects(small, 1, 1, 1), 0);
  EXPECT_EQ(count(small), counts[1]);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(tag_of(small[i]), TAG_CONS);
  // Strings: every one found is a string, tagged 2.
  lisp_obj s = diag_test::make_string(*w_, "needle");
  uint64_t* strings = counted_vector(counts[0x75] + 64);
  ASSERT_EQ(getobjects(strings, 0x75, 1, 0), 0);
  uint64_t n = count(strings);
  EXPECT_EQ(n, counts[0x75] + 1);
  EXPECT_NE(std::find(strings + 1, strings + 1 + n, s), strings + 1 + n);
  for (uint64_t i = 1; i <= n; ++i) EXPECT_EQ(header_type(object_words(strings[i])[0]), 0x75);
  // Symbols come back with the symbol tag.
  uint64_t* symbols = counted_vector(counts[0x0b] + 64);
  getobjects(symbols, 0x0b, 1, 1);
  ASSERT_GT(count(symbols), 0u);
  EXPECT_EQ(tag_of(symbols[1]), TAG_SYMBOL);
}

// The selectors of the type census, against each other: all old areas are
// the open and the closed ones, new space splits into never-tenured others
// and the rest with the conses, the collector's fillers never count, and
// the selectors without a walk leave the arrays to their own sources.
TEST_F(HeapQueries, TypeCountSelectorsPartitionTheHeap) {
  using census = std::vector<uint64_t>;
  auto counted = [](int64_t selector, census& counts, census& sizes) {
    counts.assign(256, 0);
    sizes.assign(256, 0);
    return gcs_type_counts(counts.data(), sizes.data(), selector);
  };
  gct::NewSpace fresh;
  uint64_t* pinned = fresh.other(16);
  pinned[0] = TYPE_LONG_UB8_VECTOR;
  pinned[1] = make_fixnum(0);
  gct::W(uint64_t(pinned) - 8) |= kFlagNeverTenure;
  for (int i = 0; i < 3; ++i) fresh.cons();
  uint64_t* filler = w_->allocate(16);
  filler[0] = TYPE_LONG_UB8_VECTOR | (uint64_t{8} << 8);
  filler[1] = make_fixnum(0);
  census c[12], z[12];
  for (int k = 0; k <= 11; ++k)
    if (k != 5 && k != 6) ASSERT_EQ(counted(k, c[k], z[k]), 0) << k;
  for (unsigned t = 0; t < 256; ++t) {
    EXPECT_EQ(c[1][t], c[0][t] + c[2][t]) << t;
    EXPECT_EQ(z[1][t], z[0][t] + z[2][t]) << t;
    EXPECT_EQ(c[2][t], c[3][t] + c[4][t]) << t;
    EXPECT_EQ(z[2][t], z[3][t] + z[4][t]) << t;
    EXPECT_EQ(c[0][t], c[7][t] + c[8][t]) << t;
    EXPECT_EQ(z[0][t], z[7][t] + z[8][t]) << t;
    EXPECT_EQ(c[10][t], c[0][t]) << t;
    EXPECT_EQ(c[11][t], c[0][t]) << t;
    EXPECT_EQ(c[9][t], 0u) << t;
  }
  EXPECT_EQ(c[3][1], 0u) << "no conses among the never-tenured";
  EXPECT_GE(c[3][TYPE_LONG_UB8_VECTOR], 1u);
  EXPECT_GE(c[4][1], 3u);
  // The filler is not counted; an unflagged one of the same code is.
  census before = c[0], bytes;
  filler[0] = TYPE_LONG_UB8_VECTOR;
  counted(0, c[0], bytes);
  EXPECT_EQ(c[0][TYPE_LONG_UB8_VECTOR], before[TYPE_LONG_UB8_VECTOR] + 1);
  filler[0] = TYPE_LONG_UB8_VECTOR | (uint64_t{8} << 8);
  // No walk: the allocator's statistics and the hole counts; -1 below 0.
  census big(256, 0), big2(256, 0);
  EXPECT_EQ(gcs_type_counts(big.data(), big2.data(), 5), 0);
  EXPECT_EQ(gcs_type_counts(big.data(), big2.data(), 6), 0);
  EXPECT_EQ(gcs_type_counts(big.data(), big2.data(), -1), -1);
}

TEST_F(HeapQueries, ReferrersAreCollectedOnceEach) {
  lisp_obj target = w_->symbol();
  lisp_obj both = w_->cons(target, target);
  uint64_t* two_slots = vector(2);
  two_slots[0] = target;
  two_slots[1] = target;
  uint64_t* weak = vector(1);
  weak[0] = target;
  object_words(ref_of(weak))[0] |= uint64_t(0x40) << 8;  // a weak vector does not count
  uint64_t* result = counted_vector(8);
  ASSERT_EQ(getreferences(result, target, make_fixnum(0)), 0);
  std::set<lisp_obj> found(result + 1, result + 1 + std::min<uint64_t>(count(result), 7));
  EXPECT_EQ(count(result), 2u);
  EXPECT_TRUE(found.count(both));
  EXPECT_TRUE(found.count(ref_of(two_slots)));
  EXPECT_EQ(getreferences_target, target);
  object_words(ref_of(weak))[0] = TYPE_LONG_GENERAL_VECTOR;
}

TEST_F(HeapQueries, StackOnlyFilterKeepsCandidatesNoHeapSlotHolds) {
  lisp_obj x = w_->symbol(), y = w_->symbol(), z = w_->symbol();
  w_->cons(y, nil_);  // only y is held by the heap
  uint64_t* v = vector(4);
  v[0] = make_fixnum(3);
  v[1] = x;
  v[2] = y;
  v[3] = z;
  ASSERT_EQ(getreferences(v, nil_, make_fixnum(-1)), 0);
  EXPECT_EQ(count(v), 2u);
  EXPECT_EQ(v[1], x);
  EXPECT_EQ(v[2], z);
  EXPECT_EQ(v[3], nil_);
  // The last candidate goes too when the heap holds it.
  uint64_t* one = vector(2);
  one[0] = make_fixnum(1);
  one[1] = y;
  getreferences(one, nil_, make_fixnum(-1));
  EXPECT_EQ(count(one), 0u);
  EXPECT_EQ(one[1], nil_);
}

TEST_F(HeapQueries, WhoCallsCountsEveryConstant) {
  lisp_obj a = w_->symbol(), b = w_->symbol();
  lisp_obj fa = w_->function(TW_RANGE(tw_identity), {a});
  lisp_obj fab = w_->function(TW_RANGE(tw_identity), {a, b, a});
  // Record of capacity 4: the object, the count and two result slots.
  uint64_t* ra = vector(4);
  ra[0] = a;
  ra[1] = make_fixnum(0);
  uint64_t* rb = vector(4);
  rb[0] = b;
  rb[1] = make_fixnum(0);
  uint64_t* targets = vector(2);
  targets[0] = ref_of(ra);
  targets[1] = ref_of(rb);
  ASSERT_EQ(whocalls(targets), 0);
  EXPECT_EQ(fixnum_value(ra[1]), 3);  // fa once, fab twice
  EXPECT_EQ(ra[2], fa);
  EXPECT_EQ(ra[3], fab);
  EXPECT_EQ(fixnum_value(rb[1]), 1);
  EXPECT_EQ(rb[2], fab);
}

TEST_F(HeapQueries, FunctionsByHashCode) {
  lisp_obj f1 = function_with_hash(0x7e57f001), f2 = function_with_hash(0x7e57f002);
  // A runtime function outside the heap, known only through the static
  // function vector.
  alignas(16) static uint64_t outside[10] = {};
  outside[0] = make_header(TYPE_FUNCTION, 0x80, 0);
  outside[2] = uint64_t(0x7e57f003) << 32;
  lisp_obj f3 = tagged_reference(uint64_t(outside), TAG_OTHER);
  uint64_t* statics = vector(1);
  statics[0] = f3;
  uint64_t& cell = w_->cell(GC_STATIC_FUNCTION_VECTOR);
  uint64_t saved = cell;
  cell = ref_of(statics);
  uint64_t* codes = vector(4);
  codes[0] = make_fixnum(0x7e57f001);
  codes[1] = make_fixnum(0x7e57f002);
  codes[2] = make_fixnum(0x7e57f003);
  codes[3] = make_fixnum(0x7e57f0ff);
  uint64_t* result = vector(4);
  ASSERT_EQ(collect_selected_functions(codes, result), 0);
  cell = saved;
  EXPECT_EQ(result[0], f1);
  EXPECT_EQ(result[1], f2);
  EXPECT_EQ(result[2], f3);
  EXPECT_EQ(result[3], nil_);
  EXPECT_EQ(find_function(0x7e57f002), f2);
  EXPECT_EQ(find_function(0x7e57f0ff), nil_);
}

TEST_F(HeapQueries, DebuggerSearchFindsEachReferrerThenStartsAgain) {
  lisp_obj target = w_->symbol();
  std::vector<uint64_t> expected;
  uint64_t* v1 = vector(1);
  v1[0] = target;
  uint64_t* v2 = vector(3);
  v2[2] = target;
  expected.push_back(uint64_t(v1 - 2));
  expected.push_back(uint64_t(v2 - 2));
  for (int i = 0; i < 3; ++i) expected.push_back(object_start(w_->cons(make_fixnum(i), target)) + 1);
  std::vector<uint64_t> found;
  for (uint64_t r = find_first_ref(target); r != 0; r = find_next_ref()) found.push_back(r);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
  EXPECT_EQ(last_found_ref, 0u);
  // After the end, and after a search cut short, a new search starts afresh.
  EXPECT_EQ(find_next_ref(), expected[0]);
  EXPECT_EQ(find_first_ref(target), expected[0]);
  EXPECT_EQ(find_first_ref(w_->symbol()), 0u);
}

}  // namespace

namespace {

uint64_t* stack_result = nullptr;
uint64_t* held_result = nullptr;

// Called from Lisp with the target as its argument: the caller's frame holds
// it in an argument slot while the queries run.
lisp_obj query_from_lisp(lisp_obj target, uint64_t) {
  getreferences(stack_result, target, make_fixnum(1));
  getreferences(held_result, target, make_fixnum(2));
  getreferences(held_result, 0, make_fixnum(-1));
  return target;
}

TEST_F(HeapQueries, StackReferrersAsFrameDescriptorsAndStackOnlyObjects) {
  lisp_obj target = w_->symbol();
  stack_result = counted_vector(8);
  held_result = counted_vector(512);
  // The frame-descriptor maker: here the identity, so the descriptor of a
  // frame is the thread it was found on.
  uint64_t& maker = w_->cell(GC_FRAME_DESCRIPTOR_MAKER);
  uint64_t saved = maker;
  maker = w_->function(TW_RANGE(tw_identity));
  lisp_obj native = w_->symbol(w_->native_relay(query_from_lisp, false));
  lisp_obj caller = w_->symbol_relay(native, 1);  // homes its arguments in its frame
  EXPECT_EQ(tw::call1(caller, {target}), target);
  maker = saved;
  uint64_t tb = w_->thread_block();
  lisp_obj thread = tb - THREAD_BLOCK_FROM_RECORD + THREAD_OBJECT_FROM_RECORD;
  ASSERT_EQ(count(stack_result), 1u);
  EXPECT_EQ(stack_result[1], thread);
  // Mode 2 then the filter: the target is held by the stack and by no heap
  // slot, so it stays.
  uint64_t n = count(held_result);
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, 511u);
  EXPECT_NE(std::find(held_result + 1, held_result + 1 + n, target), held_result + 1 + n);
  lisp_obj relay = w_->function_of(native);  // on the stack, and in its symbol
  EXPECT_EQ(std::find(held_result + 1, held_result + 1 + n, relay), held_result + 1 + n) << "held by the heap";
}

}  // namespace
