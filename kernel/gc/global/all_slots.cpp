// The walk over every slot of the system (all_slots.h).
#include "kernel/gc/global/all_slots.h"

#include "kernel/gc/global/object_slots.h"
#include "kernel/gc/scavenger/external_slots.h"
#include "kernel/gc/scavenger/heap_words.h"
#include "kernel/gc/scavenger/lispstatic.h"
#include "kernel/gc/scavenger/object_layout.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "kernel/gc/scavenger/scavenger_roots.h"

using namespace gsw;

namespace {

// The procedures of the walk in progress (lispstatic objects are visited
// through a plain function pointer).
ggc_slot_fn cur_slot, cur_retaddr;

void visit_object(uint64_t* h) { ggc_visit_object_slots(h, cur_slot, cur_retaddr); }

void visit_conses(const gs_area& g) {
  for (uint64_t page = g.end - kPage; page >= g.cons_frontier && page < g.end; page -= kPage)
    for (uint64_t x = W(page + CONS_PAGE_FIRST_OFFSET); x < W(page + CONS_PAGE_FILL_OFFSET); x += 16) {
      cur_slot(P(x));
      cur_slot(P(x + 8));
    }
}

}  // namespace

extern "C" void ggc_scan_all_slots(ggc_slot_fn slot, ggc_slot_fn retaddr) {
  cur_slot = slot;
  cur_retaddr = retaddr;
  scan_stacks(slot, retaddr, 1, 0);
  for (uint64_t a = GsOldAreas; a != 0; a = area_at(a).next) {
    const gs_area& g = area_at(a);
    visit_conses(g);
    for (uint64_t q = g.first_other; q < g.fill; q += ausize_other(P(q)) * 16) visit_object(P(q));
  }
  const gs_area& n = GsNewFromArea;
  for (uint64_t page = n.cons_frontier; page < n.end; page += kPage)
    for (uint64_t x = W(page + CONS_PAGE_FIRST_OFFSET); x < W(page + CONS_PAGE_FILL_OFFSET); x += 16) {
      slot(P(x));
      slot(P(x + 8));
    }
  for (uint64_t q = n.first_other; q < n.fill;) {
    if ((W(q + 8) & kFlagsMask) == kFlagsHole) {
      q += W(q);
      continue;
    }
    uint64_t units = ausize_other(P(q + 16));
    visit_object(P(q + 16));
    q += 16 + units * 16;
  }
  scan_global_slots(slot, retaddr, 0);
  scan_external_slots(slot);
  scan_lispstatic([](uint64_t* h, uint64_t, uint64_t) { visit_object(h); });
}
