// One walk over every other (non-cons) object of old space and new space,
// as jettisoning, linking a pure library and moving its references make it:
// old areas from their first object to their fill, new space from its
// first object to the bump pointer, stepping over holes.
//
// Invariants: each object is visited once, by the collector's own size; a
// size the walk does not know (or a bad hole) ends the walk and is
// reported by the answer false. Calling context: world stopped.
#pragma once
#include <cstdint>

#include "gs_area.h"
#include "kernel/gc/scavenger/gs_globals.h"
#include "kernel/gc/scavenger/object_layout.h"
#include "kernel/gc/scavenger/scavenger_globals.h"

// fn(header address) for every object; false when a walk met a bad size.
template <typename Fn>
bool walk_heap_others(Fn&& fn) {
  auto at = [](uint64_t a) -> uint64_t& { return *reinterpret_cast<uint64_t*>(a); };
  bool ok = true;
  for (uint64_t a = GsOldAreas; a != 0; a = reinterpret_cast<gs_area*>(a)->next) {
    gs_area& area = *reinterpret_cast<gs_area*>(a);
    for (uint64_t q = area.first_other; q < area.fill;) {
      uint64_t units = ausize_other(reinterpret_cast<uint64_t*>(q));
      if (units == 0) {
        ok = false;
        break;
      }
      fn(q);
      q += units * 16;
    }
  }
  uint64_t bump = gs_bump_cell();
  for (uint64_t q = GsNewOther1; q < bump;) {
    if ((at(q + 8) & kFlagsMask) == kFlagsHole) {
      if (at(q) == 0 || at(q) % 16 != 0) return false;
      q += at(q);
      continue;
    }
    uint64_t units = ausize_other(reinterpret_cast<uint64_t*>(q + 16));
    if (units == 0) return false;
    fn(q + 16);
    q += 16 + units * 16;
  }
  return ok;
}
