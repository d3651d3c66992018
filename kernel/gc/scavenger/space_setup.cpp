// Old areas and the new-space allocation half: their set-up, page maps, and
// the two services that take new space by compare-and-swap (the budget and
// the cons frontier).
//
// Invariants:
// - Page-map words follow gs_area.h; a map is exact up to the fill pointer
//   (old areas) or the bump pointer (new space) once set up.
// - Every byte of the allocation half given to objects or cons pages was
//   first taken from the budget (global cell nil - 0x691); the bump pointer
//   grows upward from GsNewOther1, the cons frontier downward from the end,
//   and the budget keeps them apart.
// - A cons page is fully formatted before it is published.
// Set-up runs single-threaded or with the world stopped; request_newspace,
// page_from_new and conspage_from_new run on any allocating thread.
#include <atomic>

#include "kernel/alloc/new_space.h"
#include "kernel/gc/scavenger/gs_globals.h"
#include "kernel/gc/scavenger/page_prefault.h"

namespace {

gs_area& area_at(uint64_t a) { return *reinterpret_cast<gs_area*>(a); }
constexpr uint64_t round16(uint64_t x) { return (x + 15) & ~uint64_t{15}; }

}  // namespace

extern "C" {

void GsInitPagemap(uint64_t map, uint64_t count, uint64_t start, uint64_t first) {
  uint64_t* m = reinterpret_cast<uint64_t*>(map);
  for (uint64_t i = 0; i < count; ++i) m[i] = kPagemapUntouched;
  uint64_t base = pagemap_bias(map, start);
  uint64_t page = start & ~(kGsPageBytes - 1);
  for (; page + kGsPageBytes <= first; page += kGsPageBytes)
    *pagemap_word(base, page) = kPagemapCovered;
  *pagemap_word(base, first) = first;
}

void GsOldAreaSetsize(uint64_t a, uint64_t size) {
  gs_area& g = area_at(a);
  g.bytes = size;
  g.end = a + size;
  g.cons_frontier = g.end;
  uint64_t map = (a + sizeof(gs_area) + 7) & ~uint64_t{7};
  uint64_t words = (size >> GS_PAGE_SHIFT) + 1;
  g.pagemap_base = pagemap_bias(map, a);
  g.first_other = round16(map + words * 8);
  g.fill = g.first_other;
  g.free = int64_t(g.end - g.first_other);
  g.withheld = 0;
  g.tenure_mark = g.first_other;
  g.cons_pages = 0;
  g.reserved6 = 0;
  g.reserved21 = 0;
  GsInitPagemap(map, words, a, g.first_other);
}

void GsOldAreaSetup(uint64_t a, uint64_t size, uint64_t kind) {
  gs_area& g = area_at(a);
  g.next = 0;
  g.kind = kind;
  ++GsOldAreaCt;
  GsOldAreaSetsize(a, size);
  g.prev = GsLastOldArea;
  if (GsLastOldArea) area_at(GsLastOldArea).next = a;
  if (!GsOldAreas) GsOldAreas = a;
  GsLastOldArea = a;
  g.linked_mark = GS_AREA_LINKED_MARK;
  if (kind == kAreaCode) {
    if (!GsOldCodeArea) GsOldCodeArea = a;
    g.compaction_floor = g.end;
  } else {
    if (!GsOldSmallOtherArea) GsOldSmallOtherArea = a;
    if (!GsOldBigOtherArea) GsOldBigOtherArea = a;
  }
}

void GsNewAreaSetup(uint64_t start, uint64_t semi) {
  uint64_t end = start + semi;
  for (uint64_t& w : GsNewAllocationArea) w = 0;
  GsNewAllocationArea[kNewAreaStart] = start;
  GsNewAllocationArea[kNewAreaEnd] = end;
  GsNewAreaEnd = end;
  uint64_t words = (semi >> GS_PAGE_SHIFT) + 1;
  GsNewPagemap = pagemap_bias(start, start);
  GsNewOther1 = round16(start + words * 8);
  gs_bump_cell() = GsNewOther1;
  GsInitPagemap(start, words, start, GsNewOther1);
  GsSVC_head = 0;
  GsSVC_tail = reinterpret_cast<uint64_t>(&GsSVC_head);
  GsCVC_head = 0;
  GsCVC_count = 0;
  GsSVV_head = 0;
  gs_budget_cell() = int64_t(end - GsNewOther1 - GsNewReserve - GsNewHidden);
  GsNewSemiSize = semi;
  GsNewAllocationArea[kNewAreaConsFrontier] = end;
  uint64_t top = conspage_from_new();
  for (uint64_t& p : GsGenConsPage) p = 0;
  uint64_t g = gs_generation_stamp();
  GsGenConsPage[g < kGenConsPages ? g : kGenConsPages - 1] = top;
}

int request_newspace(uint64_t bytes) {
  std::atomic_ref<int64_t> budget(gs_budget_cell());
  int64_t b = budget.load(std::memory_order_relaxed);
  do {
    if (b - int64_t(bytes) < 0) return 0;
  } while (!budget.compare_exchange_weak(b, b - int64_t(bytes), std::memory_order_acq_rel));
  return 1;
}

uint64_t page_from_new(uint64_t kind) {
  if (!request_newspace(kGsPageBytes)) return 0;
  std::atomic_ref<uint64_t> frontier(GsNewAllocationArea[kNewAreaConsFrontier]);
  uint64_t f = frontier.load(std::memory_order_relaxed);
  while (!frontier.compare_exchange_weak(f, f - kGsPageBytes, std::memory_order_acq_rel)) {
  }
  uint64_t page = f - kGsPageBytes;
  gs_prefault_frontier_page(page, GsNewAllocationArea[kNewAreaStart], GsNewAllocationArea[kNewAreaEnd]);
  cons_page& p = *reinterpret_cast<cons_page*>(page);
  p.owner = 0;
  p.fill = p.first = page + CONS_PAGE_HEADER_BYTES;
  p.displacement = 0;
  gs_call_page_hook(kind, 0);
  return page;
}

uint64_t conspage_from_new(void) {
  uint64_t page = page_from_new(0);
  if (!page) return 0;
  cons_page& p = *reinterpret_cast<cons_page*>(page);
  p.kind = 0;
  p.limit = page + kGsPageBytes;
  p.generation = gs_generation_stamp();
  p.queue_link = 0;
  xxGsAllocConsPage = page;
  *pagemap_word(GsNewPagemap, page) = kPagemapConsPage;
  return page;
}

}  // extern "C"
