// The chunk map of the zylmalloc heap (see zylmalloc_chunks.h).
#include "kernel/startup/zylmalloc_chunks.h"

#include <atomic>
#include <cstring>

#include "kernel/startup/zylmalloc.h"

#include "kernel/startup/heaps.h"

namespace {

using namespace zylmalloc_chunks;

// One past the highest entry written, for the reset.
std::atomic<uint64_t> used_pages{0};

uint64_t chunk_size_of(int bucket) {
  if (bucket <= 7) return page_size;
  if (bucket <= 9) return 4 * bucketsize(bucket);
  return bucketsize(bucket);
}

// The rule for unknown pages: blocks of buckets up to 4096 bytes are
// aligned to their size, larger blocks start a chunk or lie at a multiple of
// 1024 bytes into one.
bool aligned_for(uint64_t header, int bucket) {
  if (bucket <= 7) return header % bucketsize(bucket) == 0;
  if (bucket <= 9) return header % 1024 == 0;
  return header % page_size == 0;
}

}  // namespace

namespace zylmalloc_chunks {

uint32_t map[map_pages];
std::atomic<uint64_t> base{no_base};

void record(uint64_t chunk, uint64_t size, int bucket, uint16_t by_owner) {
  uint64_t start = base.load(std::memory_order_relaxed);
  if (start == no_base) {
    uint64_t expected = no_base;
    base.compare_exchange_strong(expected, zylmalloc_heap.start & ~(page_size - 1),
                                 std::memory_order_relaxed);
    start = base.load(std::memory_order_relaxed);
  }
  if (chunk < start) return;
  uint64_t first = (chunk - start) / page_size;
  uint64_t pages = (size + page_size - 1) / page_size;
  if (first >= map_pages || pages > map_pages - first) return;
  for (uint64_t page = first; page < first + pages; ++page) {
    uint32_t field = page == first || bucket <= 7 ? chunk_field(bucket) : continued;
    entry(page).store(with_owner(field, by_owner), std::memory_order_relaxed);
  }
  uint64_t end = first + pages;
  uint64_t seen = used_pages.load(std::memory_order_relaxed);
  while (end > seen && !used_pages.compare_exchange_weak(seen, end, std::memory_order_relaxed)) {
  }
}

bool holds_large_block(uint64_t header, int bucket) {
  uint64_t start = base.load(std::memory_order_relaxed);
  if (start == no_base || header < start || (header - start) / page_size >= map_pages)
    return aligned_for(header, bucket);
  uint64_t page = (header - start) / page_size;
  // A multi-page chunk is entered by its first page; blocks of buckets 8
  // and 9 lie up to eight pages into theirs.
  uint64_t first = page;
  uint32_t found = chunk_of(entry(first).load(std::memory_order_relaxed));
  for (int back = 0; found == continued && first > 0 && back < 8; ++back)
    found = chunk_of(entry(--first).load(std::memory_order_relaxed));
  if (found != chunk_field(bucket)) return false;
  uint64_t chunk = start + first * page_size;
  uint64_t size = bucketsize(bucket);
  return (header - chunk) % size == 0 && header + size <= chunk + chunk_size_of(bucket);
}

void forget() {
  uint64_t pages = used_pages.exchange(0, std::memory_order_relaxed);
  std::memset(map, 0, pages * sizeof map[0]);
  base.store(no_base, std::memory_order_relaxed);
}

void trust_from(uint64_t limit) {
  forget();
  base.store((limit + page_size - 1) & ~(page_size - 1), std::memory_order_relaxed);
}

}  // namespace zylmalloc_chunks
