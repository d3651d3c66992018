// Moving the references into a pure library that an image start had to map
// elsewhere: every Lisp word of the heap (objects, conses, root cells) and
// every function's code entry that lay in the library's old range moves by
// the library's distance.
//
// Invariants: only words inside [old start, old end) change, each once;
// the walk steps by the collector's own sizes and stops at a size it does
// not know. Calling context: image start, one thread, no Lisp running.
#include "global_table.h"
#include "gs_area.h"
#include "kernel/fasl/pure_library.h"
#include "kernel/gc/scavenger/gs_globals.h"
#include "kernel/gc/scavenger/object_layout.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "kernel/fasl/heap_others_walk.h"
#include "type_table.h"

using namespace lisp;

namespace {

uint64_t lo, hi;
int64_t dist;

uint64_t& word(uint64_t a) { return *reinterpret_cast<uint64_t*>(a); }
void fix(uint64_t* w) {
  if (*w >= lo && *w < hi) *w += uint64_t(dist);
}
void fix_group(uint64_t* base, uint64_t count) {
  for (uint64_t i = 1; i <= count; ++i) fix(base + i);
}
void fix_function(uint64_t* header) {
  fix(&header[1]);  // the code entry, a raw address into a pure code vector
  scan_function_words(header, fix, fix);
}
void fix_other(uint64_t h) { scan_other_item(reinterpret_cast<uint64_t*>(h), fix_group, fix_function, fix); }
void fix_conses(uint64_t page) {
  for (uint64_t c = word(page + CONS_PAGE_FIRST_OFFSET); c < word(page + CONS_PAGE_FILL_OFFSET); c += 8)
    fix(reinterpret_cast<uint64_t*>(c));
}

}  // namespace

extern "C" void relocate_pll_references(uint64_t old_start, uint64_t old_end, int64_t distance) {
  lo = old_start;
  hi = old_end;
  dist = distance;
  walk_heap_others(fix_other);
  for (uint64_t a = GsOldAreas; a != 0; a = reinterpret_cast<gs_area*>(a)->next) {
    gs_area& area = *reinterpret_cast<gs_area*>(a);
    for (uint64_t page = area.cons_frontier; page < area.end; page += 8192) fix_conses(page);
  }
  for (uint64_t page = GsNewAllocationArea[kNewAreaConsFrontier]; page < GsNewAllocationArea[kNewAreaEnd];
       page += 8192)
    fix_conses(page);
  lisp_obj nil = nilval;
  for (uint16_t k : ROOT_CELLS) fix(&global_cell(nil, k));
  for (uint64_t& g : globs) fix(&g);
}
