// The shift map, the slot rule and the adjust pass (adjust_pass.h).
#include "kernel/gc/global/adjust_pass.h"

#include <atomic>
#include <cstring>

#include "global_table.h"
#include "kernel/gc/global/area_walks.h"
#include "kernel/gc/global/gc_packets.h"
#include "kernel/gc/global/ggc_globals.h"
#include "kernel/gc/global/object_slots.h"
#include "kernel/gc/scavenger/collector_errors.h"
#include "kernel/gc/scavenger/external_slots.h"
#include "kernel/gc/scavenger/heap_words.h"
#include "kernel/gc/scavenger/lispstatic.h"
#include "kernel/gc/scavenger/object_layout.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "kernel/gc/scavenger/scavenger_roots.h"
#include "kernel/gc/scavenger/verifier.h"
#include "kernel/os/kernel_messages.h"
#include "type_table.h"

using namespace lisp;
using namespace gsw;

extern "C" {
uint64_t* ggc_shiftmap = nullptr;
uint64_t ggc_shiftmap_last = 0;
uint64_t ggc_cons_move_low = 0, ggc_cons_move_high = 0;
}

namespace {

constexpr uint64_t kAreaEndMarker = 1;
uint64_t shiftmap_bytes = 0;
gc_packet_control& C = gc_packet_control_record;

enum adjust_kind : uint64_t { kClosed = 0, kOpen = 1, kNew = 2 };

uint64_t chunk_of(uint64_t a) { return (a - ggc_fence) >> 10; }
uint64_t entry(uint64_t k) { return ggc_shiftmap[k] == kAreaEndMarker ? 0 : ggc_shiftmap[k]; }

uint64_t load(uint64_t a) { return std::atomic_ref<uint64_t>(W(a)).load(std::memory_order_relaxed); }
void store(uint64_t a, uint64_t v) { std::atomic_ref<uint64_t>(W(a)).store(v, std::memory_order_relaxed); }

void adj_cons_word(uint64_t a) {
  uint64_t v = load(a), n = ggc_adjusted_value(v);
  if (n != v) store(a, n);
}

void adj_word(uint64_t* slot) {
  uint64_t v = *slot, n = ggc_adjusted_value(v);
  if (n != v) *slot = n;
}

// Every slot of the object at `h`, code addresses by the code rule.
void adj_object(uint64_t* h) { ggc_visit_object_slots(h, adj_word, ggc_adj_retaddr); }

template <class F>
void each_cons(uint64_t from_page, uint64_t end, bool used_end, F f) {
  for (uint64_t page = end - kPage; page >= from_page && page < end; page -= kPage) {
    uint64_t stop = used_end ? W(page + CONS_PAGE_FENCE_FILL_OFFSET) : W(page + CONS_PAGE_FILL_OFFSET);
    for (uint64_t x = W(page + CONS_PAGE_FIRST_OFFSET); x < stop; x += 16) f(x);
  }
}

void adj_and_compact_others(gs_area& g) {
  uint64_t dest = 0;
  bool moving = false;
  for (uint64_t q = g.first_other; q < g.fill;) {
    uint64_t bytes = ausize_other(P(q)) * 16;
    if (!ggc_marked(q)) {
      if (!moving) {
        moving = true;
        dest = q;
      }
    } else {
      adj_object(P(q));
      if (moving) {
        std::memmove(P(dest), P(q), bytes);
        dest += bytes;
      }
    }
    q += bytes;
  }
  if (moving) {
    g.free += int64_t(g.fill - dest);
    g.fill = dest;
  }
}

void adjust_one_area(uint64_t a, uint64_t kind) {
  if (kind > kNew) return;
  gs_area& g = area_at(a);
  if (kind == kNew) {
    each_new_cons([](uint64_t x) {
      if (!ggc_marked(x)) return;
      adj_cons_word(x);
      adj_cons_word(x + 8);
    });
    each_new_other([](uint64_t h) {
      if (ggc_marked(h)) adj_object(P(h));
    });
    return;
  }
  each_cons(g.cons_frontier, g.end, kind == kOpen, [](uint64_t x) {
    adj_cons_word(x);
    adj_cons_word(x + 8);
  });
  if (kind == kClosed) {
    each_old_other(g, [](uint64_t h) { adj_object(P(h)); });
  } else {
    adj_and_compact_others(g);
  }
}

void schedule_adjust(uint64_t a, uint64_t kind) {
  ggc_packet* p = nullptr;
  if (std::atomic_ref<int64_t>(C.running_workers).load() > 0) p = ggc_allocate_scan_packet();
  if (!p) return adjust_one_area(a, kind);
  p->code = kTaskAdjust;
  p->word2 = a;
  p->items[0] = kind;
  add_worker_task(p);
}

void adjust_off_heap() {
  scan_stacks(ggc_adj_slot, ggc_adj_retaddr, 1, 0);
  scan_global_slots(ggc_adj_slot, ggc_adj_retaddr, 0);
  scan_external_slots(ggc_adj_slot);
  // Lispstatic objects never move; the dead ones go now, the others have
  // every slot adjusted.
  free_dead_lispstatic();
  scan_lispstatic([](uint64_t* h, uint64_t, uint64_t) { adj_object(h); });
}

}  // namespace

