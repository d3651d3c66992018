// The sift: moving the others of the highest open areas into the lowest
// ones, and forwarding every reference to them (heap_shaping.h).
#include <cstring>
#include <vector>

#include "global_table.h"
#include "kernel/gc/global/all_slots.h"
#include "kernel/gc/global/compaction.h"
#include "kernel/gc/global/heap_shaping.h"
#include "kernel/gc/scavenger/copying.h"
#include "kernel/gc/scavenger/heap_words.h"
#include "kernel/gc/scavenger/object_layout.h"
#include "kernel/gc/scavenger/scavenge_cycle.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "kernel/gc/scavenger/scavenger_roots.h"
#include "kernel/gc/scavenger/verifier.h"
#include "kernel/os/kernel_messages.h"
#include "type_table.h"

using namespace lisp;
using namespace gsw;

extern "C" {
uint64_t ggcs_low_area[2] = {0, 0}, ggcs_low_break[2] = {0, 0};
}

namespace {

constexpr uint8_t kFiller[2] = {TYPE_SHORT_UB8_VECTOR, TYPE_SHORT_RESERVED};
constexpr uint64_t kDivisor[2] = {1, 8};

// The open area whose others region holds `h`, or 0.
uint64_t others_area_of(uint64_t h) {
  for (uint64_t a = GsOpenOldAreaFence; a != 0 && a <= h; a = area_at(a).next) {
    const gs_area& g = area_at(a);
    if (h < g.end) return h >= g.first_other && h < g.fill ? a : 0;
  }
  return 0;
}

// True when the object at `h` of area `a` was moved by the last sift.
bool forwarded(uint64_t a, uint64_t h) {
  uint64_t k = area_at(a).kind & 1, low = ggcs_low_area[k];
  return low != 0 && (a > low || (a == low && h < ggcs_low_break[k]));
}

// Below this address nothing was moved.
uint64_t sift_floor() {
  uint64_t f = ~uint64_t{0};
  for (uint64_t k = 0; k < 2; ++k)
    if (ggcs_low_area[k] != 0 && ggcs_low_area[k] < f) f = ggcs_low_area[k];
  return f;
}

uint64_t floor_cache = ~uint64_t{0};

// The stack words, classified before anything moves: the stack walk decodes
// each frame through its function object and gc_info, which a move leaves
// behind as a filler. They are rewritten once the others have moved.
std::vector<uint64_t*>* stack_slots = nullptr;
std::vector<uint64_t*>* stack_retaddrs = nullptr;
void note_stack_slot(uint64_t* slot) { stack_slots->push_back(slot); }
void note_stack_retaddr(uint64_t* slot) { stack_retaddrs->push_back(slot); }

// Moves the others of kind `kind`; true when anything moved.
bool sift_kind(uint64_t kind) {
  uint64_t low = find_area_not_before(GsOpenOldAreaFence, kind);
  uint64_t high = find_area_not_after(GsLastOldArea, kind);
  ggcs_low_area[kind] = 0;
  ggcs_low_break[kind] = 0;
  if (low == 0 || high == 0) return false;
  uint64_t src = area_at(high).first_other, src_end = area_at(high).fill;
  bool moved = false;
  while (high != low) {
    bool exhausted = true;
    while (src < src_end) {
      uint64_t bytes = ausize_other(P(src)) * 16;
      uint64_t dest = grab_old_other(low, bytes);
      if (dest == 0) {
        exhausted = false;
        break;
      }
      std::memcpy(P(dest), P(src), bytes);
      W(src) = make_short_vector_header(kFiller[kind], (bytes - 8) / kDivisor[kind]);
      W(src + 8) = dest - src;
      moved = true;
      src += bytes;
    }
    if (exhausted) {
      high = find_area_not_after(area_at(high).prev, kind);
      src = area_at(high).first_other;
      src_end = area_at(high).fill;
    } else {
      low = find_area_not_before(area_at(low).next, kind);
    }
  }
  if (!moved) return false;
  if (src == area_at(high).first_other) {
    ggcs_low_area[kind] = find_area_not_before(area_at(high).next, kind);
    ggcs_low_break[kind] = area_at(ggcs_low_area[kind]).fill;
  } else {
    ggcs_low_area[kind] = high;
    ggcs_low_break[kind] = src;
  }
  return true;
}

}  // namespace

