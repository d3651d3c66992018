// The support trace on hand-built graphs with known answers: root kinds,
// step shapes, the paths that must not count, overflow and its rescan
// lines, requests the kernel refuses, and the request slot kept by every
// collector.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kernel/gc/global/gc_packets.h"
#include "kernel/gc/global/ggc_globals.h"
#include "kernel/gc/scavenger/copying.h"
#include "kernel/gc/scavenger/heap_words.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "kernel/gc/global/support_trace_search.h"
#include "tests/kernel/gc/global/graph_model.h"
#include "tests/kernel/gc/global/trace_fixtures.h"

using namespace lisp;
using namespace trt;

namespace {

class SupportTrace : public ::testing::Test {
 protected:
  void SetUp() override { tw::World::get(); }
};

// A case names its objects by index into `objects` (kept alive and followed
// across the collection by external slots, which are no roots of the trace).
struct Built {
  std::vector<lisp_obj> holder;
  lisp_obj index;
  uint64_t result_length = 40;
  lisp_obj packages = 0, excluded = 0;
};
struct Case {
  const char* name;
  std::function<Built(std::vector<lisp_obj>& objects, BorrowedCell& cell)> build;
  int64_t root_id;  // INT64_MIN: no path
  std::vector<std::pair<int, lisp_obj>> steps;  // object index (-1: the request's holder), slot
  std::function<void(Request&)> extra = nullptr;
};

constexpr int64_t kNoPath = INT64_MIN;
constexpr int64_t kCell = 1000;  // stands for the borrowed cell's number

lisp_obj fx(int64_t v) { return make_fixnum(v); }

std::vector<Case> cases() {
  lisp_obj N = nil();
  return {
      {"target nil",
       [](auto&, auto&) { return Built{{nil()}, fx(0)}; }, -5, {}},
      {"target t",
       [](auto&, auto&) { return Built{{global_cell(nil(), GC_T)}, fx(0)}; }, -6, {}},
      {"a symbol of a requested package",
       [](auto& o, auto&) {
         o.push_back(symbol());
         lisp_obj p = package(symbol_table({nil(), o[0]}), nil());
         return Built{{o[0]}, fx(0), 40, cons(p, nil())};
       }, -1, {}},
      {"the requested package itself",
       [](auto& o, auto&) {
         o.push_back(package(nil(), symbol_table({symbol()})));
         return Built{{o[0]}, fx(0), 40, cons(o[0], nil())};
       }, -9, {}},
      {"a cell's value",
       [](auto& o, auto& cell) {
         o.push_back(filled_vector(2, nil()));
         *cell = o[0];
         return Built{{o[0]}, fx(0)};
       }, kCell, {}},
      {"through a cell's symbol, word 3",
       [](auto& o, auto& cell) {
         o.push_back(filled_vector(1, nil()));
         o.push_back(symbol({{3, o[0]}}));
         *cell = o[1];
         return Built{{o[0]}, fx(0)};
       }, kCell, {{1, fx(3)}}},
      {"long-vector element 3",
       [](auto& o, auto& cell) {
         o.push_back(filled_vector(1, nil()));
         o.push_back(long_vector({fx(0), fx(1), fx(2), o[0], fx(4)}));
         *cell = o[1];
         return Built{{o[0]}, fx(0)};
       }, kCell, {{1, fx(5)}}},
      {"the 100th list element",
       [](auto& o, auto& cell) {
         o.push_back(filled_vector(1, nil()));
         lisp_obj list = nil(), hundredth = 0;
         for (int i = 199; i >= 0; --i) {
           list = cons(i == 99 ? o[0] : fx(i), list);
           if (i == 99) hundredth = list;
         }
         o.push_back(list);
         o.push_back(hundredth);
         *cell = list;
         return Built{{o[0]}, fx(0)};
       }, kCell, {{1, fx(99)}, {2, N}}},
      {"a value locative, recorded with tag 2",
       [](auto& o, auto& cell) {
         o.push_back(filled_vector(1, nil()));
         lisp_obj loc = short_vector(TYPE_SHORT_GENERAL_VECTOR, {nil(), o[0], nil()});
         object_words(loc)[0] = TYPE_LOCATIVE;
         o.push_back(loc);
         *cell = (loc & ~TAG_MASK) | TAG_SYMBOL;
         return Built{{o[0]}, fx(0)};
       }, kCell, {{1, fx(2)}}},
      {"the holder's own slot does not count",
       [](auto& o, auto& cell) {
         o.push_back(filled_vector(1, nil()));
         *cell = cons(fx(1), nil());  // the holder is put in the cell below
         return Built{{fx(9), o[0]}, fx(1)};
       }, kNoPath, {},
       [](Request& r) { EXPECT_EQ(r.raw(1), nil()); }},
      {"nil through the excluded object",
       [](auto& o, auto& cell) {
         o.push_back(filled_vector(1, nil()));
         o.push_back(long_vector({o[0]}));
         *cell = o[1];
         return Built{{o[0]}, fx(0), 40, 0, o[1]};
       }, kNoPath, {}},
      {"nil through a new-space weak vector",
       [](auto& o, auto& cell) {
         o.push_back(filled_vector(1, nil()));
         uint64_t* w = heap().other(16);
         W(uint64_t(w) - 8) |= kFlagWeak | kFlagNeverTenure;
         w[0] = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, 1);
         w[1] = o[0];
         *cell = uint64_t(w) + 0x12;
         return Built{{o[0]}, fx(0)};
       }, kNoPath, {}},
      {"index nil skips the table markers",
       [](auto& o, auto& cell) {
         o.push_back(filled_vector(1, nil()));
         *cell = o[0];
         return Built{{global_cell(nil(), GC_EMPTY_MARKER), global_cell(nil(), GC_DELETED_MARKER), o[0]}, nil()};
       }, kCell, {}},
      {"a holder of length 0",
       [](auto&, auto&) { return Built{{}, nil()}; }, kNoPath, {},
       [](Request& r) {
         EXPECT_EQ(r.raw(1), fx(77)) << "no target: nothing but word 0 is written";
         EXPECT_EQ(ggc_mark_bitmap, nullptr);
       }},
      {"the words the mark follows past the order: a standard instance's word 1",
       [](auto& o, auto& cell) {
         o.push_back(filled_vector(1, nil()));
         uint64_t* s = heap().other(32);
         s[0] = TYPE_STANDARD_INSTANCE;
         s[1] = o[0];
         s[2] = s[3] = nil();
         o.push_back(uint64_t(s) + 0x12);
         *cell = o[1];
         return Built{{o[0]}, fx(0)};
       }, kCell, {{1, fx(1)}}},
      {"a values vector's values",
       [](auto& o, auto& cell) {
         o.push_back(filled_vector(1, nil()));
         lisp_obj mv = short_vector(TYPE_SHORT_GENERAL_VECTOR, {fx(2), nil(), o[0]});
         object_words(mv)[0] = make_short_vector_header(TYPE_MV_VECTOR, 3);
         o.push_back(mv);
         *cell = mv;
         return Built{{o[0]}, fx(0)};
       }, kCell, {{1, fx(3)}}},
  };
}

