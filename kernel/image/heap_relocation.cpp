// Moving a restored Lisp heap (heap_relocation.h), in two steps: the
// collector's raw addresses, shifted here, then every slot of the heap, of
// the lispstatic objects and of the root cells through the relocation walk
// (gc_relocate_memory_section, the mapscan walk with the relocation
// callbacks), which finds its way by those shifted addresses.
//
// Invariants:
// - A word is moved once, when its value lies in the saved range [old
//   start, old end). The raw step moves what no walk visits: the collector
//   record and globs, area and cons-page headers, page-map entries, chain
//   links, thread records (no Lisp thread exists yet, so the walk visits
//   none), global cells outside the root cells and raw values (multiples of
//   8) in root cells. The walk moves tagged references and code addresses
//   of heap objects, conses, lispstatic objects and root cells.
// - Words that are not references by their object's layout (strings, code,
//   digits, raw vectors) are never touched.
// - Biased page-map bases move by D - (D / 8192) x 8, as their maps moved
//   by D and describe pages D higher.
// - Runs once, before any Lisp thread exists (no stacks to walk); symbol
//   value vectors go back to their first element.
#include "kernel/image/heap_relocation.h"

#include "global_table.h"
#include "kernel/gc/scavenger/gs_globals.h"
#include "kernel/gc/scavenger/mapscan_walkers.h"
#include "kernel/gc/scavenger/object_layout.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "kernel/image/image_format.h"
#include "kernel/threads/thread_registry.h"
#include "threadctl_offsets.h"
#include "type_table.h"

using namespace lisp;

namespace {

uint64_t lo = 0, hi = 0;
int64_t dist = 0;

void fix(uint64_t* w) {
  if (*w >= lo && *w < hi) *w += uint64_t(dist);
}
uint64_t pagemap_base_moved(uint64_t base) {
  return base + uint64_t(dist) - (uint64_t(dist) >> GS_PAGE_SHIFT) * 8;
}

// A cons page's header words (its conses are the walk's).
void fix_cons_page_header(uint64_t page) {
  auto* w = reinterpret_cast<uint64_t*>(page);
  for (unsigned i = 1; i < CONS_PAGE_HEADER_BYTES / 8; ++i) fix(&w[i]);
}

void fix_pagemap(uint64_t base, uint64_t from, uint64_t to) {
  for (uint64_t page = from & ~(kGsPageBytes - 1); page < to; page += kGsPageBytes) {
    uint64_t* m = pagemap_word(base, page);
    if (*m != kPagemapCovered) fix(m);
  }
}

// An old area's header, page map and cons-page headers.
void fix_old_area(uint64_t a) {
  auto* w = reinterpret_cast<uint64_t*>(a);
  gs_area& area = *reinterpret_cast<gs_area*>(a);
  for (unsigned i = 0; i < GS_AREA_SIZE / 8; ++i)
    if (i != offsetof(gs_area, pagemap_base) / 8) fix(&w[i]);
  area.pagemap_base = pagemap_base_moved(area.pagemap_base);
  fix_pagemap(area.pagemap_base, a, area.end);
  for (uint64_t page = area.cons_frontier; page < area.end; page += kGsPageBytes) fix_cons_page_header(page);
}

void fix_new_space() {
  GsNewPagemap = pagemap_base_moved(GsNewPagemap);
  uint64_t start = GsNewAllocationArea[kNewAreaStart];
  uint64_t end = GsNewAllocationArea[kNewAreaEnd];
  fix_pagemap(GsNewPagemap, start, end);
  for (uint64_t page = GsNewAllocationArea[kNewAreaConsFrontier]; page < end; page += kGsPageBytes)
    fix_cons_page_header(page);
}

// Thread records live in the zylmalloc heap, which does not move: every
// word of theirs that points into the saved range moves, and so do the
// entries of their binding stacks.
void fix_thread_records() {
  for (threadctl* head : {threadctl_active, threadctl_available}) {
    for (threadctl* r = head; r; r = r->registry_link) {
      auto* w = reinterpret_cast<uint64_t*>(reinterpret_cast<uint64_t>(r) - THREADCTL_RECORD_IN_ALLOCATION);
      for (uint64_t i = 0; i < THREADCTL_BLOCK_SIZE / 8; ++i) fix(&w[i]);
      if (otherp(r->bindstack) && !(r->bindstack >= lo + uint64_t(dist) && r->bindstack < hi + uint64_t(dist))) {
        uint64_t* v = object_words(r->bindstack);
        uint64_t words = header_count(v[0]) / 8;
        for (uint64_t i = 4; i < words + 1; ++i) fix(&v[i]);
      }
    }
  }
}

}  // namespace

