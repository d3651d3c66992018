// The kernel allocator: its size classes, refill, realloc, the blocks it
// refuses, its statistics and its image data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "kernel/startup/heaps.h"
#include "kernel/startup/zylmalloc.h"
#include "kernel/threads/os_locks.h"
#include "zylmalloc_fixture.h"

namespace {

int BucketOf(void* block) { return static_cast<unsigned char*>(block)[-31]; }

TEST(ZylmallocSizes, BucketSizesFollowTheTable) {
  const uint64_t expected[] = {32, 64, 128, 256, 512, 1024, 2048, 4096, 5120, 9216, 20480, 36864, 69632};
  for (int i = 0; i < 13; ++i) EXPECT_EQ(bucketsize(i), expected[i]) << "bucket " << i;
  for (int i = 10; i < zylmalloc_bucket_count; ++i)
    EXPECT_EQ(bucketsize(i), (uint64_t{1} << (i + 4)) + 4096) << "bucket " << i;
}

TEST(ZylmallocSizes, EverySizeFitsTheSmallestBucketThatHoldsIt) {
  struct Case {
    uint64_t size;
    int bucket;
  } cases[] = {{0, 0},       {1, 1},       {32, 1},       {33, 2},      {96, 2},
               {97, 3},      {4064, 7},    {4065, 8},     {5088, 8},    {5089, 9},
               {9184, 9},    {9185, 10},   {20448, 10},   {20449, 11},  {~0ull, -1},
               {~0ull - 40, -1}, {uint64_t{1} << 62, 58}, {uint64_t{1} << 63, -1}};
  for (const Case& c : cases) EXPECT_EQ(zylmalloc_bucket_for(c.size), c.bucket) << c.size;
  // Exhaustively over the small sizes: the block holds the request and
  // header, and the next smaller bucket would not (apart from the gaps the
  // class formulas leave above 4096).
  for (uint64_t size = 1; size < 40000; ++size) {
    int bucket = zylmalloc_bucket_for(size);
    ASSERT_GE(bucket, 1);
    ASSERT_LE(size + 32, bucketsize(bucket)) << size;
    if (size + 32 <= 4096) {
      ASSERT_GT(size + 32, bucketsize(bucket - 1)) << size;
    }
  }
}

class Zylmalloc : public ZylmallocHeap {};

TEST_F(Zylmalloc, AllocationsLandInTheirBucketsWithAHeader) {
  struct Case {
    uint64_t size;
    int bucket;
  } cases[] = {{1, 1}, {32, 1}, {33, 2}, {4064, 7}, {4065, 8}};
  for (const Case& c : cases) {
    void* block = zylmalloc(c.size, 0, 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(BucketOf(block), c.bucket) << c.size;
    EXPECT_EQ(static_cast<unsigned char*>(block)[-32], 'Z');
    EXPECT_EQ(reinterpret_cast<uint64_t>(block) % 32, 0u);
    EXPECT_EQ(malloc_verify_object(block), 1);
    std::memset(block, 0xab, c.size);
    EXPECT_EQ(zylfree(block, 0), c.size);
    EXPECT_EQ(malloc_verify_object(block), 0);
  }
}

// The thread takes a run of 64 KB from the break at once and carves its
// chunks from it, one 4096-byte chunk per refill.
TEST_F(Zylmalloc, ABucketIsRefilledOneChunkAtATime) {
  uint64_t before = zylmalloc_heap.brk;
  std::vector<void*> blocks;
  for (int i = 0; i < 32; ++i) blocks.push_back(zylmalloc(96, 0, 0));  // bucket 2: 128 bytes
  EXPECT_EQ(zylmalloc_heap.brk, before + 0x10000);
  uint64_t chunk = (reinterpret_cast<uint64_t>(blocks[0]) - 32) & ~uint64_t{4095};
  std::set<void*> distinct(blocks.begin(), blocks.end());
  EXPECT_EQ(distinct.size(), 32u);
  for (void* block : blocks)
    EXPECT_EQ((reinterpret_cast<uint64_t>(block) - 32) & ~uint64_t{4095}, chunk) << "one chunk";
  EXPECT_EQ(malloc_high_water, chunk + 4096) << "only carved chunks lie below the high water";
  blocks.push_back(zylmalloc(96, 0, 0));
  EXPECT_EQ((reinterpret_cast<uint64_t>(blocks.back()) - 32) & ~uint64_t{4095}, chunk + 4096)
      << "the 33rd block comes from the next chunk of the run";
  EXPECT_EQ(zylmalloc_heap.brk, before + 0x10000);
  zylmalloc_publish_state();
  EXPECT_EQ(nmalloc[2], 33u);
  EXPECT_LE(malloc_low_water, reinterpret_cast<uint64_t>(blocks[0]));
  EXPECT_EQ(malloc_high_water, chunk + 8192);
  for (void* block : blocks) zylfree(block, 0);
  zylmalloc_publish_state();
  EXPECT_EQ(nmalloc[2], 0u);
}

TEST_F(Zylmalloc, ReallocKeepsOrMovesAndKeepsTheData) {
  char* block = static_cast<char*>(zylmalloc(992, 0, 0));  // bucket 5: 1024 bytes, capacity 992
  ASSERT_EQ(BucketOf(block), 5);
  for (int i = 0; i < 992; ++i) block[i] = static_cast<char>(i * 7);

  EXPECT_EQ(zylrealloc(block, 500, 0), block);  // fits and uses more than an eighth
  char* smaller = static_cast<char*>(zylrealloc(block, 96, 0));
  ASSERT_NE(smaller, block);
  EXPECT_EQ(BucketOf(smaller), 2);
  for (int i = 0; i < 96; ++i) ASSERT_EQ(smaller[i], static_cast<char>(i * 7));
  EXPECT_EQ(malloc_verify_object(block), 0);  // the old block was freed

  char* big = static_cast<char*>(zylmalloc(992, 0, 0));
  for (int i = 0; i < 992; ++i) big[i] = static_cast<char>(i * 3);
  char* bigger = static_cast<char*>(zylrealloc(big, 993, 0));
  ASSERT_NE(bigger, big);
  EXPECT_EQ(BucketOf(bigger), 6);
  for (int i = 0; i < 992; ++i) ASSERT_EQ(bigger[i], static_cast<char>(i * 3));
  zylfree(smaller, 0);
  zylfree(bigger, 0);

  void* fresh = zylrealloc(nullptr, 40, 0);
  EXPECT_EQ(malloc_verify_object(fresh), 1);
  zylfree(fresh, 0);
}

// A block the allocator does not know used to be "reallocated" into a new
// block with none of its bytes: the data was lost. Now it is refused.
TEST_F(Zylmalloc, ReallocOfAForeignBlockIsRefusedAndLosesNothing) {
  char* foreign = static_cast<char*>(std::malloc(64));
  std::strcpy(foreign, "still here");
  EXPECT_EQ(zylrealloc(foreign, 128, 0), nullptr);
  EXPECT_STREQ(foreign, "still here");
  std::free(foreign);

  // Inside the heap but not on a block boundary, or a block freed long ago
  // (deep in its free list): refused as well.
  std::vector<void*> blocks;
  for (int i = 0; i < 10; ++i) blocks.push_back(zylmalloc(100, 0, 0));
  char* inner = static_cast<char*>(blocks[3]) + 8;
  EXPECT_EQ(zylrealloc(inner, 10, 0), nullptr);
  for (void* b : blocks) zylfree(b, 0);
  EXPECT_EQ(zylrealloc(blocks[0], 10, 0), nullptr);  // tenth from the head
  // The most recently freed block is still found at the head of its list.
  void* recent = zylrealloc(blocks[9], 10, 0);
  EXPECT_NE(recent, nullptr);
  zylfree(recent, 0);
}

TEST_F(Zylmalloc, ForeignAndRepeatedFreesAreRefused) {
  void* foreign = std::malloc(64);
  zylmalloc_publish_state();
  uint64_t nmalloc_before[zylmalloc_bucket_count];
  std::memcpy(nmalloc_before, nmalloc, sizeof nmalloc);
  uint64_t nextf_before[zylmalloc_bucket_count];
  std::memcpy(nextf_before, nextf, sizeof nextf);
  EXPECT_EQ(zylfree(foreign, 0), 0u);
  EXPECT_EQ(zylfree(nullptr, 0), 0u);
  zylmalloc_publish_state();
  EXPECT_EQ(std::memcmp(nmalloc_before, nmalloc, sizeof nmalloc), 0);
  EXPECT_EQ(std::memcmp(nextf_before, nextf, sizeof nextf), 0);
  std::free(foreign);

  void* block = zylmalloc(200, 0, 0);
  void* other = zylmalloc(200, 0, 0);
  EXPECT_EQ(zylfree(block, 0), 200u);
  EXPECT_EQ(zylfree(block, 0), 0u);
  // The list holds the block once: two allocations give two blocks.
  void* first = zylmalloc(200, 0, 0);
  void* second = zylmalloc(200, 0, 0);
  EXPECT_NE(first, second);
  zylfree(first, 0);
  zylfree(second, 0);
  zylfree(other, 0);
}

// A pointer into a live record whose 32 bytes before it began with the
// marker was freed (zylfree returned its "size"), and a later allocation
// handed out memory inside the record. Each case forges a header inside a
// live record, on a boundary the forged bucket's blocks could have.
TEST_F(Zylmalloc, APointerIntoALiveRecordIsNeverFreed) {
  struct Case {
    const char* what;
    uint64_t record_size;  // the live record
    uint64_t offset;       // of the forged header from the record's header
    int forged_bucket;
  } cases[] = {
      {"a 64-byte block inside a 1024-byte one", 900, 64, 1},
      {"a 1024-byte block inside a 2048-byte one", 1500, 1024, 5},
      {"a 5120-byte block inside a 69632-byte one", 50000, 5120, 8},
      {"a 20480-byte block inside a 69632-byte one", 50000, 8192, 10},
      {"the second 5120-byte block of a chunk, forged in the first", 5000, 4096, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto* record = static_cast<uint8_t*>(zylmalloc(c.record_size, 0, 0));
    ASSERT_NE(record, nullptr);
    uint8_t* header = record - 32 + c.offset;
    ASSERT_LE(c.offset + 64, bucketsize(BucketOf(record)));
    ASSERT_EQ(reinterpret_cast<uint64_t>(header) % std::min<uint64_t>(bucketsize(c.forged_bucket), 1024), 0u);
    std::memset(header, 0, 32);
    header[0] = zylmalloc_marker;
    header[1] = static_cast<uint8_t>(c.forged_bucket);
    uint64_t forged_size = 40;
    std::memcpy(header + 24, &forged_size, 8);
    void* forged = header + 32;

    EXPECT_EQ(malloc_verify_object(forged), 0);
    EXPECT_EQ(zylfree(forged, 0), 0u);
    EXPECT_EQ(header[0], zylmalloc_marker) << "the record was written through";
    uint64_t low = reinterpret_cast<uint64_t>(record), high = low + c.record_size;
    std::vector<void*> taken;
    for (int i = 0; i < 40; ++i) {
      void* block = zylmalloc(bucketsize(c.forged_bucket) - 32, 0, 0);
      uint64_t at = reinterpret_cast<uint64_t>(block);
      EXPECT_FALSE(at + bucketsize(c.forged_bucket) > low && at < high) << "inside the live record";
      taken.push_back(block);
    }
    for (void* block : taken) zylfree(block, 0);
    EXPECT_EQ(malloc_verify_object(record), 1);
    EXPECT_EQ(zylfree(record, 0), c.record_size);
  }
}

TEST_F(Zylmalloc, RuntimeLibraryPathGoesToMallocAndFree) {
  void* block = zylmalloc(100, 0, 1);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(malloc_verify_object(block), 0);
  zylfree(block, 1);
}

TEST_F(Zylmalloc, StatisticsCountFreeAndUsedBytes) {
  std::vector<void*> blocks;
  for (int i = 0; i < 3; ++i) blocks.push_back(zylmalloc(500, 0, 0));  // bucket 5
  zylfree(blocks[0], 0);
  uint64_t free_bytes[61], used[91];
  std::fill(std::begin(used), std::end(used), 0xdeadull);
  get_nextf(free_bytes, used);
  EXPECT_EQ(free_bytes[0], 5u);
  EXPECT_EQ(used[0], 32u);
  EXPECT_EQ(used[6], 2u * 992);
  EXPECT_EQ(free_bytes[6], 2u * 992);  // a 4096-byte chunk holds 4 blocks; 2 are free
  uint64_t free_sum = 0, used_sum = 0;
  for (int i = 1; i <= 59; ++i) {
    free_sum += free_bytes[i];
    used_sum += used[i];
  }
  EXPECT_EQ(free_bytes[60], free_sum);
  EXPECT_EQ(used[60], used_sum);
  for (int i = 61; i <= 90; ++i) EXPECT_EQ(used[i], 0u) << i;
  zylfree(blocks[1], 0);
  zylfree(blocks[2], 0);
}

TEST_F(Zylmalloc, HooksCountAndBreak) {
  static void* hooked;
  hooked = nullptr;  // again in each run in the process
  malloccnt(0);
  mallocbrk([](void* block, uint64_t) { hooked = block; }, 3);
  void* a = zylmalloc(10, 0, 0);
  void* b = zylmalloc(10, 0, 0);
  EXPECT_EQ(hooked, nullptr);
  void* c = zylmalloc(10, 0, 0);
  EXPECT_EQ(hooked, c);
  mallocbrk(nullptr, 0);
  EXPECT_EQ(malloccnt(100), 3u);
  EXPECT_EQ(malloctrace(reinterpret_cast<void*>(1)), 0u);
  malloctrace(nullptr);
  for (void* p : {a, b, c}) zylfree(p, 0);
}

TEST_F(Zylmalloc, AnExhaustedHeapGivesNull) {
  // The fixture's heap is 16 MB and cannot grow past the wall behind it.
  EXPECT_EQ(zylmalloc(64 << 20, 0, 0), nullptr);
  EXPECT_NE(zylmalloc(100, 0, 0), nullptr);
}

// The image data: the allocator's state in a fixed order. The stream is a
// byte string: written when it is null, read back from it otherwise.
std::vector<std::pair<const void*, uint64_t>> marshalled;
std::string saved_image;
size_t read_position;
}  // namespace

extern "C" __attribute__((visibility("default"))) void marsh(void* stream, void* address,
                                                             uint64_t length) {
  marshalled.push_back({address, length});
  if (!stream) {
    saved_image.append(static_cast<char*>(address), length);
  } else {
    std::memcpy(address, saved_image.data() + read_position, length);
    read_position += length;
  }
}

namespace {
TEST_F(Zylmalloc, ImageDataIsWrittenInItsFixedOrder) {
  marshalled.clear();
  saved_image.clear();
  malloc_v_marsh(nullptr);
  std::vector<std::pair<const void*, uint64_t>> expected = {
      {nextf, 472},          {&malloc_low_water, 8}, {&malloc_high_water, 8},
      {nmalloc, 472},        {&malloc_no_reloc, 8},  {&malloc_reloc, 8}};
  EXPECT_EQ(marshalled, expected);
  EXPECT_EQ(saved_image.size(), 976u);
}

// State read back from an image is what the allocator works from next.
TEST_F(Zylmalloc, StateReadFromAnImageIsTakenOver) {
  std::vector<void*> kept;
  for (int i = 0; i < 5; ++i) kept.push_back(zylmalloc(96, 0, 0));
  zylfree(kept[4], 0);
  saved_image.clear();
  malloc_v_marsh(nullptr);  // saved: kept[4] heads bucket 2's list, 4 in use

  for (int i = 0; i < 3; ++i) zylmalloc(96, 0, 0);  // the live state moves on
  zylfree(kept[0], 0);
  read_position = 0;
  malloc_v_marsh(&read_position);  // read back
  EXPECT_EQ(zylmalloc(96, 0, 0), kept[4]);
  zylmalloc_publish_state();
  EXPECT_EQ(nmalloc[2], 5u);
}

// The image keeps every free block on its bucket's list: those in threads'
// caches and in the caches parked by ended threads too, and none of the
// threads' runs beyond the chunks carved from them.
TEST_F(Zylmalloc, TheImageHoldsCachedAndParkedBlocks) {
  std::vector<void*> kept;
  std::thread([&] {
    std::vector<void*> blocks;
    for (int i = 0; i < 10; ++i) blocks.push_back(zylmalloc(96, 0, 0));  // bucket 2
    for (int i = 0; i < 7; ++i) zylfree(blocks[i], 0);
    kept.assign(blocks.begin() + 7, blocks.end());
  }).join();
  void* mine = zylmalloc(96, 0, 0);
  saved_image.clear();
  malloc_v_marsh(nullptr);
  EXPECT_EQ(nmalloc[2], 4u);
  uint64_t free_blocks = 0;
  for (uint64_t block = nextf[2]; block != 0 && free_blocks < 1000;
       block = *reinterpret_cast<uint64_t*>(block)) {
    EXPECT_GE(block, malloc_low_water);
    EXPECT_LT(block, malloc_high_water);
    ++free_blocks;
  }
  uint64_t carved = (malloc_high_water - malloc_low_water) / 4096 * 32;  // one chunk: all reused
  EXPECT_EQ(free_blocks + 4, carved);
  for (void* block : kept) EXPECT_EQ(zylfree(block, 0), 96u);
  EXPECT_EQ(zylfree(mine, 0), 96u);
}

}  // namespace

#include "../entry/child_process.h"

namespace {

TEST_F(Zylmalloc, OrDieReportsTheMapAndExits) {
  char dir[] = "/tmp/zylmalloc_or_die_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ChildResult result = RunChild([] { zylmalloc_or_die(64 << 20, "allocate the test table"); },
                                20000, dir);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.output, "Can't allocate the test table.\n  Writing ./memdump file.\n\n");
  EXPECT_EQ(access((std::string(dir) + "/memdump").c_str(), R_OK), 0);
  std::remove((std::string(dir) + "/memdump").c_str());
  rmdir(dir);
  EXPECT_NE(zylmalloc_or_die(100, "allocate a small record"), nullptr);
}

}  // namespace

