// Which bucket each chunk of the zylmalloc heap was carved for, so that a
// pointer is taken for a block only when it lies on a block boundary of a
// chunk of the bucket its header names; and which thread cache owns each
// page.
//
// One 32-bit entry per 4096-byte page, so that a free learns the page's
// bucket and owner with one load:
//
// | Bits  | Field | Meaning                                                  |
// |-------|-------|----------------------------------------------------------|
// | 0-15  | chunk | 0: not carved; 'Z' + 256 * bucket (what the low half of  |
// |       |       | an allocated block's first word holds, zylmalloc.h): a   |
// |       |       | chunk's first page, and every page of a chunk of blocks  |
// |       |       | up to 4096 bytes; continued: a larger chunk's other pages|
// | 16-31 | owner | the thread cache whose run the page was carved from,     |
// |       |       | shared, or revoking (on its way to shared)               |
//
// Invariants:
// - A chunk is entered before any of its blocks is handed out; its chunk
//   field changes only when the heap is forgotten or an image's state is
//   adopted.
// - Pages carved before an image's allocator state was adopted (below the
//   map's base, or beyond the map) are not known: there a block is checked
//   by its alignment alone.
// - The owner frees blocks of its pages with plain stores; every other freer
//   first makes the page shared for good (see zylmalloc.cpp). A page turns
//   shared only once until the heap is forgotten. The owner field changes
//   by compare-and-swap of the whole entry, so the chunk field is kept.
// Any thread; entries are written and read with relaxed atomics (a block
// reaches another thread only after its chunk was entered).
#pragma once
#include <atomic>
#include <cstdint>

#include "kernel/startup/zylmalloc.h"

namespace zylmalloc_chunks {

inline constexpr uint64_t page_size = 4096;
// 16 GB of heap; the map is in zero-filled static storage, so only pages of
// it that are written cost memory.
inline constexpr uint64_t map_pages = uint64_t{4} << 20;

inline constexpr uint32_t chunk_mask = 0xffff;
inline constexpr uint32_t continued = 0xffff;
inline constexpr int owner_shift = 16;
inline constexpr uint16_t shared = 0;
inline constexpr uint16_t revoking = 0xffff;
// Owners are numbered 1 .. largest_owner.
inline constexpr uint16_t largest_owner = 0xfffe;
static_assert((chunk_mask & (uint32_t{0xffff} << owner_shift)) == 0);
static_assert((continued & 0xff) != zylmalloc_marker);

inline constexpr uint32_t chunk_field(int bucket) {
  return zylmalloc_marker | static_cast<uint32_t>(bucket) << 8;
}
inline uint32_t chunk_of(uint32_t entry) { return entry & chunk_mask; }
inline uint16_t owner_of(uint32_t entry) { return static_cast<uint16_t>(entry >> owner_shift); }
inline uint32_t with_owner(uint32_t entry, uint16_t owner) {
  return chunk_of(entry) | uint32_t{owner} << owner_shift;
}

// map[0] describes the page at base: the heap's start, set by the first
// chunk after a reset (no_base before: every page number then lies past the
// map), or the high water of an adopted image's state (pages below it were
// carved before the map knew them).
inline constexpr uint64_t no_base = uint64_t{1} << 63;
extern uint32_t map[map_pages] __attribute__((visibility("hidden")));
extern std::atomic<uint64_t> base __attribute__((visibility("hidden")));

// The page number of header; map_pages or more for a page the map does not
// know.
inline uint64_t page_of(uint64_t header) {
  return (header - base.load(std::memory_order_relaxed)) / page_size;
}
inline std::atomic_ref<uint32_t> entry(uint64_t page) { return std::atomic_ref(map[page]); }

// [chunk, chunk + size) now holds blocks of bucket, owned by the cache
// numbered by_owner (or shared); chunk is 4096-aligned.
void record(uint64_t chunk, uint64_t size, int bucket, uint16_t by_owner);
// holds_block for the buckets above 4096 bytes and for unknown pages.
bool holds_large_block(uint64_t header, int bucket);
// Forgets every chunk: the heap is gone. Only pages carved from now on are
// known. Called with no other thread inside the allocator.
void forget();
// An image's state was adopted: chunks below limit are unknown.
void trust_from(uint64_t limit);

// True when header is a block boundary of a chunk carved for bucket. Blocks
// up to 4096 bytes fill a page of their own chunk: one look at the map.
inline bool holds_block(uint64_t header, int bucket) {
  if (bucket <= 7) {
    // (Below the base, or with no base, the page number lies past the map.)
    uint64_t page = page_of(header);
    if (page < map_pages) [[likely]]
      return (header & ((uint64_t{32} << bucket) - 1)) == 0 &&
             chunk_of(entry(page).load(std::memory_order_relaxed)) == chunk_field(bucket);
  }
  return holds_large_block(header, bucket);
}

}  // namespace zylmalloc_chunks