void ggc_process_adjust_packet(ggc_packet* p) {
  adjust_one_area(p->word2, p->items[0]);
  ggc_release_scan_packet(p);
  finish_worker_task();
}

extern "C" {

void ggc_build_shiftmap(void) {
  uint64_t top = (area_at(GsLastOldArea).fill + 1023) & ~uint64_t{1023};
  ggc_shiftmap_last = (top - ggc_fence) >> 10;
  shiftmap_bytes = (ggc_shiftmap_last + 2) * 8;
  ggc_shiftmap = static_cast<uint64_t*>(ggc_virtual_alloc(shiftmap_bytes));
  if (!ggc_shiftmap) gserror("Could not allocate shiftmap for ggc", 0, 1);
  if (GsCtlFlags & kCtlProgress) zylprintf("[shiftmap size %d]...", int(ggc_shiftmap_last));
  // Headers and page maps of open areas count as live granules.
  for (uint64_t a = GsOpenOldAreaFence; a != 0; a = area_at(a).next)
    for (uint64_t g = a; g < area_at(a).first_other; g += 16) ggc_set_bit(g);
  uint64_t q = 0;
  for (uint64_t a = GsOpenOldAreaFence; a != 0; a = area_at(a).next) {
    gs_area& g = area_at(a);
    uint64_t s = chunk_of(g.first_other), e = chunk_of((g.fill + 1023) & ~uint64_t{1023});
    for (uint64_t k = q; k <= s; ++k) ggc_shiftmap[k] = kAreaEndMarker;
    uint64_t sum = 0;
    for (uint64_t k = s; k + 1 < e; ++k) {
      sum += count_hole_size(ggc_bitmap_word(k));
      ggc_shiftmap[k + 1] = sum;
    }
    q = e > s + 1 ? e : s + 1;
    ggc_shiftmap[q] = kAreaEndMarker;
  }
}

void ggc_release_shiftmap(void) {
  ggc_virtual_free(ggc_shiftmap, shiftmap_bytes);
  ggc_shiftmap = nullptr;
}

uint64_t ggc_adj_compute_other_slide_from_bitmarks(uint64_t a) {
  if (a < ggc_fence) return 0;
  uint64_t d = a - ggc_fence, k = d >> 10;
  if (k > ggc_shiftmap_last) return 0;
  uint64_t e = entry(k);
  if (e == ggc_shiftmap[k + 1]) return e;
  uint64_t g = (d >> 4) & 63;
  return e + count_hole_size(ggc_bitmap_word(k) | (~uint64_t{0} << g));
}

uint64_t ggc_adjusted_value(uint64_t v) {
  switch (tag_of(v)) {
    case TAG_OTHER:
    case TAG_SYMBOL:
    case TAG_REMOTE: return v - ggc_adj_compute_other_slide_from_bitmarks(object_start(v));
    case TAG_CONS: {
      uint64_t c = object_start(v);
      if (c < ggc_cons_move_low || c >= ggc_cons_move_high) return v;
      uint64_t car = load(c);
      if (tag_of(car) == TAG_FORWARDED_CONS) v = car - 2;
      return v + uint64_t(W(((v - 16) & ~(kPage - 1)) + CONS_PAGE_DISPLACEMENT_OFFSET));
    }
    default: return v;
  }
}

void ggc_adj_slot(uint64_t* slot) {
  uint64_t v = *slot;
  if (!heap_tag_p(tag_of(v))) return;
  uint64_t o = object_start(v);
  if (o < ggc_fence || o >= GsNewAllocationArea[kNewAreaEnd]) return;
  *slot = ggc_adjusted_value(v);
}

void ggc_adj_retaddr(uint64_t* slot) {
  uint64_t s = ggc_adj_compute_other_slide_from_bitmarks(*slot);
  if (s != 0) *slot -= s;
}

void rsggc_pass_adjust(void) {
  if (GsCtlFlags & kCtlProgress) zylprintf("Address adjustment...");
  ggc_cons_move_low = ggc_fence;
  ggc_cons_move_high = GsNewFence;
  adjust_off_heap();
  ggc_begin_tasks();
  for (uint64_t a = GsOldAreas; a != 0 && a != GsOpenOldAreaFence; a = area_at(a).next) schedule_adjust(a, kClosed);
  for (uint64_t a = GsOpenOldAreaFence; a != 0; a = area_at(a).next) schedule_adjust(a, kOpen);
  schedule_adjust(uint64_t(&GsNewFromArea), kNew);
  finish_worker_task();
  ggc_complete_tasks();
  lisp_obj v = global_cell(nilval, GC_OBLIST_VECTOR);
  oblist = otherp(v) ? reinterpret_cast<uint64_t*>(v - 2) : nullptr;
}
}