#include "../heaps/virtual_alloc_counter.h"
#include "platform/win32_memory.h"

namespace {

// Free blocks of the buckets above 128 KB give their pages back (only the
// bytes after the header that the last user asked for); nothing else does.
TEST_F(Zylmalloc, DisclaimTouchesOnlyTheInsideOfLargeFreeBlocks) {
  char* large = static_cast<char*>(zylmalloc(300000, 0, 0));  // bucket 15: 528384 bytes
  char* in_use = static_cast<char*>(zylmalloc(300000, 0, 0));
  char* small = static_cast<char*>(zylmalloc(100, 0, 0));
  ASSERT_GE(BucketOf(large), 13);
  zylfree(large, 0);
  zylfree(small, 0);
  reset_memory_calls();
  disclaim_free_zylmalloc_heap();
  auto resets = memory_calls(MEM_RESET);
  ASSERT_EQ(resets.size(), 1u);
  uint64_t begin = (reinterpret_cast<uint64_t>(large) + 0xffff) & ~uint64_t{0xffff};
  uint64_t end = (reinterpret_cast<uint64_t>(large) + 300000) & ~uint64_t{0xffff};
  EXPECT_EQ(resets[0].address, begin);
  EXPECT_EQ(resets[0].size, end - begin);
  EXPECT_EQ(malloc_verify_object(in_use), 1);
  zylfree(in_use, 0);
}

}  // namespace
