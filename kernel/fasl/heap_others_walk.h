// One walk over every other (non-cons) object of old space and new space,
// as jettisoning, linking a pure library and moving its references make it:
// old areas from their first object to their fill, new space from its
// first object to the bump pointer, stepping over holes.
//
// Invariants: each object is visited once, by the collector's own size; a
// size the walk does not know (or a bad hole) ends the walk and is
// reported by the answer false. The stepping is the shared one of
// heap_walk.h. Calling context: world stopped.
#pragma once
#include <cstdint>

#include "gs_area.h"
#include "kernel/gc/scavenger/heap_walk.h"

// fn(header address) for every object; false when a walk met a bad size.
template <typename Fn>
bool walk_heap_others(Fn&& fn) {
  bool ok = true;
  for (uint64_t a = GsOldAreas; a != 0; a = reinterpret_cast<gs_area*>(a)->next) {
    gs_area& area = *reinterpret_cast<gs_area*>(a);
    ok = heapwalk::old_others(area.first_other, area.fill, false, 0, fn) && ok;
  }
  return heapwalk::new_others(GsNewOther1, gs_bump_cell(), fn) && ok;
}
