// GlobalGcStress: seeded random graphs (conses and every sized type code,
// tenured into old space, functions running code vectors, weak vectors,
// weak-key tables, finalizations, lispstatic objects, external slots)
// through mixed scavenges, global collections, sifts and packs, checked
// against the shadow model after every collection, with the heap verifier
// before and after each and, in every global collection, the mark bitmap
// compared with the dormant marker's rebuild.
// ZYL_GC_SEED, ZYL_GC_ROUNDS, ZYL_GC_WORKERS and ZYL_GC_PACKET_LIMIT choose
// the run; the test prints "heap digest: <hex>" (live nodes and their
// addresses), which is the same for every worker count and packet limit.
#include <gtest/gtest.h>

#include <cstdio>

#include "kernel/gc/global/gc_packets.h"
#include "kernel/gc/global/global_gc.h"
#include "kernel/gc/global/parallel_chunks.h"
#include "kernel/gc/scavenger/verifier.h"
#include "tests/kernel/gc/global/graph_model.h"

namespace {

using ggt::env_or;

struct Setup {
  Setup(int64_t workers, int64_t limit) {
    tw::World::get();
    flags = GsCtlFlags;
    spread = GsGenSpread;
    gs_verify_collections = 1;
    GsCtlFlags |= kCtlAdvanceStamp;
    GsGenSpread = 2;
    if (env_or("ZYL_GC_PROGRESS", 0)) GsCtlFlags |= kCtlProgress;
    // Every case starts the stress tree's count of scavenges afresh, so the
    // same seed meets the same global collections.
    gs_scavenges_since_global = 0;
    saved_workers = gc_packet_control_record.wanted_workers;
    saved_limit = rsgc_monitor[2];
    gc_packet_control_record.wanted_workers = workers;
    rsgc_monitor[2] = limit;
    // Most global collections compact; every third one only when 8 KB are dead.
    saved_threshold = rsgc_monitor[3];
    // Chunks of one page, so that these small heaps split among the workers
    // and the slide's chunks wait for each other.
    saved_chunk_bytes = ggc_chunk_bytes;
    saved_chunk_pages = ggc_chunk_pages;
    ggc_chunk_bytes = 8192;
    ggc_chunk_pages = 1;
  }
  ~Setup() {
    GsCtlFlags = flags;
    GsGenSpread = spread;
    gc_packet_control_record.wanted_workers = saved_workers;
    rsgc_monitor[2] = saved_limit;
    rsgc_monitor[3] = saved_threshold;
    gs_verify_collections = 0;
    ggc_chunk_bytes = saved_chunk_bytes;
    ggc_chunk_pages = saved_chunk_pages;
  }
  uint64_t flags, spread, saved_chunk_bytes, saved_chunk_pages;
  int64_t saved_workers, saved_limit, saved_threshold;
};

uint64_t run(uint64_t seed, uint64_t rounds, int64_t workers, int64_t limit) {
  Setup s(workers, limit);
  ggt::Graph g(seed, 64);
  uint64_t globals = global_gc_count, compacted = 0, old_seen = 0;
  for (uint64_t r = 0; r < rounds; ++r) {
    g.mutate(60);
    bool global = r % 3 == 2;
    rsgc_monitor[3] = r % 9 == 8 ? 8192 : 16;
    if (global) ggt::global_collect();
    else if (r % 29 == 13) ggt::request(5);  // sift
    else if (r % 97 == 50) ggt::request(4, 0);  // pack
    else gct::collect();
    compacted += global && ggc_last_compacted;
    g.check(global);
    old_seen += g.live_old();
    if (::testing::Test::HasFatalFailure()) {
      ADD_FAILURE() << "seed " << seed << " round " << r;
      return 0;
    }
  }
  // The stress tree adds a global collection at every fourth scavenge.
#ifdef ZYL_STRESS
  EXPECT_GE(global_gc_count - globals, rounds / 3);
#else
  EXPECT_EQ(global_gc_count - globals, rounds / 3);
#endif
  EXPECT_GT(old_seen, 0u) << "survivors were tenured";
  EXPECT_GT(compacted, 0u) << "some global collection compacted";
  return g.digest();
}

TEST(GlobalGcStress, RandomGraphsSurviveMixedCollections) {
  uint64_t d = run(env_or("ZYL_GC_SEED", 1), ggt::rounds_or(300),
                   int64_t(env_or("ZYL_GC_WORKERS", 4)), int64_t(env_or("ZYL_GC_PACKET_LIMIT", 0xffffff)));
  std::printf("heap digest: %llx\n", static_cast<unsigned long long>(d));
}

// The same graph and collections with each worker count and packet limit,
// each from the same heap (a fresh process per case would start from it; in
// one process each case checks its own model and all of them the oracle).
TEST(GlobalGcStress, WorkerCountsAndPacketLimitsKeepTheGraph) {
  struct Case {
    int64_t workers, limit;
  };
  for (Case c : {Case{0, 0xffffff}, Case{1, 0xffffff}, Case{2, 0xffffff}, Case{8, 0xffffff},
                 Case{4, 3}, Case{4, 16}, Case{0, 3}}) {
    SCOPED_TRACE(::testing::Message() << "workers " << c.workers << " limit " << c.limit);
    run(env_or("ZYL_GC_SEED", 1) + 7, ggt::rounds_or(300) / 10 + 6, c.workers, c.limit);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
