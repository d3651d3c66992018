// The root-set step of a scavenge: the dirty cards of old space. Each set
// bit is cleared as it is consumed; every slot found on a dirty card is
// checked (copy or tenure its target) and noted again when it still refers
// to new space or to a lispstatic object.
//
// Invariants:
// - Only the part of each area that existed before this scavenge is scanned
//   here: others up to the area's tenure mark, cons pages of areas before the
//   tenure catch-up area and, in that area, pages from the catch-up page on
//   (that page only up to the catch-up item). Objects tenured now are the
//   tenure catch-up's.
// - Each slot is visited at most once: a card's slots are those of the
//   objects overlapping the card that lie inside it.
// Calling context: world stopped, inside scavenge1.
#include "kernel/gc/scavenger/heap_words.h"
#include "kernel/gc/scavenger/root_scan.h"

#include "kernel/gc/scavenger/code_chains.h"
#include "kernel/gc/scavenger/collector_errors.h"
#include "kernel/gc/scavenger/copying.h"
#include "kernel/gc/scavenger/object_layout.h"
#include "kernel/gc/scavenger/root_bits.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "type_table.h"

using namespace lisp;
using namespace gsw;

namespace {


void code_word(uint64_t* slot) {
  checkcslot(slot);
  cnoteroot(slot);
}

// The slots of the object at `obj` that lie in [lo, hi).
void scan_object_in(uint64_t obj, uint64_t lo, uint64_t hi) {
  uint64_t* h = P(obj);
  uint8_t type = header_type(h[0]);
  auto in = [&](uint64_t* s) { return uint64_t(s) >= lo && uint64_t(s) < hi; };
  switch (type) {
    case TYPE_SHORT_RESERVED: gserror("Found a sift vector remnant in old space at (0x%llx)", obj, 1); break;
    case TYPE_MV_VECTOR: gserror("Found a values vector in old space at (0x%llx)", obj, 1); break;
    case TYPE_SYSVECTOR: gserror("Found a sysvector in old space at (0x%llx)", obj, 1); break;
    case TYPE_SYMBOL_VALUE_VECTOR: fix_svvector_locatives(h); break;
    default: break;
  }
  if (type == TYPE_SYMBOL) {
    if (in(&h[1])) ochecknslot(&h[1]);
    for (int k = 3; k <= 7; ++k)
      if (in(&h[k])) ochecknslot(&h[k]);
    return;
  }
  if (type == TYPE_FUNCTION) {
    uint64_t last = uint64_t(header_field16(h[0])) + 8;
    if (in(&h[3])) ochecknslot(&h[3]);
    for (uint64_t k = 5; k <= last; ++k)
      if (in(&h[k])) ochecknslot(&h[k]);
    if (in(&h[4])) code_word(&h[4]);
    return;
  }
  reference_words r = reference_words_of(h);
  uint64_t first = r.first, end = r.first + r.count;
  // Only the words on the card.
  if (r.count == 0) return;
  uint64_t a = obj + first * 8, b = obj + end * 8;
  if (a < lo) a = lo;
  if (b > hi) b = hi;
  for (uint64_t s = a; s < b; s += 8) ochecknslot(P(s));
}

// The first object overlapping `page` in an area's others region: from the
// nearest earlier page whose map word names an object, step by sizes.
uint64_t first_object_on(const gs_area& area, uint64_t page) {
  uint64_t base = area.pagemap_base;
  if (*pagemap_word(base, page) == page) return page;
  uint64_t obj = area.first_other;
  for (uint64_t q = page; q > (area.first_other & ~(kPage - 1));) {
    q -= kPage;
    uint64_t m = *pagemap_word(base, q);
    if (m != kPagemapCovered && m != kPagemapUntouched && m != kPagemapConsPage) {
      if (m > obj) obj = m;
      break;
    }
  }
  while (obj < page) {
    uint64_t units = ausize_other(P(obj));
    if (units == 0) gserror1(obj + 0x12);
    if (obj + units * 16 > page) break;
    obj += units * 16;
  }
  return obj;
}

}  // namespace

extern "C" {

void rootscan_others(uint64_t a) {
  gs_area& area = area_at(a);
  uint64_t limit = area.tenure_mark;
  uint64_t end = (limit + kPage - 1) & ~(kPage - 1);
  uint64_t p = area.first_other & ~(kPage - 1);
  while ((p = rootscan_next_dirty_page(p, end)) != 0) {
    uint64_t obj = first_object_on(area, p);
    while (obj < limit && obj < p + kPage) {
      GsScanHist3 = GsScanHist2;
      GsScanHist2 = GsScanHist1;
      GsScanHist1 = obj;
      uint64_t units = ausize_other(P(obj));
      if (units == 0) gserror1(obj + 0x12);
      scan_object_in(obj, p, p + kPage);
      obj += units * 16;
    }
    p += kPage;
  }
}

void rootscan_cons_page(uint64_t page) {
  if (W(page + CONS_PAGE_KIND_OFFSET) & 1) return;
  uint64_t end = page == GsTenureCatchupConsPage ? GsTenureCatchupConsItem
                                                 : W(page + CONS_PAGE_FILL_OFFSET);
  // Most words of a dirty page name old objects or are immediates: for
  // those the check and the note do nothing, so only words naming new space
  // or the lispstatic range go through them.
  const uint64_t low = GsNewFenceLV, high = GsNewTopLV;
  const bool statics = Gslispstatic_count > 0;
  const uint64_t static_low = Gslispstatic_min, static_high = Gslispstatic_max;
  auto check = [&](uint64_t* slot) {
    lisp_obj v = *slot;
    if (!heap_tag_p(tag_of(v))) return;
    if ((v >= low && v < high) || (statics && v >= static_low && v <= static_high)) ochecknslot(slot);
  };
  for (uint64_t c = W(page + CONS_PAGE_FIRST_OFFSET); c < end; c += 16) {
    gs_prefetch::prefetch_car(c + gs_prefetch::kCarAhead, end);
    check(P(c));
    check(P(c + 8));
  }
}

void rootscan_pages(uint64_t, uint64_t first, uint64_t end) {
  // Most cards of a large old space are clean: a clear bitmap word passes
  // over up to 64 pages at once.
  while ((first = rootscan_next_dirty_page(first, end)) != 0) {
    rootscan_cons_page(first);
    first += kPage;
  }
}

void scan_rootset_entries(void) {
  for (uint64_t a = GsOldAreas; a != 0; a = area_at(a).next) {
    rootscan_others(a);
    gs_area& area = area_at(a);
    if (GsTenureCatchupConsArea == 0 || a < GsTenureCatchupConsArea) {
      rootscan_pages(a, area.cons_frontier, area.end);
    } else if (a == GsTenureCatchupConsArea) {
      rootscan_pages(a, GsTenureCatchupConsPage, area.end);
    }
  }
}

uint64_t count_root_bits(void) {
  uint64_t n = 0;
  for (uint64_t a = GsOldAreas; a != 0; a = area_at(a).next) {
    gs_area& area = area_at(a);
    n += rootscan_count_bits(area.first_other & ~(kPage - 1), (area.fill + kPage - 1) & ~(kPage - 1));
    n += rootscan_count_bits(area.cons_frontier, area.end);
  }
  return n;
}
}
