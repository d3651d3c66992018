// Many threads allocating, reallocating and freeing blocks of mixed sizes,
// some freed by a thread other than the one that made them; afterwards every
// block is either on a free list or in use, never both. Also the race of two
// frees of one block, which used to put the block on its list twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "zylmalloc_fixture.h"

namespace {

class ZylmallocStress : public ZylmallocHeap {};

struct Live {
  unsigned char* block;
  uint64_t size;
  unsigned char stamp;
};

// Every block on the free lists, and how many were met more than once.
struct FreeBlocks {
  std::set<void*> free_blocks;
  int duplicates = 0;
};
FreeBlocks WalkFreeBlocks() {
  FreeBlocks walk;
  zylmalloc_walk_free_lists(
      [](int, void* block, void* data) {
        auto* w = static_cast<FreeBlocks*>(data);
        if (!w->free_blocks.insert(block).second) w->duplicates++;
      },
      &walk);
  return walk;
}

void Fill(const Live& live) { std::memset(live.block, live.stamp, live.size); }
bool Intact(const Live& live) {
  for (uint64_t i = 0; i < live.size; ++i)
    if (live.block[i] != live.stamp) return false;
  return true;
}

TEST_F(ZylmallocStress, EveryBlockIsEitherFreeOrInUse) {
  constexpr int kThreads = 8;
  constexpr int kOps = 20000;
  std::atomic<Live*> hand_over[kThreads] = {};
  std::vector<std::vector<Live>> kept(kThreads);
  std::atomic<int> damaged{0};
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 random(1234 + t);
      std::vector<Live>& live = kept[t];
      auto size_of = [&] {
        unsigned roll = random() % 100;
        if (roll < 70) return uint64_t{1 + random() % 200};
        if (roll < 97) return uint64_t{200 + random() % 4000};
        return uint64_t{5000 + random() % 30000};
      };
      start.arrive_and_wait();
      for (int op = 0; op < kOps; ++op) {
        unsigned roll = random() % 100;
        if (live.size() < 300 && roll < 50) {
          Live l{static_cast<unsigned char*>(zylmalloc(size_of(), 0, 0)), 0,
                 static_cast<unsigned char>(random())};
          if (!l.block) continue;
          l.size = reinterpret_cast<uint64_t*>(l.block)[-1];
          Fill(l);
          live.push_back(l);
        } else if (!live.empty() && roll < 80) {
          size_t i = random() % live.size();
          if (!Intact(live[i])) damaged++;
          EXPECT_EQ(zylfree(live[i].block, 0), live[i].size);
          live[i] = live.back();
          live.pop_back();
        } else if (!live.empty() && roll < 90) {
          size_t i = random() % live.size();
          uint64_t size = size_of();
          auto* moved = static_cast<unsigned char*>(zylrealloc(live[i].block, size, 0));
          if (!moved) continue;
          Live l{moved, std::min(size, live[i].size), live[i].stamp};
          if (!Intact(l)) damaged++;
          l.size = size;
          Fill(l);
          live[i] = l;
        } else if (!live.empty()) {
          // Hand a block to the next thread, which frees it.
          Live* given = new Live(live.back());
          live.pop_back();
          Live* old = hand_over[(t + 1) % kThreads].exchange(given);
          if (old) live.push_back(*old);
          delete old;
        }
        if (Live* mine = hand_over[t].exchange(nullptr)) {
          if (!Intact(*mine)) damaged++;
          zylfree(mine->block, 0);
          delete mine;
        }
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(damaged.load(), 0) << "a block was handed out twice";

  std::map<void*, int> in_use;
  uint64_t per_bucket[zylmalloc_bucket_count] = {};
  auto note = [&](void* block) {
    ASSERT_EQ(malloc_verify_object(block), 1);
    int bucket = static_cast<unsigned char*>(block)[-31];
    per_bucket[bucket]++;
    ASSERT_TRUE(in_use.emplace(block, bucket).second) << "one block in use twice";
  };
  for (auto& live : kept)
    for (const Live& l : live) note(l.block);
  for (auto& slot : hand_over)
    if (Live* left = slot.exchange(nullptr)) {
      note(left->block);
      delete left;
    }
  zylmalloc_publish_state();
  for (int b = 0; b < zylmalloc_bucket_count; ++b) EXPECT_EQ(nmalloc[b], per_bucket[b]) << b;

  FreeBlocks walk = WalkFreeBlocks();
  EXPECT_EQ(walk.duplicates, 0);
  for (auto [block, bucket] : in_use) EXPECT_EQ(walk.free_blocks.count(block), 0u);
  for (void* block : walk.free_blocks) EXPECT_EQ(malloc_verify_object(block), 0);
}

// Racing frees of one block: by threads that did not allocate it, and by
// the allocating thread against another one, on pages freshly carved for the
// allocating thread (which frees its own pages' blocks without a
// compare-and-swap until another thread frees a block there).
TEST_F(ZylmallocStress, OfRacingFreesOfOneBlockExactlyOneSucceeds) {
  struct racing_case {
    const char* what;
    int others;          // threads that did not allocate the block
    bool maker_frees;    // the allocating thread races too
  };
  constexpr racing_case cases[] = {
      {"four other threads", 4, false},
      {"the allocating thread and another", 1, true},
      {"the allocating thread and two others", 2, true},
  };
  constexpr int kRounds = 150;
  // Blocks each round takes before the raced one: two pages' worth, so that
  // the raced block lies on a page carved in that round.
  constexpr int kFresh = 64;
  for (const racing_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<void*> target{nullptr};
    std::atomic<int> succeeded{0};
    std::vector<void*> kept;
    std::barrier sync(c.others + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < c.others; ++t)
      threads.emplace_back([&] {
        for (int round = 0; round < kRounds; ++round) {
          sync.arrive_and_wait();
          if (zylfree(target.load(), 0) != 0) succeeded++;
          sync.arrive_and_wait();
        }
      });
    bool lost = false;
    std::thread maker([&] {
      for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kFresh; ++i) kept.push_back(zylmalloc(48, 0, 0));
        target = kept.back();
        kept.pop_back();
        succeeded = 0;
        sync.arrive_and_wait();
        if (c.maker_frees && zylfree(target.load(), 0) != 0) succeeded++;
        sync.arrive_and_wait();
        if (succeeded.load() != 1) lost = true;
      }
      for (void* block : kept) zylfree(block, 0);
    });
    maker.join();
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(lost) << "a round where not exactly one free succeeded";
    zylmalloc_publish_state();
    EXPECT_EQ(nmalloc[zylmalloc_bucket_for(48)], 0u);
    // Allocating the whole free list gives distinct blocks.
    std::set<void*> seen;
    std::vector<void*> all;
    uint64_t free_bytes[61], used[91];
    get_nextf(free_bytes, used);
    int bucket = zylmalloc_bucket_for(48);
    uint64_t count = free_bytes[bucket + 1] / (bucketsize(bucket) - 32);
    for (uint64_t i = 0; i < count; ++i) {
      void* block = zylmalloc(48, 0, 0);
      ASSERT_TRUE(seen.insert(block).second) << "a block was on its free list twice";
      all.push_back(block);
    }
    for (void* block : all) zylfree(block, 0);
  }
}

