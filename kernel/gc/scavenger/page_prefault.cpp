// Batched first touches of frontier pages (page_prefault.h).
#include "kernel/gc/scavenger/page_prefault.h"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>

#include "gs_area.h"
#include "kernel/startup/heaps.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {

constexpr uint64_t kChunkShift = 16;
constexpr uint64_t kChunk = uint64_t{1} << kChunkShift;
constexpr uint64_t kOsPage = 4096;
// Chunks made present, one bit each, from the Lisp heap's start: 64 GB.
constexpr uint64_t kMemoWords = 16384;
std::atomic<uint64_t> memo[kMemoWords];

// Cleared once the host refuses the request as unknown.
std::atomic<bool> available{true};

// The memo bit of the chunk at `chunk`, or null outside the memo's reach.
std::atomic<uint64_t>* memo_word(uint64_t chunk, uint64_t* bit) {
  uint64_t start = lisp_heap.start;
  if (start == 0 || chunk < start || chunk >= lisp_heap.reserved_end) return nullptr;
  uint64_t k = (chunk - start) >> kChunkShift;
  if (k >= kMemoWords * 64) return nullptr;
  *bit = uint64_t{1} << (k % 64);
  return &memo[k / 64];
}

}  // namespace

extern "C" void gs_prefault_frontier_page(uint64_t page, uint64_t floor, uint64_t top) {
  uint64_t end = page + kGsPageBytes;
  uint64_t chunk = page & ~(kChunk - 1);
  // Not the first page taken in its chunk: an earlier one covered it.
  if (end < top && (end & ~(kChunk - 1)) == chunk) return;
  uint64_t bit = 0;
  std::atomic<uint64_t>* w = memo_word(chunk, &bit);
  if (w != nullptr && (w->load(std::memory_order_relaxed) & bit) != 0) return;
  if (!available.load(std::memory_order_relaxed)) return;
  uint64_t lo = chunk > floor ? chunk : floor;
  if (end > top) end = top;
  // Whole OS pages inside the region.
  lo = (lo + kOsPage - 1) & ~(kOsPage - 1);
  end &= ~(kOsPage - 1);
  if (lo >= end) return;
  int saved = errno;
  if (madvise(reinterpret_cast<void*>(lo), end - lo, MADV_POPULATE_WRITE) == 0) {
    // The chunk's part of this region is present now.
    if (w != nullptr) w->fetch_or(bit, std::memory_order_relaxed);
  } else if (errno == EINVAL) {
    available.store(false, std::memory_order_relaxed);
  }
  errno = saved;
}

extern "C" void gs_prefault_forget(uint64_t lo, uint64_t hi) {
  for (uint64_t c = lo & ~(kChunk - 1); c < hi; c += kChunk) {
    uint64_t bit = 0;
    if (std::atomic<uint64_t>* w = memo_word(c, &bit)) w->fetch_and(~bit, std::memory_order_relaxed);
  }
}