extern "C" {

uint64_t find_area_not_before(uint64_t a, uint64_t kind) {
  while (a != 0 && area_at(a).kind != kind) a = area_at(a).next;
  return a;
}

uint64_t find_area_not_after(uint64_t a, uint64_t kind) {
  while (a != 0 && area_at(a).kind != kind) a = area_at(a).prev;
  return a != 0 && a >= GsOpenOldAreaFence ? a : 0;
}

void adj_slot_bpt(int code) { zylprintf("Problem in slot sifting: %d\n", code); }
void adj_retaddr_bpt(int code) { zylprintf("Problem in retaddr sifting: %d\n", code); }

void ggcs_adj_slot(uint64_t* slot) {
  uint64_t v = *slot;
  unsigned tag = tag_of(v);
  if (tag != TAG_OTHER && tag != TAG_SYMBOL && tag != TAG_REMOTE) return;
  uint64_t h = object_start(v);
  if (h < floor_cache || h >= GsNewFence) return;
  uint64_t a = others_area_of(h);
  if (a == 0 || !forwarded(a, h)) return;
  // Every object of a forwarded range is a filler of its area's kind.
  if (header_type(W(h)) != kFiller[area_at(a).kind & 1]) return adj_slot_bpt(0);
  *slot = v + W(h + 8);
}

void ggcs_adj_retaddr(uint64_t* slot) {
  uint64_t x = *slot;
  if (x < floor_cache || x >= GsNewFence) return;
  uint64_t a = others_area_of(x);
  if (a == 0 || !forwarded(a, x)) return;
  const gs_area& g = area_at(a);
  // The filler that covers the address: from the page map's nearest object
  // start, forward to the last object starting at or below it.
  uint64_t q = pagemap_walk_start(g.pagemap_base, g.first_other, x), found = 0;
  while (q <= x && q < g.fill) {
    uint64_t units = ausize_other(P(q));
    if (units == 0) break;
    if (x < q + units * 16) found = q;
    q += units * 16;
  }
  if (found == 0) return adj_retaddr_bpt(0);
  if (header_type(W(found)) != kFiller[g.kind & 1]) return adj_retaddr_bpt(1);
  uint64_t d = W(found + 8);
  if (header_type(W(found + d)) != TYPE_CODE_VECTOR) return adj_retaddr_bpt(2);
  *slot = x + d;
}

void ggc_sift(void) {
  // New space is first emptied of thread-owned regions and pages by a
  // scavenge, so the walk below sees every object that may refer to a
  // moved one.
  scavenge(0);
  setGsNewFrom();
  prelink_stacks();
  std::vector<uint64_t*> slots, retaddrs;
  stack_slots = &slots;
  stack_retaddrs = &retaddrs;
  precise_r_verify = 1;
  scan_stacks(note_stack_slot, note_stack_retaddr, 1, 0);
  stack_slots = stack_retaddrs = nullptr;
  bool moved = sift_kind(kAreaOther);
  moved = sift_kind(kAreaCode) || moved;
  floor_cache = sift_floor();
  if (moved) {
    inside_ggc_sift = 1;
    for (uint64_t* s : slots) ggcs_adj_slot(s);
    for (uint64_t* s : retaddrs) ggcs_adj_retaddr(s);
    ggc_scan_slots_off_stacks(ggcs_adj_slot, ggcs_adj_retaddr);
    inside_ggc_sift = 0;
    ggc_pass_newrootset();
  }
  floor_cache = ~uint64_t{0};
  lisp_obj v = global_cell(nilval, GC_OBLIST_VECTOR);
  oblist = otherp(v) ? reinterpret_cast<uint64_t*>(v - 2) : nullptr;
}
}