// Blocks of a thread that has ended: its cache is parked with no thread,
// and the first free of a block on one of its pages makes the page the
// freeing thread's own. Two threads race to free each block; exactly one
// succeeds, and no block reaches a free list twice.
TEST_F(ZylmallocStress, RacingFreesOfAnEndedThreadsBlocksSucceedOnce) {
  constexpr int kBlocks = 200;
  std::vector<void*> blocks;
  std::thread([&] {
    for (int i = 0; i < kBlocks; ++i) blocks.push_back(zylmalloc(48, 0, 0));
  }).join();
  std::atomic<int> succeeded{0};
  std::barrier sync(2);
  auto racer = [&] {
    for (int i = 0; i < kBlocks; ++i) {
      sync.arrive_and_wait();
      if (zylfree(blocks[i], 0) != 0) succeeded++;
    }
  };
  std::thread a(racer), b(racer);
  a.join();
  b.join();
  EXPECT_EQ(succeeded.load(), kBlocks);
  FreeBlocks walk = WalkFreeBlocks();
  EXPECT_EQ(walk.duplicates, 0);
  zylmalloc_publish_state();
  EXPECT_EQ(nmalloc[zylmalloc_bucket_for(48)], 0u);
}

// A thread whose bin runs dry takes an ended thread's parked bin, pages and
// all, and frees those blocks as its own (without a compare-and-swap);
// another thread racing it to free each of them, and each block the ended
// thread left allocated on those pages, must still see exactly one free
// succeed.
TEST_F(ZylmallocStress, RacingFreesOfBlocksTakenFromAParkedCacheSucceedOnce) {
  constexpr uint64_t kRecord = 48;
  const uint64_t block_size = bucketsize(zylmalloc_bucket_for(kRecord));
  constexpr int kMade = 128;
  // Empties this thread's bin of the bucket (one chunk, handed out from its
  // start), so that its next allocation refills it.
  std::vector<void*> drained;
  do drained.push_back(zylmalloc(kRecord, 0, 0));
  while (drained.back() &&
         (reinterpret_cast<uint64_t>(drained.back()) - 32) % 4096 != 4096 - block_size);
  ASSERT_NE(drained.back(), nullptr);
  // The ended thread: every other block freed into its bin, the rest kept.
  std::vector<void*> raced;
  std::thread([&] {
    std::vector<void*> made;
    for (int i = 0; i < kMade; ++i) made.push_back(zylmalloc(kRecord, 0, 0));
    for (int i = 0; i < kMade; ++i) {
      if (i % 2) raced.push_back(made[i]);
      else EXPECT_EQ(zylfree(made[i], 0), kRecord);
    }
  }).join();
  // Whatever this thread's refills hand out now (the parked bin's blocks
  // among them) races too.
  for (int i = 0; i < kMade / 2; ++i) raced.push_back(zylmalloc(kRecord, 0, 0));
  std::atomic<int> succeeded{0};
  std::barrier sync(2);
  auto racer = [&] {
    for (void* block : raced) {
      sync.arrive_and_wait();
      if (zylfree(block, 0) != 0) succeeded++;
    }
  };
  std::thread other(racer);
  racer();
  other.join();
  EXPECT_EQ(succeeded.load(), static_cast<int>(raced.size()));
  for (void* block : drained) zylfree(block, 0);
  FreeBlocks walk = WalkFreeBlocks();
  EXPECT_EQ(walk.duplicates, 0);
  zylmalloc_publish_state();
  EXPECT_EQ(nmalloc[zylmalloc_bucket_for(kRecord)], 0u);
}

}  // namespace
