// zylmalloc_flush_caches beside running allocators. The flush used to
// require that no other thread be inside the allocator, and one beside
// running threads crashed every run. Here eight threads allocate and free
// in every cached bucket while another flushes thousands of times; each
// block carries its owner's stamp, checked before it is freed (a block
// handed to two threads at once shows), and at the end every block ever
// carved is on its free list exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "watchdog.h"
#include "zylmalloc_fixture.h"

namespace {

class ZylmallocFlush : public ZylmallocHeap {};

constexpr int kCached = 8;  // buckets 0 .. 7: the threads' caches
std::atomic<uint64_t> chunks_carved[kCached];

void CountRefill(int bucket) {
  if (bucket < kCached) chunks_carved[bucket].fetch_add(1, std::memory_order_relaxed);
}

struct Stamp {
  uint64_t owner, serial;
};

void AllocateAndFree(int owner, const std::atomic<bool>& stop, std::atomic<int>& failures) {
  std::mt19937 random(owner);
  std::vector<std::pair<Stamp*, Stamp>> window(48);
  uint64_t serial = 0;
  auto release = [&](std::pair<Stamp*, Stamp>& held) {
    if (!held.first) return;
    if (held.first->owner != held.second.owner || held.first->serial != held.second.serial)
      failures.fetch_add(1);
    zylfree(held.first, 0);
    held.first = nullptr;
  };
  for (uint64_t step = 0; !stop.load(std::memory_order_relaxed) || step < 20000; ++step) {
    auto& held = window[random() % window.size()];
    release(held);
    // Sizes over all cached buckets, small ones most often.
    uint64_t size = 16u << (random() % 8);
    size -= random() % (size / 2);
    auto* block = static_cast<Stamp*>(zylmalloc(size, 0, 0));
    if (!block) {
      failures.fetch_add(1);
      continue;
    }
    held = {block, {static_cast<uint64_t>(owner), ++serial}};
    *block = held.second;
  }
  for (auto& held : window) release(held);
}

TEST_F(ZylmallocFlush, AFlushBesideRunningAllocatorsLosesAndDoublesNothing) {
  Watchdog watchdog(std::chrono::seconds(120), "flush beside allocators");
  for (auto& count : chunks_carved) count = 0;
  malloc_sbrk_hook = CountRefill;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int owner = 1; owner <= 8; ++owner)
    workers.emplace_back(AllocateAndFree, owner, std::cref(stop), std::ref(failures));
  constexpr int kFlushes = 2000;
  for (int flush = 0; flush < kFlushes; ++flush) {
    zylmalloc_flush_caches();
    if (flush % 16 == 0) std::this_thread::yield();
  }
  stop = true;
  for (std::thread& worker : workers) worker.join();
  malloc_sbrk_hook = nullptr;
  EXPECT_EQ(failures.load(), 0) << "blocks changed under their owners or allocations failed";

  // Every block carved is free now, and on its bucket's list once.
  struct Walk {
    std::multiset<void*> blocks;
    std::vector<uint64_t> per_bucket = std::vector<uint64_t>(zylmalloc_bucket_count);
  } walk;
  zylmalloc_walk_free_lists(
      [](int bucket, void* block, void* data) {
        auto* seen = static_cast<Walk*>(data);
        seen->blocks.insert(block);
        ++seen->per_bucket[bucket];
      },
      &walk);
  std::set<void*> distinct(walk.blocks.begin(), walk.blocks.end());
  EXPECT_EQ(distinct.size(), walk.blocks.size()) << "a block on the free lists twice";
  for (int bucket = 0; bucket < kCached; ++bucket) {
    SCOPED_TRACE(bucket);
    EXPECT_EQ(walk.per_bucket[bucket], chunks_carved[bucket] * (4096 / bucketsize(bucket)));
  }
  zylmalloc_publish_state();
  for (int bucket = 0; bucket < zylmalloc_bucket_count; ++bucket) EXPECT_EQ(nmalloc[bucket], 0u);
}

}  // namespace
