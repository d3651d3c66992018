// The walks over one area's objects and conses the global collector's
// passes share: an old area's others (first other to fill) and conses (its
// cons pages, top page first, each up to its fill); new space's others
// (prefix by prefix, holes skipped) and conses (each page up to its fill, or
// for a page a thread still conses on, up to that thread's next cons).
// Each calls f with the header (others) or cons address, in address order
// within a page or region. The others are stepped by the shared heap walk
// (heap_walk.h), which ends a range at a bad size.
// Calling context: world stopped; new space described by GsNewFromArea.
#pragma once
#include <cstdint>

#include "kernel/gc/scavenger/heap_walk.h"
#include "kernel/gc/scavenger/heap_words.h"
#include "kernel/gc/scavenger/object_layout.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "kernel/threads/thread_registry.h"

namespace gsw {

template <class F>
void each_old_other(const gs_area& g, F f) {
  heapwalk::old_others(g.first_other, g.fill, false, 0, f);
}

template <class F>
void each_old_cons(const gs_area& g, F f) {
  for (uint64_t page = g.end - kPage; page >= g.cons_frontier && page < g.end; page -= kPage)
    for (uint64_t x = W(page + CONS_PAGE_FIRST_OFFSET); x < W(page + CONS_PAGE_FILL_OFFSET); x += 16) f(x);
}

template <class F>
void each_new_other(F f) {
  heapwalk::new_others(GsNewFromArea.first_other, GsNewFromArea.fill, f);
}

template <class F>
void each_new_cons(F f) {
  for (uint64_t page = GsNewFromArea.cons_frontier; page < GsNewFromArea.end; page += kPage) {
    uint64_t limit = thread_page_conslimit(page);
    for (uint64_t x = W(page + CONS_PAGE_FIRST_OFFSET); x < limit; x += 16) f(x);
  }
}


}  // namespace gsw
