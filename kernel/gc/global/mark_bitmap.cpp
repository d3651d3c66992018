// The mark bitmap, the hole table and the recovery estimate (ggc_globals.h).
#include "kernel/gc/global/gc_packets.h"
#include "kernel/gc/global/ggc_globals.h"

#include "kernel/gc/scavenger/heap_words.h"
#include "kernel/gc/scavenger/scavenge_cycle.h"
#include "kernel/gc/scavenger/scavenger_globals.h"

using namespace gsw;

extern "C" {
uint8_t* ggc_mark_bitmap = nullptr;
uint64_t ggc_mark_bitmap_bytes = 0;
uint64_t ggc_fence = 0, ggc_new_end = 0;
uint64_t hole_size_bb[256];
uint64_t ggc_last_hole_count[256], ggc_last_hole_aucount[256];
}
std::mutex ggc_collection_lock;

namespace {
// Number of zero bits in each 4-bit value, so 5 (0101) gives 2.
constexpr uint8_t kNibbleZeros[16] = {4, 3, 3, 2, 3, 2, 2, 1, 3, 2, 2, 1, 2, 1, 1, 0};
}

extern "C" {

// Each entry is the bytes of unmarked granules that one bitmap byte describes, at 16 bytes per
// zero bit: 0xF0 has four, giving 64.
void init_hole_size_bb(void) {
  for (unsigned i = 0; i < 16; ++i)
    for (unsigned j = 0; j < 16; ++j) hole_size_bb[16 * i + j] = 16 * (kNibbleZeros[i] + kNibbleZeros[j]);
}

int ggc_setup_bitmap(void) {
  // With no open old area the range starts at new space. Heap objects below the fence have no
  // bits, and ggc_slot_contents_mark_state reports them as live.
  ggc_fence = GsOpenOldAreaFence ? GsOpenOldAreaFence : GsNewFence;
  // One bit per 16-byte granule makes one bitmap byte cover 128 heap bytes. A 1 MB range needs
  // 8192 bytes, plus 8 spare, and rounds up to 12288.
  uint64_t bytes = (GsNewTop - ggc_fence + 127) / 128 + 8;
  bytes = (bytes + 4095) & ~uint64_t{4095};
  void* m = ggc_virtual_alloc(bytes);
  if (!m) {
    GsNoteFailedSbrkError(0, 0, bytes, bytes, 0, 1);
    return 0;
  }
  ggc_mark_bitmap = static_cast<uint8_t*>(m);
  ggc_mark_bitmap_bytes = bytes;
  GsOldBitMapSize = bytes;
  return 1;
}

void ggc_remove_bitmap(void) {
  ggc_virtual_free(ggc_mark_bitmap, ggc_mark_bitmap_bytes);
  ggc_mark_bitmap = nullptr;
  ggc_mark_bitmap_bytes = 0;
}

// Takes granule indices, end exclusive. Bits outside the range are forced to one in the local copy
// so they count as marked: for s=3, e=70 the low 3 bits of word 0 and bits 6 and up of word 1.
uint64_t ggc_count_dead(uint64_t s, uint64_t e) {
  if (s >= e) return 0;
  uint64_t first = s >> 6, last = (e - 1) >> 6, dead = 0;
  for (uint64_t k = first; k <= last; ++k) {
    uint64_t w = ggc_bitmap_word(k);
    if (k == first) w |= (uint64_t{1} << (s & 63)) - 1;
    // When e is a multiple of 64 the last word lies wholly inside the range, and a shift by 0
    // would mask out all of it.
    if (k == last && (e & 63) != 0) w |= ~uint64_t{0} << (e & 63);
    dead += count_hole_size(w);
  }
  return dead;
}

int64_t ggc_recovery_estimate(void) {
  if (GsOpenOldAreaFence == 0) return 0;
  int64_t dead = 0;
  for (uint64_t a = GsOpenOldAreaFence; a != 0; a = area_at(a).next) {
    gs_area& g = area_at(a);
    dead += int64_t(ggc_count_dead(ggc_granule(g.first_other), ggc_granule(g.fill)));
    // Cons pages are walked downwards from the area's end; the second test stops the loop if the
    // unsigned subtraction wraps.
    for (uint64_t page = g.end - kPage; page >= g.cons_frontier && page < g.end; page -= kPage)
      dead += int64_t(ggc_count_dead(ggc_granule(W(page + CONS_PAGE_FIRST_OFFSET)),
                                     ggc_granule(W(page + CONS_PAGE_FILL_OFFSET))));
  }
  return dead;
}
}

// Sets the bits after the object's first granule, whose own bit the caller has already set. An
// 80-byte object at granule 5 sets 6 to 9: mask 0xC0 in byte 0 and 0x03 in byte 1.
void ggc_fill_object_bits(uint64_t start, uint64_t bytes) {
  if (bytes <= 16) return;
  uint64_t s = ggc_granule(start) + 1, e = ggc_granule(start) + bytes / 16;  // [s, e)
  uint64_t sb = s >> 3, eb = e >> 3;
  if (sb == eb) {
    uint8_t m = uint8_t(((1u << (e - s)) - 1) << (s & 7));
    std::atomic_ref<uint8_t>(ggc_mark_bitmap[sb]).fetch_or(m, std::memory_order_relaxed);
    return;
  }
  // Edge bytes may also hold bits of neighbouring objects that other workers are marking, hence
  // the atomic OR; the bytes between belong to this object alone and can be stored whole.
  if (s & 7) {
    std::atomic_ref<uint8_t>(ggc_mark_bitmap[sb]).fetch_or(uint8_t(0xff << (s & 7)),
                                                          std::memory_order_relaxed);
    ++sb;
  }
  for (uint64_t b = sb; b < eb; ++b)
    std::atomic_ref<uint8_t>(ggc_mark_bitmap[b]).store(0xff, std::memory_order_relaxed);
  // When e is a multiple of 8, byte eb holds none of this object's bits and is left alone.
  if (e & 7)
    std::atomic_ref<uint8_t>(ggc_mark_bitmap[eb]).fetch_or(uint8_t((1u << (e & 7)) - 1),
                                                          std::memory_order_relaxed);
}
