// Which bucket each chunk of the zylmalloc heap was carved for, so that a
// pointer is taken for a block only when it lies on a block boundary of a
// chunk of the bucket its header names.
//
// Invariants:
// - One byte per 4096-byte page: 0 for a page not carved, bucket + 1 for the
//   first page of a chunk, `continued` for its other pages. A chunk is
//   entered before any of its blocks is handed out, and entries change only
//   when the heap is forgotten or an image's state is adopted.
// - Pages carved before an image's allocator state was adopted (below the
//   map's base, or beyond the map) are not known: there a block is checked
//   by its alignment alone.
// - Beside it, one 16-bit word per page names the thread cache whose run the
//   page was carved from (its owner), or `shared`: the owner frees blocks of
//   its pages with plain stores, every other freer first makes the page
//   shared for good (see zylmalloc.cpp). `revoking` marks a page on its way
//   there. A page turns shared only once until the heap is forgotten.
// Any thread; entries are written and read with relaxed atomics (a block
// reaches another thread only after its chunk was entered).
#pragma once
#include <atomic>
#include <cstdint>

namespace zylmalloc_chunks {

inline constexpr uint64_t page_size = 4096;
// 16 GB of heap; the map is in zero-filled static storage, so only pages of
// it that are written cost memory.
inline constexpr uint64_t map_pages = uint64_t{4} << 20;

// map[0] describes the page at base: the heap's start, set by the first
// chunk after a reset (no_base before: every page number then lies past the
// map), or the high water of an adopted image's state (pages below it were
// carved before the map knew them).
inline constexpr uint64_t no_base = uint64_t{1} << 63;
extern uint8_t map[map_pages] __attribute__((visibility("hidden")));
inline constexpr uint16_t shared = 0;
inline constexpr uint16_t revoking = 0xffff;
// Owners are numbered 1 .. largest_owner.
inline constexpr uint16_t largest_owner = 0xfffe;
extern uint16_t owner[map_pages] __attribute__((visibility("hidden")));
extern std::atomic<uint64_t> base __attribute__((visibility("hidden")));

// [chunk, chunk + size) now holds blocks of bucket, owned by the cache
// numbered by_owner (or shared); chunk is 4096-aligned.
void record(uint64_t chunk, uint64_t size, int bucket, uint16_t by_owner);
// The owner entry of the page holding header, or null for a page the map
// does not know (its blocks are shared).
inline uint16_t* owner_slot(uint64_t header) {
  uint64_t page = (header - base.load(std::memory_order_relaxed)) / page_size;
  return page < map_pages ? &owner[page] : nullptr;
}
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
    uint64_t page = (header - base.load(std::memory_order_relaxed)) / page_size;
    if (page < map_pages) [[likely]]
      return (header & ((uint64_t{32} << bucket) - 1)) == 0 &&
             std::atomic_ref(map[page]).load(std::memory_order_relaxed) == bucket + 1;
  }
  return holds_large_block(header, bucket);
}

}  // namespace zylmalloc_chunks
