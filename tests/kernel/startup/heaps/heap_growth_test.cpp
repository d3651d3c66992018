// Growth of a heap by its lock-free break: racing threads get disjoint
// ranges and each piece is committed once; shrinking and alignment; the
// disclaim of whole 64 KB pages. The heap is reserved wherever the host puts
// it, so these tests also run under the sanitizers.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstring>
#include <thread>
#include <vector>

#include "../message_capture.h"
#include "kernel/startup/heaps.h"
#include "kernel/threads/os_locks.h"
#include "platform/win32_memory.h"
#include "virtual_alloc_counter.h"

namespace {

// 64 KB, which serves here both as the heap's commit step and as the page size whose whole pages
// disclaim_memory resets.
constexpr uint64_t kChunk = 0x10000;

class HeapGrowth : public ::testing::Test {
 protected:
  void SetUp() override {
    initialize_zylcommit_mutex();
    ChunkSize = kChunk;
    Reserve(64 * kChunk);
  }
  void TearDown() override { lisp_free_heap(&zylmalloc_heap); }
  // Reserves the heap where the host has room for it and for 64 chunks more
  // behind it (a probe reservation finds the place).
  void Reserve(uint64_t size) {
    lisp_free_heap(&zylmalloc_heap);
    // The probe is 64 chunks larger than the heap, so the space right behind the reservation was
    // free a moment ago and growth has room to extend in place. Nothing holds the place between
    // the release and try_setup_heap; the check of start below catches a heap that landed
    // elsewhere.
    void* probe = VirtualAlloc(nullptr, size + 64 * kChunk, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(probe, nullptr);
    VirtualFree(probe, 0, MEM_RELEASE);
    uint64_t place = reinterpret_cast<uint64_t>(probe);
    ASSERT_EQ(try_setup_heap("zylmalloc", &zylmalloc_heap, place, size, 0), 1);
    ASSERT_EQ(zylmalloc_heap.start, place);
    reset_memory_calls();
  }
  std::vector<memory_call> Commits() {
    // Looks 64 chunks past the current reservation too, so a commit that strays beyond the heap's
    // end is counted as well.
    return memory_calls(MEM_COMMIT, zylmalloc_heap.start, zylmalloc_heap.reserved_end + 64 * kChunk);
  }
  MessageCapture messages;
};

TEST_F(HeapGrowth, RacingThreadsGetDisjointRangesAndCommitOnce) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    // A fresh heap puts committed_end back at start, so in each round the threads race for the
    // first commit again.
    Reserve(64 * kChunk);
    std::barrier start(kThreads);
    std::vector<uint64_t> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        got[t] = heap_csbrk(1000);
      });
    for (auto& thread : threads) thread.join();
    std::sort(got.begin(), got.end());
    // Eight requests of 1000 bytes take 8000 in all, well inside the first 64 KB chunk, so one
    // commit has to do for all threads. Sorted, the results are start, start + 1000 and so on up
    // to start + 7000.
    for (int t = 0; t < kThreads; ++t) ASSERT_EQ(got[t], zylmalloc_heap.start + 1000u * t);
    EXPECT_EQ(Commits().size(), 1u) << "round " << round;
    EXPECT_EQ(zylmalloc_heap.committed_end, zylmalloc_heap.start + kChunk);
  }
}

TEST_F(HeapGrowth, ManyMixedGrowthsTileTheHeapAndCommitEachChunkOnce) {
  constexpr int kThreads = 8, kEach = 400;
  std::barrier start(kThreads);
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> ranges(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        // Sizes lie between 16 and 3015 bytes and add up to more than the 4 MB reserved, so the
        // threads also race over extending the reservation.
        uint64_t size = 16 + (t * 977 + i * 131) % 3000;
        uint64_t at = heap_csbrk(static_cast<int64_t>(size));
        ASSERT_NE(at, ~0ull);
        reinterpret_cast<volatile char*>(at)[size - 1] = 1;  // committed
        ranges[t].push_back({at, size});
      }
    });
  for (auto& thread : threads) thread.join();
  std::vector<std::pair<uint64_t, uint64_t>> all;
  for (auto& r : ranges) all.insert(all.end(), r.begin(), r.end());
  std::sort(all.begin(), all.end());
  uint64_t next = zylmalloc_heap.start;
  for (auto [at, size] : all) {
    ASSERT_EQ(at, next) << "ranges overlap or leave a gap";
    next = at + size;
  }
  EXPECT_EQ(next, zylmalloc_heap.brk);
  // Rounds up to whole chunks: a break one byte into the sixth chunk counts as six.
  uint64_t chunks = (zylmalloc_heap.brk - zylmalloc_heap.start + kChunk - 1) / kChunk;
  uint64_t committed = 0;
  // Adds up sizes instead of counting calls, since one commit may span several chunks.
  for (const memory_call& call : Commits()) committed += call.size;
  EXPECT_EQ(committed, chunks * kChunk) << "some range was committed twice";
  EXPECT_EQ(zylmalloc_heap.committed_end, zylmalloc_heap.start + chunks * kChunk);
}

