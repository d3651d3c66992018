// The global collector's packets and workers: worker counts brought up and
// down, rs_stop_gc_threads, clamps of wanted workers and the packet limit, a
// bad task code, packet segments when memory is short, a refused bitmap, a
// planted bad type byte, and eight mutator threads requesting global
// collections while eight workers mark and adjust.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>

#include "kernel/gc/global/gc_packets.h"
#include "kernel/gc/global/global_gc.h"
#include "kernel/gc/global/mark_pass.h"
#include "kernel/gc/scavenger/verifier.h"
#include "tests/kernel/gc/global/graph_model.h"

namespace {

using ggt::env_or;
gc_packet_control& C = gc_packet_control_record;

struct Config {
  Config(int64_t workers, int64_t limit = 0xffffff) {
    tw::World::get();
    saved = {C.wanted_workers, rsgc_monitor[2], rsgc_monitor[3], int64_t(GsCtlFlags), int64_t(GsGenSpread)};
    C.wanted_workers = workers;
    rsgc_monitor[2] = limit;
    rsgc_monitor[3] = 16;
    GsCtlFlags |= kCtlAdvanceStamp;
    GsGenSpread = 2;
    gs_verify_collections = 1;
  }
  ~Config() {
    C.wanted_workers = saved[0];
    rsgc_monitor[2] = saved[1];
    rsgc_monitor[3] = saved[2];
    GsCtlFlags = uint64_t(saved[3]);
    GsGenSpread = uint64_t(saved[4]);
    gs_verify_collections = 0;
    ggc_virtual_alloc_refuse = nullptr;
  }
  std::array<int64_t, 5> saved;
};

// A graph with some old space, then `n` global collections checked.
void churn(ggt::Graph& g, int n) {
  for (int i = 0; i < n; ++i) {
    g.mutate(200);
    gct::collect();
    g.check(false);
    g.mutate(100);
    ggt::global_collect();
    g.check(true);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

int64_t running() { return std::atomic_ref<int64_t>(C.running_workers).load(); }

TEST(GlobalGcWorkers, WorkerCountsFollowTheWantedNumberWithinTheClamp) {
  Config cfg(8);
  ggt::Graph g(11, 64);
  struct Step {
    int64_t wanted, expect;
  } steps[] = {{8, 8}, {2, 2}, {0, 0}, {100, 8}, {-3, 0}, {4, 4}};
  for (Step s : steps) {
    SCOPED_TRACE(s.wanted);
    C.wanted_workers = s.wanted;
    churn(g, 2);
    EXPECT_EQ(running(), s.expect);
  }
  EXPECT_EQ(rs_stop_gc_threads(), 0u);
  EXPECT_EQ(running(), 0);
  EXPECT_EQ(rs_stop_gc_threads(), uint64_t(tw::World::get().nil())) << "none runs the second time";
}

// A limit of 0 (Lisp may store it) is taken as 1: the mark finishes through
// rescan rounds instead of never finishing; small limits overflow too.
TEST(GlobalGcWorkers, TinyPacketLimitsFinishThroughRescanRounds) {
  for (int64_t limit : {int64_t{0}, int64_t{1}, int64_t{3}}) {
    SCOPED_TRACE(limit);
    Config cfg(4, limit);
    ggt::Graph g(12 + uint64_t(limit), 64);
    for (int i = 0; i < 4; ++i) g.mutate(400);
    gct::collect();
    g.check(false);
    ggt::global_collect();
    g.check(true);
    if (limit <= 1) EXPECT_GT(ggc_mark_rounds, 1u) << "the pool ran out and a rescan round followed";
    EXPECT_EQ(rsgc_monitor[4], 0) << "every packet is back in the free list";
  }
}

// The mark's counts of objects and conses, gathered per task on every
// worker, come to the same totals whatever the number of workers, once the
// heap has settled (nothing left to die or become due).
TEST(GlobalGcWorkers, MarkCountsAreTheSameForEveryWorkerCount) {
  Config cfg(0);
  ggt::Graph g(31, 64);
  for (int i = 0; i < 4; ++i) g.mutate(400);
  ggt::global_collect();
  ggt::global_collect();
  int64_t objects = rsgc_monitor[5], conses = rsgc_monitor[6];
  EXPECT_GT(objects + conses, 100);
  for (int64_t w : {1, 8, 2, 0}) {
    SCOPED_TRACE(w);
    C.wanted_workers = w;
    ggt::global_collect();
    EXPECT_EQ(rsgc_monitor[5], objects);
    EXPECT_EQ(rsgc_monitor[6], conses);
  }
  g.check(true);
}

TEST(GlobalGcWorkers, ABadTaskCodeIsReportedAndDropped) {
  Config cfg(2);
  ggt::Graph g(13, 64);
  churn(g, 1);
  ASSERT_EQ(running(), 2);
  ggc_packet* p = ggc_allocate_scan_packet();
  ASSERT_NE(p, nullptr);
  p->code = 99;
  testing::internal::CaptureStdout();
  packet_control_put(&C, p);
  // The worker that took it still serves: collections go on.
  churn(g, 2);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Invalid task code: 99"), std::string::npos) << out;
  ggc_release_scan_packet(p);
}

// 16 MB and 12 MB refused, 9 MB given: (9437184 - 16) / 65536 = 143 packets.
TEST(GlobalGcWorkers, ASegmentShrinksWhenMemoryIsShortAndOnlyTheFirstSurvives) {
  Config cfg(0);
  ggt::Graph g(14, 16);
  churn(g, 1);  // the pool exists
  uint64_t segments = ggc_segment_count(), free_before = ggc_free_packet_count();
  ggc_virtual_alloc_refuse = [](uint64_t bytes) { return int(bytes > 10u << 20); };
  EXPECT_EQ(ggc_allocate_packet_segment(), 143u);
  ggc_virtual_alloc_refuse = [](uint64_t) { return 1; };
  EXPECT_EQ(ggc_allocate_packet_segment(), 0u) << "below 1 MB nothing is added";
  ggc_virtual_alloc_refuse = nullptr;
  EXPECT_EQ(ggc_segment_count(), segments + 1);
  ggc_release_overflow_packets();
  EXPECT_EQ(ggc_segment_count(), 1u);
  EXPECT_EQ(ggc_free_packet_count(), free_before);
}

// With no bitmap to be had the collection notes a failed growth (fail code
// 1) and ends as a plain scavenge: nothing is lost.
TEST(GlobalGcWorkers, NoBitmapEndsAsAPlainScavenge) {
  Config cfg(2);
  ggt::Graph g(15, 64);
  churn(g, 1);
  ggc_virtual_alloc_refuse = [](uint64_t) { return 1; };
  g.mutate(200);
  ggt::global_collect();
  ggc_virtual_alloc_refuse = nullptr;
  EXPECT_EQ(GsLastFailedSbrk_failcode, 1u);
  EXPECT_EQ(GsLastFailedSbrk_bmap, GsLastFailedSbrk_sbrkamt) << "the bitmap's size is noted";
  g.check(false);
  churn(g, 1);
}

// A corrupt object in old space ends the process with the collector's
// message instead of a walk stepping by a bad size.
TEST(GlobalGcWorkersDeathTest, APlantedBadTypeByteIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Config cfg(2);
        gs_verify_collections = 0;
        ggt::Graph g(16, 64);
        churn(g, 2);
        gs_verify_collections = 0;
        for (uint64_t id : g.live_ids()) {
          lisp_obj v = g.address(id);
          if (gct::in_old_space(v) && lisp::tag_of(v) == lisp::TAG_OTHER) {
            uint64_t* h = lisp::object_words(v);
            h[0] = (h[0] & ~uint64_t{0xff}) | 0x4c;
            break;
          }
        }
        ggt::global_collect();
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "Unknown object type");
}

// Eight mutator threads, each with its own graph, take turns on the heap and
// request global collections and scavenges; eight workers mark and adjust.
TEST(GlobalGcWorkers, EightMutatorThreadsRequestingGlobalCollectionsLoseNothing) {
  Config cfg(8);
  std::mutex heap_lock;
  constexpr int kThreads = 8;
  uint64_t rounds = ggt::rounds_or(300) / 30 + 4;
  std::vector<std::thread> ts;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      std::unique_ptr<ggt::Graph> g;
      {
        std::lock_guard<std::mutex> l(heap_lock);
        g = std::make_unique<ggt::Graph>(env_or("ZYL_GC_SEED", 1) * 131 + uint64_t(t), 16);
      }
      for (uint64_t r = 0; r < rounds; ++r) {
        std::lock_guard<std::mutex> l(heap_lock);
        g->check(false);
        g->mutate(40);
        bool global = r % 3 == uint64_t(t) % 3;
        if (global) ggt::global_collect();
        else gct::collect();
        g->check(global);
        if (::testing::Test::HasFatalFailure()) {
          failures[t] = 1;
          return;
        }
      }
      std::lock_guard<std::mutex> l(heap_lock);
      g.reset();
    });
  }
  for (auto& th : ts) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