TEST_F(SupportTrace, HandBuiltGraphsGiveTheirKnownPaths) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    BorrowedCell cell(kCellA);
    *cell = nil();
    std::vector<lisp_obj> objects;
    Built b = c.build(objects, cell);
    gct::Roots keep(objects.size() + 1);
    for (size_t i = 0; i < objects.size(); ++i) keep[i] = objects[i];
    Request r(b.holder, b.index, b.result_length, b.packages, b.excluded);
    if (std::string(c.name) == "the holder's own slot does not count") *cell = r.holder();
    uint64_t fence = GsOpenOldAreaFence;
    r.serve();
    EXPECT_EQ(GsOpenOldAreaFence, fence);
    if (c.root_id == kNoPath) {
      EXPECT_EQ(r.raw(0), nil());
    } else {
      ASSERT_EQ(r.word(0), int64_t(8 + 2 * c.steps.size()));
      EXPECT_EQ(r.word(1), c.root_id == kCell ? cell.number() : c.root_id);
      auto steps = r.steps();
      ASSERT_EQ(steps.size(), c.steps.size());
      for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i].first, keep[size_t(c.steps[i].first)]) << "step " << i;
        EXPECT_EQ(steps[i].second, c.steps[i].second) << "step " << i;
      }
      for (int64_t k = r.word(0); k < length_of(r.result()); ++k) EXPECT_EQ(r.raw(uint64_t(k)), nil());
    }
    if (c.extra) c.extra(r);
  }
}

// An object of a closed old area is a root of its own (root id nil).
TEST_F(SupportTrace, AClosedAreaObjectIsARootWithIdNil) {
  gct::Roots keep(2);
  keep[0] = filled_vector(1, nil());
  uint64_t h = gsgc_other_from_old(32);
  W(h) = TYPE_LONG_GENERAL_VECTOR;
  W(h + 8) = make_fixnum(2);
  keep[1] = h + 0x12;
  store(keep[1], 2, nil());
  store(keep[1], 3, keep[0]);
  uint64_t area = GsOldAreas;
  while (!(h >= area && h < gsw::area_at(area).end)) area = gsw::area_at(area).next;
  Request r({keep[0]}, fx(0), 20);
  uint64_t fence = GsOpenOldAreaFence;
  GsOpenOldAreaFence = gsw::area_at(area).next;  // this area and those before it are closed
  r.serve();
  GsOpenOldAreaFence = fence;
  ASSERT_EQ(r.word(0), 10);
  EXPECT_EQ(r.raw(1), nil());
  EXPECT_EQ(r.raw(8), keep[1]);
  EXPECT_EQ(r.raw(9), fx(3));
}