TEST_F(HeapGrowth, AlignmentAndShrinking) {
  ASSERT_EQ(heap_csbrk(100), zylmalloc_heap.start);
  // The break at start + 100 is rounded up to start + 4096. The aligned 10-byte request that
  // follows then needs no padding and begins at that address.
  EXPECT_EQ(heap_csbrk_align(4096), zylmalloc_heap.start + 4096);
  EXPECT_EQ(zylmalloc_heap.brk, zylmalloc_heap.start + 4096);
  EXPECT_EQ(heap_csbrk_aligned(10, 4096), zylmalloc_heap.start + 4096);
  EXPECT_EQ(heap_cbrk(zylmalloc_heap.start + 50), 0);
  EXPECT_EQ(zylmalloc_heap.brk, zylmalloc_heap.start + 50);

  heap_descriptor before = zylmalloc_heap;
  // The break stands at start + 50, so -51 would put it one byte below the heap and is refused,
  // while -50 lands exactly on start.
  EXPECT_EQ(heap_csbrk(-51), ~0ull);  // below the start
  EXPECT_EQ(zylmalloc_heap.brk, before.brk);
  EXPECT_EQ(heap_csbrk(-50), zylmalloc_heap.start + 50);  // the old break
  EXPECT_EQ(zylmalloc_heap.brk, zylmalloc_heap.start);
  EXPECT_EQ(zylmalloc_heap.committed_end, before.committed_end);  // a shrink never decommits
}

TEST_F(HeapGrowth, GrowthPastTheReservationExtendsItInPlaceOrChangesNothing) {
  Reserve(kChunk);
  uint64_t start = zylmalloc_heap.start;
  ASSERT_EQ(heap_csbrk(3 * kChunk), start);
  EXPECT_EQ(zylmalloc_heap.reserved_end, start + 3 * kChunk);
  EXPECT_EQ(zylmalloc_heap.desired_end, start + 3 * kChunk);
  EXPECT_EQ(zylmalloc_heap.committed_end, start + 3 * kChunk);
  reinterpret_cast<volatile char*>(start)[3 * kChunk - 1] = 1;

  // Occupies the chunk right behind the heap. Break, committed memory and reservation now end at
  // the same address, so even one more byte needs an extension, which the wall blocks.
  void* wall = VirtualAlloc(reinterpret_cast<void*>(zylmalloc_heap.reserved_end), kChunk,
                            MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(wall, nullptr);
  heap_descriptor before = zylmalloc_heap;
  EXPECT_EQ(heap_csbrk(1), ~0ull);
  EXPECT_EQ(GsSbrkFailCode, 2);
  EXPECT_EQ(0, std::memcmp(&before, &zylmalloc_heap, sizeof before));
  VirtualFree(wall, 0, MEM_RELEASE);
}

TEST_F(HeapGrowth, DisclaimTouchesOnlyWhole64KPages) {
  ASSERT_EQ(heap_csbrk(4 * kChunk), zylmalloc_heap.start);
  uint64_t start = zylmalloc_heap.start;
  std::memset(reinterpret_cast<void*>(start), 0x5a, 4 * kChunk);
  reset_memory_calls();

  disclaim_memory(start, kChunk - 1);           // shorter than a page
  disclaim_memory(start + 100, kChunk + 100);   // covers no whole page
  EXPECT_TRUE(memory_calls(MEM_RESET).empty());

  disclaim_memory(start + 100, 2 * kChunk);     // covers exactly [start+64K, start+128K)
  auto resets = memory_calls(MEM_RESET);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].address, start + kChunk);
  EXPECT_EQ(resets[0].size, kChunk);
  auto* bytes = reinterpret_cast<unsigned char*>(start);
  // The byte before the reset page, and the first and last disclaimed bytes of the partly covered
  // page behind it, must survive. The reset page itself is not read, since MEM_RESET lets its
  // contents go.
  EXPECT_EQ(bytes[kChunk - 1], 0x5a);
  EXPECT_EQ(bytes[2 * kChunk], 0x5a);
  EXPECT_EQ(bytes[2 * kChunk + 99], 0x5a);
}

}  // namespace
