// What a global collection reports and flags: with -fg p the phase lines in
// their order (compacting and not); the cell that says whether any heap slot
// names a static function object; a loop in the free packet list reported
// and cut; the controller's timing brackets.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <time.h>

#include <string>
#include <vector>

#include "global_table_offsets.h"
#include "kernel/gc/global/gc_packets.h"
#include "kernel/gc/global/global_gc.h"
#include "kernel/gc/global/mark_pass.h"
#include "kernel/gc/scavenger/object_layout.h"
#include "kernel/gc/scavenger/verifier.h"
#include "kernel/os/clocks.h"
#include "kernel/threads/thread_registry.h"
#include "tests/kernel/gc/global/graph_model.h"

using namespace lisp;
using gct::W;

namespace {

class CollectionReports : public ::testing::Test {
 protected:
  void SetUp() override {
    tw::World::get();
    flags_ = GsCtlFlags;
    threshold_ = rsgc_monitor[3];
    gs_verify_collections = 1;
  }
  void TearDown() override {
    GsCtlFlags = flags_;
    rsgc_monitor[3] = threshold_;
    gs_verify_collections = 0;
  }
  uint64_t flags_;
  int64_t threshold_;
};

// Each text appears after the one before it.
void expect_in_order(const std::string& out, std::initializer_list<const char*> lines) {
  size_t at = 0;
  for (const char* l : lines) {
    size_t k = out.find(l, at);
    ASSERT_NE(k, std::string::npos) << "\"" << l << "\" after offset " << at << " in:\n" << out;
    at = k + 1;
  }
}

TEST_F(CollectionReports, PhaseLinesFollowThePhaseOrder) {
  ggt::Graph g(51, 32, false);
  uint64_t spread = GsGenSpread;
  GsCtlFlags |= kCtlAdvanceStamp;
  GsGenSpread = 1;
  // Survivors tenured, then dropped: old garbage to compact.
  for (int i = 0; i < 6; ++i) {
    g.churn(200);
  }
  GsGenSpread = spread;
  GsCtlFlags |= kCtlProgress;
  rsgc_monitor[3] = 16;
  testing::internal::CaptureStdout();
  ggt::global_collect();
  std::string out = testing::internal::GetCapturedStdout();
  g.check(true);
  ASSERT_TRUE(ggc_last_compacted);
  expect_in_order(out, {"globalgc(", "Mark Pass...", "packets free)", "mark took", "Weak-vector Pass...",
                        "Estimated recovery = ", "Cons-cell swap...", "cons cells moved", "[shiftmap size",
                        "Gathering hole statistics...", "holes totalling", "Page-compaction data...",
                        "Address adjustment...", "Page compaction...", "pages moved", "New rootset...",
                        "rootset entries", "Building new pagemap...", "Merging empty oldspaces...",
                        "oldspaces merged.", "global gc recovered"});
  EXPECT_EQ(out.find("skipping compaction"), std::string::npos);
  // Above the estimate: no compaction phase, and no recovery line.
  rsgc_monitor[3] = int64_t(1) << 40;
  testing::internal::CaptureStdout();
  ggt::global_collect();
  out = testing::internal::GetCapturedStdout();
  g.check(true);
  expect_in_order(out, {"globalgc(", "Mark Pass...", "Estimated recovery = ", "... skipping compaction\n",
                        "New rootset...", "Building new pagemap...", "Merging empty oldspaces..."});
  EXPECT_EQ(out.find("Cons-cell swap"), std::string::npos);
  EXPECT_EQ(out.find("global gc recovered"), std::string::npos);
  // Messages off: the phases print nothing.
  GsCtlFlags &= ~uint64_t{kCtlProgress};
  testing::internal::CaptureStdout();
  ggt::global_collect();
  out = testing::internal::GetCapturedStdout();
  g.check(true);
  EXPECT_EQ(out.find("globalgc("), std::string::npos) << out;
}

// A static function object outside the heap (the range the two cells give):
// a heap slot naming it sets the flag cell to 0; with none it stays nil.
TEST_F(CollectionReports, TheStaticFunctionCellSaysWhetherAHeapSlotNamesOne) {
  tw::World& w = tw::World::get();
  alignas(16) static uint64_t statics[16] = {};
  statics[0] = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, 1);
  statics[1] = w.nil();
  uint64_t& low = w.cell(0x801);
  uint64_t& high = w.cell(0x809);
  uint64_t saved_low = low, saved_high = high;
  low = uint64_t(statics);
  high = uint64_t(statics) + sizeof statics;
  gct::Roots roots(1);
  gct::NewSpace heap;
  uint64_t* v = heap.other(16);
  v[0] = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, 1);
  v[1] = uint64_t(statics) + 0x12;
  roots[0] = uint64_t(v) + 0x12;
  ggt::global_collect();
  EXPECT_EQ(w.cell(GC_GLOBAL_GC_CELL), make_fixnum(0));
  object_words(roots[0])[1] = w.nil();
  ggt::global_collect();
  EXPECT_EQ(w.cell(GC_GLOBAL_GC_CELL), w.nil()) << "no heap slot names one now";
  low = saved_low;
  high = saved_high;
}