// A result vector that lies in an open old area: its used words' cards are
// roots afterwards.
TEST_F(SupportTrace, AnOldResultVectorsUsedCardsAreRoots) {
  BorrowedCell cell(kCellA);
  gct::Roots keep(1);
  keep[0] = filled_vector(1, nil());
  lisp_obj list = nil();
  for (int i = 0; i < 3; ++i) list = cons(list, nil());
  *cell = long_vector({list, keep[0]});
  Request r({keep[0]}, fx(0), 300);
  uint64_t h = gsgc_other_from_old(16 + 8 * 300);
  W(h) = TYPE_LONG_GENERAL_VECTOR;
  W(h + 8) = make_fixnum(300);
  for (int i = 0; i < 300; ++i) W(h + 16 + 8 * i) = nil();
  gc_store_barrier(&object_words(r.request())[4], h + 0x12);  // element 2, the result
  r.serve();
  ASSERT_EQ(r.word(0), 10);
  EXPECT_EQ(r.raw(8), *cell);
  for (uint64_t a = h; a < h + 16 + 8 * 10; a += 8) EXPECT_EQ(root_bit(card_index(a)), 1);
}

// Result vectors too short for the path: with 10 elements the rescan finds
// the last step from an object an earlier search marked (root id -4); with 8
// every pass overflows. Both print their lines in order.
TEST_F(SupportTrace, OverflowRescanLinesAndResults) {
  for (uint64_t length : {10u, 8u}) {
    SCOPED_TRACE(length);
    BorrowedCell cell(kCellA);
    gct::Roots keep(3);
    keep[0] = filled_vector(1, nil());
    keep[2] = long_vector({keep[0]});
    keep[1] = long_vector({keep[2]});
    *cell = keep[1];
    Request r({keep[0]}, fx(0), length);
    testing::internal::CaptureStdout();
    r.serve();
    std::string out = testing::internal::GetCapturedStdout();
    char others[80];
    std::snprintf(others, sizeof others, "new others 0x%lx .. 0x%lx\n", (unsigned long)GsNewOther1,
                  (unsigned long)gs_bump_cell());
    std::string pass = std::string(others) + "...lispstatic\n";
    if (length == 10) {
      EXPECT_EQ(out, "support-trace overflowed\n" + std::string(others));
      ASSERT_EQ(r.word(0), 10);
      EXPECT_EQ(r.word(1), -4);
      EXPECT_EQ(r.raw(8), keep[2]);
      EXPECT_EQ(r.raw(9), fx(2));
    } else {
      std::string want = "support-trace overflowed\n";
      for (int i = 0; i < 5; ++i) want += pass;
      want += "...too many passes\n--6 extra passes\n";
      EXPECT_EQ(out, want);
      EXPECT_EQ(r.raw(0), nil());
    }
  }
}

// A rescan pass that overflows nowhere ends with its count: the walk's
// search along a chain longer than the result is cut short, the rescan
// finishes it from the objects that search marked.
TEST_F(SupportTrace, ARescanWithoutOverflowReportsItsPass) {
  BorrowedCell cell(kCellA);
  gct::Roots keep(2);
  keep[0] = filled_vector(1, nil());  // the target, unreachable
  lisp_obj end = filled_vector(2, make_fixnum(1));
  object_words(end)[0] = TYPE_LONG_FIXNUM_VECTOR;  // no slots to follow
  keep[1] = end;
  for (int i = 0; i < 30; ++i) keep[1] = long_vector({keep[1]});
  *cell = keep[1];
  Request r({keep[0]}, fx(0), 40);
  testing::internal::CaptureStdout();
  r.serve();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("support-trace overflowed\n", 0), 0u) << out;
  EXPECT_NE(out.find("...lispstatic\n--1 extra passes\n"), std::string::npos) << out;
  EXPECT_EQ(r.raw(0), nil());
}

// Without memory for the bitmap there is no visited set: no search is made,
// word 0 is nil, and the fence is back.
TEST_F(SupportTrace, NoBitmapNoSearch) {
  BorrowedCell cell(kCellA);
  gct::Roots keep(1);
  keep[0] = filled_vector(1, nil());
  *cell = keep[0];
  Request r({keep[0]}, fx(0), 20);
  uint64_t fence = GsOpenOldAreaFence;
  ggc_virtual_alloc_refuse = [](uint64_t) { return 1; };
  r.serve();
  ggc_virtual_alloc_refuse = nullptr;
  EXPECT_EQ(r.raw(0), nil());
  EXPECT_EQ(r.raw(1), fx(77)) << "nothing else is written";
  EXPECT_EQ(GsOpenOldAreaFence, fence);
  EXPECT_EQ(ggc_mark_bitmap, nullptr);
}

