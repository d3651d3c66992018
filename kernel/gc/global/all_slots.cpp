// The walk over every slot of the system (all_slots.h).
#include "kernel/gc/global/all_slots.h"

#include "kernel/gc/global/area_walks.h"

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

}  // namespace

extern "C" void ggc_scan_all_slots(ggc_slot_fn slot, ggc_slot_fn retaddr) {
  scan_stacks(slot, retaddr, 1, 0);
  // The stacks are already done here, so the second half must not visit them again: each slot is
  // to be passed once.
  ggc_scan_slots_off_stacks(slot, retaddr);
}

extern "C" void ggc_scan_slots_off_stacks(ggc_slot_fn slot, ggc_slot_fn retaddr) {
  // Both procedures stay in file-wide variables until the walk ends, so neither may start another
  // walk with different procedures, and two walks must not overlap.
  cur_slot = slot;
  cur_retaddr = retaddr;
  auto cons = [](uint64_t x) {
    cur_slot(P(x));
    cur_slot(P(x + 8));
  };
  auto other = [](uint64_t h) { visit_object(P(h)); };
  // No mark bit is tested in this loop or for new space below, so a dead cons still lying under
  // its page's fill has both words passed to the slot procedure, which must cope with stale
  // values.
  for (uint64_t a = GsOldAreas; a != 0; a = area_at(a).next) {
    each_old_cons(area_at(a), cons);
    each_old_other(area_at(a), other);
  }
  each_new_cons(cons);
  each_new_other(other);
  scan_global_slots(slot, retaddr, 0);
  scan_external_slots(slot);
  scan_lispstatic([](uint64_t* h, uint64_t, uint64_t) { visit_object(h); });
}
