// The mark bitmap and the collected range of a global collection, shared by
// its passes: one bit per 16-byte granule from the first open old area (the
// fence) to the top of new space; after the mark every granule of a live
// object is set, and the first granule's bit alone says whether the object
// was reached.
//
// Invariants:
// - The bitmap exists from ggc_setup_bitmap to ggc_remove_bitmap, inside one
//   collection; callers pass only addresses inside its range.
// - First bits are set by compare-and-swap on one byte, edge bytes of an
//   object by atomic OR, bytes wholly inside one object by relaxed atomic
//   stores (no other object shares them).
// - hole_size_bb[b] = 16 x the zero bits of byte b; count_hole_size(w) = 16 x
//   the zero bits of w; the slide lookup and the estimate use only these.
// Calling context: world stopped; the bit setters on the coordinator and the
// workers during the mark.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

extern "C" {
extern uint8_t* ggc_mark_bitmap;
extern uint64_t ggc_mark_bitmap_bytes;
extern uint64_t ggc_fence;     // first granule the bitmap covers
extern uint64_t ggc_new_end;   // end of the collected range (allocation half's end)
extern uint64_t hole_size_bb[256];
extern uint64_t ggc_last_hole_count[256], ggc_last_hole_aucount[256];

void init_hole_size_bb(void);
// 1 when the bitmap could be had; 0 after noting the failed growth.
int ggc_setup_bitmap(void);
void ggc_remove_bitmap(void);
int64_t ggc_recovery_estimate(void);
// The dead bytes of granules [s, e) counted from the fence.
uint64_t ggc_count_dead(uint64_t s, uint64_t e);
}

// Collections and rs_stop_gc_threads are serialised by this lock.
extern std::mutex ggc_collection_lock;

// Bits set in w, without the library call the baseline instruction set
// makes of __builtin_popcountll.
inline uint64_t ggc_popcount(uint64_t w) {
  w = w - ((w >> 1) & 0x5555555555555555);
  w = (w & 0x3333333333333333) + ((w >> 2) & 0x3333333333333333);
  w = (w + (w >> 4)) & 0x0f0f0f0f0f0f0f0f;
  return (w * 0x0101010101010101) >> 56;
}

inline uint64_t count_hole_size(uint64_t w) { return 16 * ggc_popcount(~w); }

inline uint64_t ggc_granule(uint64_t a) { return (a - ggc_fence) >> 4; }
inline bool ggc_in_range(uint64_t a) { return a >= ggc_fence && a < ggc_new_end; }
inline uint64_t ggc_bitmap_word(uint64_t k) {
  return std::atomic_ref<uint64_t>(reinterpret_cast<uint64_t*>(ggc_mark_bitmap)[k])
      .load(std::memory_order_relaxed);
}
inline bool ggc_marked(uint64_t a) {
  uint64_t i = ggc_granule(a);
  return (std::atomic_ref<uint8_t>(ggc_mark_bitmap[i >> 3]).load(std::memory_order_relaxed) >>
          (i & 7)) & 1;
}
inline void ggc_set_bit(uint64_t a) {
  uint64_t i = ggc_granule(a);
  std::atomic_ref<uint8_t>(ggc_mark_bitmap[i >> 3]).fetch_or(uint8_t(1u << (i & 7)),
                                                             std::memory_order_relaxed);
}
inline void ggc_clear_bit(uint64_t a) {
  uint64_t i = ggc_granule(a);
  std::atomic_ref<uint8_t>(ggc_mark_bitmap[i >> 3]).fetch_and(uint8_t(~(1u << (i & 7))),
                                                              std::memory_order_relaxed);
}
// The first granule address in [a, end) whose bit equals `bit`, else `end`
// (both granule aligned): skips whole bitmap words at a time.
inline uint64_t ggc_next_with_bit(uint64_t a, uint64_t end, bool bit) {
  if (a >= end) return end;
  uint64_t g = ggc_granule(a), ge = ggc_granule(end), k = g >> 6;
  uint64_t flip = bit ? 0 : ~uint64_t{0};
  uint64_t w = (ggc_bitmap_word(k) ^ flip) & (~uint64_t{0} << (g & 63));
  while (w == 0) {
    if (((++k) << 6) >= ge) return end;
    w = ggc_bitmap_word(k) ^ flip;
  }
  uint64_t r = (k << 6) + uint64_t(__builtin_ctzll(w));
  return r >= ge ? end : ggc_fence + (r << 4);
}
// True when this call set the first-granule bit of the object at `start`.
inline bool ggc_testzero_and_set_markbit(uint64_t start) {
  uint64_t i = ggc_granule(start);
  std::atomic_ref<uint8_t> b(ggc_mark_bitmap[i >> 3]);
  uint8_t bit = uint8_t(1u << (i & 7));
  uint8_t old = b.load(std::memory_order_relaxed);
  while (!(old & bit))
    if (b.compare_exchange_weak(old, uint8_t(old | bit), std::memory_order_relaxed)) return true;
  return false;
}
// Sets the bits of granules 2 .. bytes/16 of the object at `start`.
void ggc_fill_object_bits(uint64_t start, uint64_t bytes);