TEST_F(CollectionReports, AKnottedFreePacketListIsReportedAndCut) {
  gc_packet_control& C = gc_packet_control_record;
  ggt::Graph g(52, 8, false);
  g.mutate(50);
  ggt::global_collect();  // the pool exists
  g.check(true);
  std::vector<uint64_t> chain;
  for (uint64_t p = C.free_list; p; p = reinterpret_cast<ggc_packet*>(p)->link) chain.push_back(p);
  ASSERT_GE(chain.size(), 4u);
  reinterpret_cast<ggc_packet*>(chain.back())->link = chain[1];
  testing::internal::CaptureStdout();
  uint64_t n = report_ggc_mark_pool_info();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Knotted packet chain: ["), std::string::npos) << out;
  EXPECT_NE(out.find("] ... truncated\n"), std::string::npos) << out;
  EXPECT_LE(n, chain.size());
  EXPECT_GE(n, 2u);
  // Relink the list as it was.
  for (size_t i = 0; i + 1 < chain.size(); ++i) reinterpret_cast<ggc_packet*>(chain[i])->link = chain[i + 1];
  reinterpret_cast<ggc_packet*>(chain.back())->link = 0;
  EXPECT_EQ(report_ggc_mark_pool_info(), chain.size());
  ggt::global_collect();
  g.check(true);
}

// A hole formatted as fillers is walked over as one object of its size.
TEST(MarkHole, AHoleBecomesFillerObjectsOfItsSize) {
  alignas(16) static uint64_t hole[512];
  uint64_t count = 0, start = uint64_t(hole);
  EXPECT_EQ(ggc_mark_hole(start, sizeof hole, &count), start + sizeof hole);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(header_type(hole[0]), TYPE_SHORT_SB64_VECTOR);
  EXPECT_EQ(ausize_other(hole) * 16, sizeof hole);
  EXPECT_EQ(ggc_mark_hole(start, 16, &count), start + 16);
  EXPECT_EQ(ausize_other(hole), 1u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(ggc_mark_hole(start, 0, &count), start) << "nothing to format";
  EXPECT_EQ(count, 2u);
}


// The controller's brackets inside a stop: the second and third phases open
// at once after the one before closes and may start from its reading; the
// collector's time is still the processor time of the three phases, and work
// done between two brackets (an image write, a walker's turn) or after the
// release never counts.
TEST(TimingBrackets, TheCollectorsTimeIsThatOfItsPhasesAlone) {
  // User and system time alike: the split between them is sampled.
  auto cpu_us = [] {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return (int64_t(r.ru_utime.tv_sec) + r.ru_stime.tv_sec) * 1000000 + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
  };
  auto burn = [](int64_t us) {
    timespec t{};
    auto now = [&] {
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
      return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
    };
    volatile uint64_t sink = 0;
    for (int64_t t0 = now(); now() - t0 < us;)
      for (int k = 0; k < 100000; ++k) sink = sink + uint64_t(k);
  };
  auto gc_us = [] { return (gcusec + gcssec) * 1000000 + gcuusec + gcsusec; };
  int64_t saved[4] = {gcusec, gcuusec, gcssec, gcsusec};
  int64_t state = threadctl_initial_gcstate;
  constexpr int64_t kPhase = 40000, kSlack = 8000;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "phases back to back" : "work between and after");
    int64_t g0 = gc_us(), u0 = cpu_us();
    start_timing_gc();
    threadctl_initial_gcstate = GCSTATE_BESIDE_GC;  // the world is stopped
    burn(kPhase);
    end_timing_gc();
    if (round == 1) burn(kPhase);  // between two brackets
    start_timing_gc();
    burn(kPhase);
    end_timing_gc();
    start_timing_gc();
    burn(kPhase);
    threadctl_initial_gcstate = GCSTATE_FOREIGN;  // released
    end_timing_gc();
    if (round == 1) burn(kPhase);  // after the release
    start_timing_gc();  // the next collection, read afresh
    end_timing_gc();
    int64_t g = gc_us() - g0, u = cpu_us() - u0;
    if (round == 0) {
      EXPECT_LE(g, u + 1000);
      EXPECT_GE(g, u - kSlack);
    } else {
      EXPECT_LE(g, u - 2 * kPhase + kSlack);
      EXPECT_GE(g, 3 * kPhase - kSlack);
    }
  }
  threadctl_initial_gcstate = state;
  gcusec = saved[0], gcuusec = saved[1], gcssec = saved[2], gcsusec = saved[3];
}

}  // namespace