extern "C" void update_pfx_chain(uint64_t* head, uint64_t** tail, int64_t distance) {
  uint64_t* link = head;
  while (*link != 0) {
    *link += uint64_t(distance);
    link = reinterpret_cast<uint64_t*>(*link);
  }
  if (tail) *tail = link;
}

extern "C" void gc_relocate_heap(uint64_t old_start, uint64_t old_end, int64_t distance) {
  lo = old_start;
  hi = old_end;
  dist = distance;
  // Kernel-side anchors: the collector record (chains and the new-space
  // page map apart), globs, nil and t.
  uint64_t rec[105];
  capture_gc_data(rec);
  uint64_t weak = rec[38], finlz = rec[39], svc_head = rec[93], cvc_head = rec[95], svv = rec[97];
  for (unsigned i = 2; i < 105; ++i)
    if (i != 24 && i != 38 && i != 39 && i != 92 && (i < 93 || i > 97)) fix(&rec[i]);
  rec[38] = weak;
  rec[39] = finlz;
  rec[93] = svc_head;
  rec[95] = cvc_head;
  rec[97] = svv;
  restore_gc_data(rec);
  GsNewAreaEnd = GsNewAllocationArea[kNewAreaEnd];
  for (uint64_t& g : globs) fix(&g);
  fix(&nilval);
  fix(&tval);
  globreg = reinterpret_cast<uint64_t*>(reinterpret_cast<uint64_t>(globreg) + uint64_t(distance));
  lisp_obj nil = nilval;
  // Root cells holding references are the walk's; raw cells are moved here.
  for (uint64_t k = 1; k <= GLOBAL_CELL_LOWEST_K; k += 8) {
    uint64_t& cell = global_cell(nil, unsigned(k));
    if (!root_cell_p(unsigned(k)) || (cell & 7) == 0) fix(&cell);
  }
  // The unbound marker lies beside the table, outside every walked page:
  // its car (a string beside it) is moved here; its cell is the walk's.
  lisp_obj marker = global_cell(nil, GC_UNBOUND_MARKER);
  if (marker >= lo && marker < hi) marker += uint64_t(distance);
  fix(reinterpret_cast<uint64_t*>(marker - 0x11));
  GsNewFenceLV = GsNewFence + 16;

  fix_thread_records();
  for (uint64_t a = GsOldAreas; a != 0; a = reinterpret_cast<gs_area*>(a)->next) fix_old_area(a);
  fix_new_space();
  // Every slot, by the shifted headers: no pure library or static function
  // moved (they are placed apart, at the kernel's fixed base).
  gc_relocate_memory_section(~uint64_t{0}, 0, 0, old_start, old_end, distance, ~uint64_t{0}, 0, nullptr);
  // Values set outright come after the walk: a new address may lie inside
  // the old range, and must not move twice.
  global_cell(nil, GC_NIL_CAR) = nil;
  global_cell(nil, GC_NIL_CDR) = nil;
  *reinterpret_cast<uint64_t*>(marker - 0x9) = nil;
  global_cell(nil, GC_CARD_BASE_PAGE) = GsOldAreas / 8192;

  update_pfx_chain(&GsWeakChain, nullptr, distance);
  update_pfx_chain(&GsFinlzChain, nullptr, distance);
  uint64_t* tail = nullptr;
  update_pfx_chain(&GsSVC_head, &tail, distance);
  GsSVC_tail = reinterpret_cast<uint64_t>(tail);
  update_pfx_chain(&GsCVC_head, nullptr, distance);
  update_pfx_chain(&GsSVV_head, nullptr, distance);
  lo = hi = 0;
  dist = 0;
}
