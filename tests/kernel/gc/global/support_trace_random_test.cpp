// The support trace on random graphs (the global collector's generator):
// every reported path is walked slot by slot from its root to the target,
// and "no path" agrees with a reachability oracle whenever nothing
// overflowed. ZYL_GC_SEED picks the graph; ZYL_GC_ROUNDS the requests.
#include <gtest/gtest.h>

#include <unordered_set>

#include "kernel/gc/scavenger/lispstatic.h"
#include "tests/kernel/gc/global/graph_model.h"
#include "tests/kernel/gc/global/trace_fixtures.h"

using namespace lisp;
using namespace trt;

namespace {

uint64_t* P(uint64_t a) { return reinterpret_cast<uint64_t*>(a); }
bool in_heap(uint64_t start) { return start >= GsOldAreas && start < GsNewTop; }
bool new_space_weak(uint64_t start) {
  return start >= GsNewFence && start < GsNewTop && (W(start - 8) & kFlagWeak);
}

// Whether the target is reachable from `root` without entering `excluded`
// and without following the slots of new-space weak vectors.
bool reachable(lisp_obj root, lisp_obj target, lisp_obj excluded) {
  std::unordered_set<uint64_t> seen;
  std::vector<lisp_obj> stack{root};
  while (!stack.empty()) {
    lisp_obj v = stack.back();
    stack.pop_back();
    if (v == target) return true;
    if (v == excluded || !heap_tag_p(tag_of(v))) continue;
    uint64_t s = object_start(v);
    bool statik = otherp(v) && Gslispstatic_count > 0 && valid_lispstatic(v, 1);
    if ((!in_heap(s) && !statik) || !seen.insert(s).second) continue;
    if (consp(v)) {
      stack.push_back(W(s));
      stack.push_back(W(s + 8));
      continue;
    }
    if (new_space_weak(s)) continue;
    uint64_t* o = P(s);
    if (header_type(o[0]) == TYPE_SYMBOL) stack.push_back(o[1]);
    reference_words r = reference_words_of(o);
    for (uint64_t k = 0; k < r.count; ++k) stack.push_back(o[r.first + k]);
  }
  return false;
}

// The value a step leads to: a cons's car (slot nil) or k-th cdr, an
// object's word.
lisp_obj step_value(lisp_obj object, lisp_obj slot) {
  if (consp(object)) {
    if (slot == nil()) return W(object_start(object));
    lisp_obj c = object;
    for (int64_t k = 0; k < fixnum_value(slot); ++k) c = W(object_start(c) + 8);
    return c;
  }
  return object_words(object)[fixnum_value(slot)];
}

TEST(SupportTraceRandom, PathsWalkFromTheirRootsAndNoPathMeansUnreachable) {
  tw::World::get();
  uint64_t seed = ggt::env_or("ZYL_GC_SEED", 1);
  SCOPED_TRACE(seed);
  std::mt19937_64 rng(seed ^ 0x5eed);
  ggt::Graph g(seed, 24);
  BorrowedCell cell(kCellA);
  *cell = nil();
  gct::Roots keep(1);
  const uint64_t lengths[] = {8, 10, 12, 16, 24, 64, 400};
  unsigned found = 0, unreachable = 0;
  for (uint64_t round = 0, n = ggt::rounds_or(200); round < n; ++round) {
    g.mutate(40);
    if (::testing::Test::HasFatalFailure()) return;
    if (g.live_ids().empty()) continue;
    // Allocate first; a collection meanwhile is followed by the model.
    uint64_t seq = GsSeqNo;
    lisp_obj roots = filled_vector(g.roots().size(), nil());
    lisp_obj holder = filled_vector(1, nil());
    lisp_obj result = filled_vector(lengths[rng() % 7], nil());
    keep[0] = long_vector({holder, make_fixnum(0), result, nil(), nil(), nil()});
    if (GsSeqNo != seq) g.check(false);
    for (size_t i = 0; i < g.roots().size(); ++i) store(roots, 2 + i, g.roots()[i]);
    const auto& live = g.live_ids();
    store(holder, 2, g.address(live[rng() % live.size()]));
    if (rng() % 3 == 0) store(keep[0], 6, g.address(live[rng() % live.size()]));
    *cell = roots;
    ASSERT_EQ(set_tether_ctl(keep[0]), 1);
    testing::internal::CaptureStdout();
    gct::collect();
    std::string out = testing::internal::GetCapturedStdout();
    g.check(false);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(tether_ctl, 0u);
    lisp_obj target = element(element(keep[0], 0), 0), excluded = element(keep[0], 4);
    lisp_obj res = element(keep[0], 2);
    lisp_obj w0 = element(res, 0);
    lisp_obj root = *cell;
    *cell = nil();
    if (w0 == nil()) {
      if (out.find("support-trace overflowed") == std::string::npos) {
        ASSERT_FALSE(reachable(root, target, excluded)) << "round " << round << ": a path was denied";
        ++unreachable;
      }
      continue;
    }
    ++found;
    int64_t count = fixnum_value(w0), id = fixnum_value(element(res, 1));
    ASSERT_GE(count, 8);
    ASSERT_LE(count, length_of(res));
    // The path starts at the graph's cell, at an object of a closed area
    // (-4), or at another root cell the graph's records reach (the
    // finalizations' lists, which the model's check has changed since:
    // the walk starts at the path's first object).
    ASSERT_TRUE(id > 0 || id == -4) << "round " << round << " root id " << id;
    lisp_obj at = id == cell.number() ? root : element(res, 8);
    for (int64_t k = 8; k < count; k += 2) {
      lisp_obj object = element(res, uint64_t(k)), slot = element(res, uint64_t(k + 1));
      ASSERT_EQ(object, at) << "round " << round << " step " << (k - 8) / 2;
      ASSERT_NE(object, excluded);
      if (!consp(object)) ASSERT_FALSE(new_space_weak(object_start(object)));
      at = step_value(object, slot);
    }
    ASSERT_EQ(at, target) << "round " << round << ": the last step leads to the target";
    for (int64_t k = count; k < length_of(res); ++k) ASSERT_EQ(element(res, uint64_t(k)), nil());
  }
  EXPECT_GT(found, 0u);
  RecordProperty("found", int(found));
  RecordProperty("unreachable", int(unreachable));
}

}  // namespace