TEST_F(SupportTrace, BadRequestsAreRefusedAndASecondPendingOneGetsZero) {
  lisp_obj N = nil();
  lisp_obj holder = filled_vector(3, fx(1)), result = filled_vector(8, N);
  auto req = [&](lisp_obj h, lisp_obj i, lisp_obj r) { return long_vector({h, i, r, N, N, N}); };
  struct Bad {
    const char* name;
    lisp_obj request;
  } bad[] = {
      {"a fixnum", fx(3)},
      {"a cons", cons(N, N)},
      {"a short vector", short_vector(TYPE_SHORT_GENERAL_VECTOR, {holder, fx(0), result, N, N, N})},
      {"five elements", long_vector({holder, fx(0), result, N, N})},
      {"a holder that is no long vector", req(short_vector(TYPE_SHORT_GENERAL_VECTOR, {N}), fx(0), result)},
      {"an index below the holder", req(holder, fx(-1), result)},
      {"an index past the holder", req(holder, fx(3), result)},
      {"an index that is no fixnum", req(holder, make_character('a'), result)},
      {"a result of 7 elements", req(holder, fx(0), filled_vector(7, N))},
      {"a result that is a string", req(holder, fx(0), fx(8))},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(set_tether_ctl(b.request), -1) << b.name;
    EXPECT_EQ(tether_ctl, 0u) << b.name;
  }
  lisp_obj good = req(holder, fx(2), result);
  EXPECT_EQ(set_tether_ctl(good), 1);
  EXPECT_EQ(set_tether_ctl(req(holder, nil(), result)), 0);
  EXPECT_EQ(tether_ctl, good);
  tether_ctl = 0;
}

// Elements changed after the request was installed: nothing is served.
TEST_F(SupportTrace, ARequestSpoiledAfterInstallationIsNotServed) {
  BorrowedCell cell(kCellA);
  gct::Roots keep(1);
  keep[0] = filled_vector(1, nil());
  *cell = keep[0];
  Request r({keep[0]}, fx(0), 20);
  ASSERT_EQ(set_tether_ctl(r.request()), 1);
  lisp_obj result = r.result();
  store(r.request(), 3, fx(5));  // index 5 of a holder of 1
  gct::collect();
  EXPECT_EQ(tether_ctl, 0u);
  EXPECT_EQ(object_words(r.request())[3], fx(5));
  (void)result;
  EXPECT_EQ(r.raw(0), fx(77)) << "the result is untouched";
}

// The pending request is a root: a global collection, which does not serve
// it, moves it and the slot follows; the next scavenge serves it.
TEST_F(SupportTrace, APendingRequestFollowsItsVectorThroughAGlobalCollection) {
  BorrowedCell cell(kCellA);
  gct::Roots keep(1);
  keep[0] = filled_vector(1, nil());
  *cell = keep[0];
  Request r({keep[0]}, fx(0), 20);
  lisp_obj before = r.request();
  ASSERT_EQ(set_tether_ctl(before), 1);
  ggt::global_collect();
  ASSERT_NE(r.request(), before) << "the request vector moved";
  EXPECT_EQ(tether_ctl, r.request());
  gct::collect();
  EXPECT_EQ(tether_ctl, 0u);
  EXPECT_EQ(r.word(0), 8);
  EXPECT_EQ(r.word(1), cell.number());
}

}  // namespace

namespace {

// An area whose objects run into a corrupt type: the closed-area walk takes
// the objects before it and ends there, without looping or exiting.
TEST(SupportTraceWalk, ACorruptObjectEndsTheAreasWalk) {
  alignas(16) static uint64_t block[64];
  gs_area& g = *reinterpret_cast<gs_area*>(block);
  uint64_t base = uint64_t(&block[24]);
  g.first_other = base;
  g.end = uint64_t(&block[64]);
  g.cons_frontier = g.end;  // no cons pages
  uint64_t* o = &block[24];
  o[0] = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, 1);  // a root
  o[2] = TYPE_DOUBLE_FLOAT;                                        // stepped over
  o[4] = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, 1);  // a root
  for (uint8_t bad : {uint8_t(0x4c), uint8_t(0x8e), uint8_t(0xff)}) {
    o[6] = bad;
    o[8] = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, 1);  // past the corrupt one
    g.fill = uint64_t(&o[10]);
    EXPECT_EQ(tether_area_root_count(g), 2u) << int(bad);
  }
  o[6] = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, 1);
  EXPECT_EQ(tether_area_root_count(g), 4u) << "a sound area is walked to its fill pointer";
}

}  // namespace
