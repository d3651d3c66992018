// The global collector's chunked passes on the workers: a graph of the
// benchmark's shape (14-slot vectors and two-cons lists in old space, one
// vector in six garbage, interleaved) built from the same emptied heap and
// collected with different worker counts and chunk sizes must leave the
// same old space word for word: same objects at the same addresses, same
// fills, page maps and root counts. Chunks of one page make the slide's
// chunks wait for the lower ones whose objects lie where theirs go.
#include <gtest/gtest.h>

#include <vector>

#include "kernel/gc/global/compaction.h"
#include "kernel/gc/global/gc_packets.h"
#include "kernel/gc/global/global_gc.h"
#include "kernel/gc/global/parallel_chunks.h"
#include "kernel/gc/scavenger/copying.h"
#include "kernel/gc/scavenger/external_slots.h"
#include "kernel/gc/scavenger/heap_words.h"
#include "kernel/gc/scavenger/verifier.h"
#include "tests/kernel/gc/global/graph_model.h"
#include "tools/testworld/alloc_world.h"
#include "tools/testworld/old_space_graph.h"

namespace {

using namespace lisp;
using gct::W;
using namespace gsw;

uint64_t root = 0;

// The benchmark's graph of `live` vectors, then the scavenge after tenuring.
void build(uint64_t live) {
  root = tw::build_old_space_graph(live, 7);
  gct::collect();
}

// Old space as words: per area its fill, cons frontier, free count, page
// map, others and conses; then the root, the root count and the hole
// statistics.
std::vector<uint64_t> old_space_image() {
  std::vector<uint64_t> out;
  for (uint64_t a = GsOldAreas; a != 0; a = area_at(a).next) {
    const gs_area& g = area_at(a);
    out.insert(out.end(), {a, g.fill, g.cons_frontier, uint64_t(g.free), g.tenure_mark});
    for (uint64_t p = g.first_other & ~(kPage - 1); p < g.end; p += kPage)
      out.push_back(*pagemap_word(g.pagemap_base, p));
    for (uint64_t q = g.first_other; q < g.fill; q += 8) out.push_back(W(q));
    for (uint64_t page = g.cons_frontier; page < g.end; page += kPage)
      for (uint64_t x = W(page + CONS_PAGE_FIRST_OFFSET); x < W(page + CONS_PAGE_FILL_OFFSET); x += 8)
        out.push_back(W(x));
  }
  out.push_back(root);
  out.push_back(rootcount);
  uint64_t counts[256], bytes[256];
  ggc_get_hole_count(counts, bytes);
  out.insert(out.end(), counts, counts + 256);
  out.insert(out.end(), bytes, bytes + 256);
  return out;
}

struct Case {
  int64_t workers;
  uint64_t chunk_bytes, chunk_pages;
};

std::vector<uint64_t> collect_with(Case c, uint64_t live) {
  gc_packet_control& C = gc_packet_control_record;
  int64_t saved_workers = C.wanted_workers, saved_threshold = rsgc_monitor[3];
  uint64_t saved_bytes = ggc_chunk_bytes, saved_pages = ggc_chunk_pages;
  // Only the collections asked for here are global: each case builds the
  // same heap and then compacts it.
  tw::scavenges_only scavenges;
  root = tw::World::get().nil();
  ggt::global_collect();  // empties old space of the previous case
  build(live);
  C.wanted_workers = c.workers;
  rsgc_monitor[3] = 16;
  ggc_chunk_bytes = c.chunk_bytes;
  ggc_chunk_pages = c.chunk_pages;
  gs_verify_collections = 1;
  ggt::global_collect();
  gs_verify_collections = 0;
  C.wanted_workers = saved_workers;
  rsgc_monitor[3] = saved_threshold;
  ggc_chunk_bytes = saved_bytes;
  ggc_chunk_pages = saved_pages;
  EXPECT_TRUE(ggc_last_compacted);
  return old_space_image();
}

TEST(ParallelCompaction, EveryWorkerCountAndChunkSizeLeavesTheSameOldSpace) {
  tw::World::get();
  static bool registered = false;
  if (!registered) register_external_slot_manager([](external_slot_proc proc, void*) { proc(&root); }, nullptr);
  registered = true;
#if defined(__SANITIZE_THREAD__)
  const uint64_t live = 5000;
#else
  const uint64_t live = 33000;
#endif
  std::vector<uint64_t> first = collect_with({1, 8192, 1}, live);
  ASSERT_GT(first.size(), live * 10);
  for (Case c : {Case{8, 8192, 1}, Case{2, 8192, 1}, Case{8, 256 * 1024, 32}, Case{0, 8192, 1},
                 Case{8, 16384, 3}}) {
    SCOPED_TRACE(::testing::Message() << "workers " << c.workers << " chunk " << c.chunk_bytes);
    std::vector<uint64_t> image = collect_with(c, live);
    ASSERT_EQ(image.size(), first.size());
    size_t k = 0;
    while (k < image.size() && image[k] == first[k]) ++k;
    EXPECT_EQ(k, image.size()) << "first difference at word " << k;
  }
  root = tw::World::get().nil();
}

}  // namespace
