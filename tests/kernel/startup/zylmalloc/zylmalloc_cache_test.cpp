// The threads' caches of free blocks: blocks freed on one thread serve
// another, a block freed twice from different threads is refused whichever
// cache holds it, the statistics count cached blocks as free, a flush
// returns a parked thread's cache to the buckets, and an ending thread
// returns its cache and its allocation count.
#include <gtest/gtest.h>

#include <barrier>
#include <set>
#include <thread>
#include <vector>

#include "zylmalloc_fixture.h"

namespace {

class ZylmallocCache : public ZylmallocHeap {};

constexpr uint64_t kRecord = 48;  // bucket 2: 128-byte blocks, 32 to a chunk
constexpr int kBucket = 2;
constexpr uint64_t kCapacity = 128 - 32;

struct BucketBytes {
  uint64_t free, used;
};
BucketBytes Stats(int bucket) {
  uint64_t free_bytes[61], used[91];
  get_nextf(free_bytes, used);
  return {free_bytes[bucket + 1], used[bucket + 1]};
}

struct FreeListWalk {
  std::multiset<void*> blocks;
};
FreeListWalk WalkFreeLists() {
  FreeListWalk walk;
  zylmalloc_walk_free_lists(
      [](int, void* block, void* data) { static_cast<FreeListWalk*>(data)->blocks.insert(block); },
      &walk);
  return walk;
}

TEST_F(ZylmallocCache, BlocksFreedOnOneThreadServeAnother) {
  ASSERT_EQ(zylmalloc_bucket_for(kRecord), kBucket);
  constexpr int kBlocks = 300;  // more than one thread's cache holds
  std::vector<void*> blocks;
  for (int i = 0; i < kBlocks; ++i) blocks.push_back(zylmalloc(kRecord, 0, 0));
  std::thread([&] {
    for (void* block : blocks) EXPECT_EQ(zylfree(block, 0), kRecord);
  }).join();

  uint64_t brk = zylmalloc_heap.brk;
  std::set<void*> original(blocks.begin(), blocks.end()), again;
  int reused = 0;
  for (int i = 0; i < kBlocks; ++i) {
    void* block = zylmalloc(kRecord, 0, 0);
    ASSERT_TRUE(again.insert(block).second) << "a block handed out twice";
    reused += original.count(block);
  }
  EXPECT_EQ(zylmalloc_heap.brk, brk) << "the other thread's frees were not reused";
  // All but what this thread still had cached came from the other thread.
  EXPECT_GE(reused, kBlocks - 64);
  zylmalloc_publish_state();
  EXPECT_EQ(nmalloc[kBucket], uint64_t{kBlocks});
  for (void* block : again) zylfree(block, 0);
}

TEST_F(ZylmallocCache, ADoubleFreeFromAnotherThreadIsRefused) {
  void* block = zylmalloc(200, 0, 0);
  void* neighbour = zylmalloc(200, 0, 0);
  uint64_t first = 99, second = 99, third = 99;
  std::barrier parked(2);
  // The first free leaves the block in a live thread's cache; frees from a
  // second thread and from the allocating thread find it free.
  std::thread holder([&] {
    first = zylfree(block, 0);
    parked.arrive_and_wait();
    parked.arrive_and_wait();
  });
  parked.arrive_and_wait();
  std::thread([&] { second = zylfree(block, 0); }).join();
  third = zylfree(block, 0);
  parked.arrive_and_wait();
  holder.join();
  EXPECT_EQ(first, 200u);
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(third, 0u);

  FreeListWalk walk = WalkFreeLists();
  EXPECT_EQ(walk.blocks.count(block), 1u) << "on the free lists more than once";
  EXPECT_EQ(walk.blocks.count(neighbour), 0u);
  zylmalloc_publish_state();
  EXPECT_EQ(nmalloc[zylmalloc_bucket_for(200)], 1u);
  zylfree(neighbour, 0);
}

// A parked thread's cached blocks are free in the statistics; a flush puts
// them on the buckets' lists, after which the thread goes on with an empty
// cache.
TEST_F(ZylmallocCache, StatisticsCountCachedBlocksAndAFlushReturnsThem) {
  constexpr int kMade = 40, kFreed = 25;
  BucketBytes before = Stats(kBucket);
  ASSERT_EQ(before.used, 0u);
  std::vector<void*> blocks;
  std::barrier step(2);
  std::thread worker([&] {
    for (int i = 0; i < kMade; ++i) blocks.push_back(zylmalloc(kRecord, 0, 0));
    for (int i = 0; i < kFreed; ++i) zylfree(blocks[i], 0);
    step.arrive_and_wait();  // parked with blocks in its cache
    step.arrive_and_wait();  // flushed
    for (int i = kFreed; i < kMade; ++i) zylfree(blocks[i], 0);
  });
  step.arrive_and_wait();

  BucketBytes parked = Stats(kBucket);
  uint64_t carved = (kMade + 31) / 32 * 32;  // whole 4096-byte chunks
  EXPECT_EQ(parked.used, (kMade - kFreed) * kCapacity);
  EXPECT_EQ(parked.free, (carved - (kMade - kFreed)) * kCapacity);

  zylmalloc_flush_caches();
  zylmalloc_publish_state();
  EXPECT_EQ(nmalloc[kBucket], uint64_t{kMade - kFreed});
  // The worker's freed blocks now head the bucket's list.
  std::set<uint64_t> freed;
  for (int i = 0; i < kFreed; ++i) freed.insert(reinterpret_cast<uint64_t>(blocks[i]) - 32);
  EXPECT_EQ(freed.count(nextf[kBucket]), 1u);
  BucketBytes flushed = Stats(kBucket);
  EXPECT_EQ(flushed.used, parked.used);
  EXPECT_EQ(flushed.free, parked.free);

  step.arrive_and_wait();
  worker.join();
  BucketBytes after = Stats(kBucket);
  EXPECT_EQ(after.used, 0u);
  EXPECT_EQ(after.free, carved * kCapacity);
  FreeListWalk walk = WalkFreeLists();
  for (void* block : blocks) EXPECT_EQ(walk.blocks.count(block), 1u);
}

// An ending thread's cache goes back to the buckets (nothing stays counted
// as in use) and its allocations are counted.
TEST_F(ZylmallocCache, AnEndingThreadReturnsItsCacheAndCount) {
  malloccnt(0);
  std::vector<void*> kept;
  std::thread([&] {
    std::vector<void*> blocks;
    for (int i = 0; i < 10; ++i) blocks.push_back(zylmalloc(kRecord, 0, 0));
    for (int i = 0; i < 7; ++i) zylfree(blocks[i], 0);
    kept.assign(blocks.begin() + 7, blocks.end());
  }).join();
  EXPECT_EQ(malloccnt(0), 10u);
  BucketBytes after = Stats(kBucket);
  EXPECT_EQ(after.used, 3 * kCapacity);
  EXPECT_EQ(after.free, (32 - 3) * kCapacity);
  for (void* block : kept) EXPECT_EQ(zylfree(block, 0), kRecord);
  EXPECT_EQ(Stats(kBucket).used, 0u);
}

}  // namespace
