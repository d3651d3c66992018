// The root bits and the noting functions (root_bits.h). The assembly store
// entries (store_barrier.S) apply the same rule; this file is its C++ copy
// for kernel code and the calling core's store hook.
#include "kernel/gc/scavenger/root_bits.h"

#include <atomic>
#include <cstring>

#include "global_table.h"
#include "kernel/calls/heap_hooks.h"
#include "kernel/gc/scavenger/collector_errors.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "kernel/startup/heaps.h"
#include "kernel/startup/zylmalloc.h"

using namespace lisp;

extern "C" {
uint64_t* setf_protect_bmap = nullptr;
uint64_t setf_protect_bmap_size = 0;
int64_t Gslispstatic_count = 0;
uint64_t Gslispstatic_min = ~uint64_t{0};
uint64_t Gslispstatic_max = 0;
}

namespace {

uint64_t cell(unsigned k) { return global_cell(nilval, k); }

// Whether a value stored into an old slot needs its card marked.
bool needs_mark(lisp_obj v) {
  if ((v & 0xf) == TAG_IMMEDIATE || fixnump(v)) return false;
  if (v <= GsNewTopLV) return v > cell(GC_NEW_SPACE_FENCE);
  return Gslispstatic_count > 0 && v >= Gslispstatic_min && v <= Gslispstatic_max;
}

void set_bit(int64_t k) {
  if (k < 0 || uint64_t(k >> 6) >= setf_protect_bmap_size) return;
  std::atomic_ref<uint64_t> word(setf_protect_bmap[k >> 6]);
  uint64_t bit = uint64_t{1} << (k & 63);
  // Read first: a card already marked costs no locked instruction.
  if ((word.load(std::memory_order_relaxed) & bit) == 0) word.fetch_or(bit, std::memory_order_acq_rel);
}

void store_hook(lisp_obj, lisp_obj* slot, lisp_obj value) { gc_store_barrier(slot, value); }

// The calling core stores through the collector's barrier from start-up on.
[[maybe_unused]] const bool hook_installed = (set_calls_store_barrier_hook(store_hook), true);

}  // namespace

extern "C" {

int64_t card_index(uint64_t address) {
  return int64_t(address >> 13) - int64_t(cell(GC_CARD_BASE_PAGE));
}

void noteroot(uint64_t* slot) { set_bit(card_index(uint64_t(slot))); }

void notelispstatic(uint64_t* slot) {
  lisp_obj v = *slot;
  if (Gslispstatic_count > 0 && v >= Gslispstatic_min && v <= Gslispstatic_max && otherp(v))
    noteroot(slot);
}

void cnoteroot(uint64_t* slot) {
  lisp_obj v = *slot;
  unsigned t = tag_of(v);
  if (t == 0 || t == 8 || t == TAG_IMMEDIATE) return;
  if (v >= GsNewFenceLV && v < GsNewTopLV) {
    noteroot(slot);
  } else if (Gslispstatic_count > 0 && v >= Gslispstatic_min && v <= Gslispstatic_max) {
    notelispstatic(slot);
  }
}

void fasl_protect(uint64_t* slot) {
  uint64_t s = uint64_t(slot);
  if (s >= GsOldAreas && s < GsNewFence) cnoteroot(slot);
}

void gc_store_barrier(uint64_t* slot, lisp_obj value) {
  std::atomic_ref<uint64_t>(*slot).store(value, std::memory_order_release);
  uint64_t fence = cell(GC_NEW_SPACE_FENCE);
  if (uint64_t(slot) > fence || value <= fence) return;
  if (needs_mark(value)) set_bit(card_index(uint64_t(slot)));
}

int root_bit(int64_t k) {
  if (k < 0 || uint64_t(k >> 6) >= setf_protect_bmap_size) return -1;
  uint64_t w = std::atomic_ref<uint64_t>(setf_protect_bmap[k >> 6]).load(std::memory_order_acquire);
  return int((w >> (k & 63)) & 1);
}

void init_setf_protect_bmap(void) {
  uint64_t words = maxheapsize / 8192 / 64 + 2;
  auto* map = static_cast<uint64_t*>(zylmalloc_or_die(words * 8, "the root bitmap"));
  std::memset(map, 0, words * 8);
  setf_protect_bmap = map;
  setf_protect_bmap_size = words;
}

int allocate_new_bmap(uint64_t heap_size) {
  uint64_t words = ((heap_size / 8192 / 64) + 1025) & ~uint64_t{1023};
  auto* map = static_cast<uint64_t*>(zylmalloc(words * 8, 0, 0));
  if (map == nullptr) return 0;
  std::memset(map, 0, words * 8);
  if (setf_protect_bmap != nullptr) {
    std::memcpy(map, setf_protect_bmap, setf_protect_bmap_size * 8);
    zylmalloc_frees += zylfree(setf_protect_bmap, 0);
  }
  setf_protect_bmap = map;
  setf_protect_bmap_size = words;
  maxheapsize = (words - 2) * 64 * 8192;
  return 1;
}

// The first dirty card from p on (stepping by cards), its bit cleared; 0
// when none lies before e. A bitmap word's bits from the card on are looked
// at together, so the walk costs a step per 64 cards and per dirty card,
// not one per card: most of a grown old space is clean.
uint64_t rootscan_next_dirty_page(uint64_t p, uint64_t e) {
  while (p < e) {
    int64_t k = card_index(p);
    if (k < 0) {
      p += 8192;
      continue;
    }
    if (uint64_t(k >> 6) >= setf_protect_bmap_size) return 0;
    uint64_t& word = setf_protect_bmap[k >> 6];
    unsigned at = unsigned(k & 63);
    uint64_t bits = word >> at;
    if (bits == 0) {
      p += uint64_t(64 - at) * 8192;
      continue;
    }
    unsigned skip = unsigned(__builtin_ctzll(bits));
    p += uint64_t(skip) * 8192;
    if (p >= e) return 0;
    word &= ~(uint64_t{1} << (at + skip));
    return p;
  }
  return 0;
}

uint64_t rootscan_count_bits(uint64_t p, uint64_t e) {
  uint64_t n = 0;
  for (; p < e; p += 8192) n += root_bit(card_index(p)) == 1;
  return n;
}

}
