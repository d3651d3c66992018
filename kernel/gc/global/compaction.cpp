// The cons-cell swap, hole statistics, cons-page bookkeeping and the
// rebuilds of root set and page maps (compaction.h).
#include "kernel/gc/global/compaction.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "kernel/gc/global/area_walks.h"
#include "kernel/gc/global/ggc_globals.h"
#include "kernel/gc/global/parallel_chunks.h"
#include "kernel/gc/scavenger/collector_errors.h"
#include "kernel/gc/scavenger/heap_words.h"
#include "kernel/gc/scavenger/object_layout.h"
#include "kernel/gc/scavenger/root_bits.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "kernel/os/kernel_messages.h"
#include "type_table.h"

using namespace lisp;
using namespace gsw;

extern "C" {
// Packs the live conses of the open old areas into as few pages as needed, then rebuilds root bits
// and page maps for the old areas. The passes communicate through page headers and area records:
// the cell swap leaves each page's new end, the floor and page plans turn these into displacements
// and a compaction frontier, and the page moves consume them and commit the frontier. The rebuilds
// walk the heap linearly, so they need final fills and headers. Chunked walks share a plan struct
// whose totals are raised atomically.
uint64_t ggc_conses_moved = 0, rootcount = 0;
}

namespace {

uint64_t first_cons(uint64_t page) { return W(page + CONS_PAGE_FIRST_OFFSET); }
uint64_t limit_of(uint64_t page) { return W(page + CONS_PAGE_LIMIT_OFFSET); }
// The new end of a page's live cells stays apart from its fill word until ggc_pass_compact_pages
// copies it there. Until then, a value equal to first_cons marks the page as empty for the page
// plan and the moves.
uint64_t& used_end(uint64_t page) { return W(page + CONS_PAGE_FENCE_FILL_OFFSET); }

// The open cons pages in swap order: areas in chain order, each from its top
// page downward.
std::vector<uint64_t> open_cons_pages() {
  std::vector<uint64_t> pages;
  for (uint64_t a = GsOpenOldAreaFence; a != 0; a = area_at(a).next) {
    const gs_area& g = area_at(a);
    for (uint64_t page = g.end - kPage; page >= g.cons_frontier && page < g.end; page -= kPage)
      pages.push_back(page);
  }
  return pages;
}

bool progress() { return (GsCtlFlags & kCtlProgress) != 0; }

// Notes a slot that refers into the new allocation area or the static range. The first test uses
// the untagged object start and an exclusive end, the second the tagged word with both ends
// included. The count is of slots, so two in one page add two.
void check_root(uint64_t* slot, uint64_t& roots) {
  lisp_obj v = *slot;
  unsigned tag = tag_of(v);
  if (!heap_tag_p(tag)) return;
  uint64_t s = object_start(v);
  bool young = s >= GsNewAllocationArea[kNewAreaStart] && s < GsNewAllocationArea[kNewAreaEnd];
  bool lispstatic = Gslispstatic_count > 0 && v >= Gslispstatic_min && v <= Gslispstatic_max;
  if (young || lispstatic) {
    noteroot(slot);
    ++roots;
  }
}

// The type's reference rule picks the words to examine, so that raw data is not taken for tagged
// pointers. A symbol has words 1 and 3 to 7 checked and word 2 passed over.
void root_object(uint64_t* h, uint64_t& roots) {
  uint8_t type = header_type(h[0]);
  if (!valid_type_code_p(type)) gserror1(uint64_t(h) + 0x12);
  if (type == TYPE_SYSVECTOR) gserror("Found a sysvector in old space (%lx)", uint64_t(h), 1);
  switch (type_info_of(type).refs) {
    case ref_rule::none: return;
    case ref_rule::symbol:
      check_root(&h[1], roots);
      for (int k = 3; k <= 7; ++k) check_root(&h[k], roots);
      return;
    default: {
      reference_words r = reference_words_of(h);
      for (uint64_t k = 0; k < r.count; ++k) check_root(&h[r.first + k], roots);
    }
  }
}

// Clears one bit per page, starting from the page that holds start. Card 130, for example, is bit
// 2 of word 2. Cards outside the bitmap are passed over.
void rootmap_zero(uint64_t start, uint64_t end) {
  for (uint64_t p = start & ~(kPage - 1); p < end; p += kPage) {
    int64_t k = card_index(p);
    if (k < 0 || uint64_t(k >> 6) >= setf_protect_bmap_size) continue;
    setf_protect_bmap[k >> 6] &= ~(uint64_t{1} << (k & 63));
  }
}

// One piece of the rebuilds: an old area's others between two object
// starts, or a run of its cons pages.
enum rebuild_kind : uint8_t { kRebuildOthers, kRebuildSlots, kRebuildConses };
struct rebuild_chunk {
  rebuild_kind kind;
  uint64_t area;
  uint64_t start, end;  // others: object starts; slots: words; conses: pages
  uint64_t skip = 0;    // others: bytes of a first object whose slots are slot chunks
};

struct rebuild_plan {
  std::vector<rebuild_chunk> chunks;
  uint64_t roots = 0;
};

// The hole statistics of the open areas' others, by chunks: a hole is a run
// of dead objects; each chunk knows whether one runs into it.
struct hole_chunk {
  uint64_t start, end;
  bool in_hole;
};

struct hole_plan {
  std::vector<hole_chunk> chunks;
  uint64_t holes = 0, total = 0;
};

// Tallies locally and publishes at the end, so workers do not contend for the shared counters on
// each object. A dead run begun in the preceding chunk arrives as in_hole and is not counted
// again: dead, dead, then a split, then dead, live, dead gives one hole from each chunk, two in
// total as in an undivided walk.
void count_holes(uint64_t i, void* cx) {
  hole_plan& plan = *static_cast<hole_plan*>(cx);
  const hole_chunk& c = plan.chunks[i];
  uint64_t counts[256] = {}, bytes_of[256] = {}, holes = 0, total = 0;
  bool in_hole = c.in_hole;
  for (uint64_t q = c.start; q < c.end;) {
    if (ggc_marked(q)) {
      // A run of live objects ends at the next dead granule.
      q = ggc_next_with_bit(q, c.end, false);
      in_hole = false;
      continue;
    }
    uint64_t bytes = ausize_other(P(q)) * 16;
    uint8_t t = header_type(W(q));
    counts[t] += 1;
    bytes_of[t] += bytes;
    total += bytes;
    if (!in_hole) ++holes;
    in_hole = true;
    q += bytes;
  }
  for (int t = 0; t < 256; ++t) {
    if (counts[t] == 0) continue;
    std::atomic_ref<uint64_t>(ggc_last_hole_count[t]).fetch_add(counts[t], std::memory_order_relaxed);
    std::atomic_ref<uint64_t>(ggc_last_hole_aucount[t]).fetch_add(bytes_of[t], std::memory_order_relaxed);
  }
  std::atomic_ref<uint64_t>(plan.holes).fetch_add(holes, std::memory_order_relaxed);
  std::atomic_ref<uint64_t>(plan.total).fetch_add(total, std::memory_order_relaxed);
}

// A page's map word becomes the lowest object start any chunk reports in it
// (chunks meeting in a page both report; the words start at "covered").
void note_start(uint64_t base, uint64_t q) {
  // A failed exchange reloads old, so the loop ends once q is stored or a start at or below q is
  // already there. This needs kPagemapCovered to compare above object addresses.
  std::atomic_ref<uint64_t> w(*pagemap_word(base, q));
  uint64_t old = w.load(std::memory_order_relaxed);
  while (q < old && !w.compare_exchange_weak(old, q, std::memory_order_relaxed)) {
  }
}

void run_rebuild_chunk(uint64_t i, void* cx) {
  rebuild_plan& plan = *static_cast<rebuild_plan*>(cx);
  const rebuild_chunk& c = plan.chunks[i];
  uint64_t roots = 0;
  if (c.kind == kRebuildConses) {
    for (uint64_t page = c.start; page < c.end; page += kPage)
      for (uint64_t x = first_cons(page); x < W(page + CONS_PAGE_FILL_OFFSET); x += 16) {
        check_root(P(x), roots);
        check_root(P(x + 8), roots);
      }
  } else if (c.kind == kRebuildSlots) {
    for (uint64_t w = c.start; w < c.end; w += 8) check_root(P(w), roots);
  } else {
    // The value 1 is not page aligned and matches no page, so the chunk's first object is reported
    // even when the preceding chunk ends in the same page.
    uint64_t base = area_at(c.area).pagemap_base, page = 1;
    for (uint64_t q = c.start; q < c.end; q += ausize_other(P(q)) * 16) {
      if ((q & ~(kPage - 1)) != page) {
        page = q & ~(kPage - 1);
        note_start(base, q);
      }
      // With a nonzero skip, the first object's references are left to its slot chunks; it has
      // still been noted for the page map.
      if (q != c.start || c.skip == 0) root_object(P(q), roots);
    }
  }
  std::atomic_ref<uint64_t>(plan.roots).fetch_add(roots, std::memory_order_relaxed);
}

// Map words from `from` (page aligned) up: untouched below the cons pages,
// then each cons page's kind.
void map_pages_above_others(uint64_t base, uint64_t from, uint64_t first_cons_page, uint64_t area_end) {
  for (uint64_t page = from; page < first_cons_page; page += kPage) *pagemap_word(base, page) = kPagemapUntouched;
  for (uint64_t page = first_cons_page; page < area_end; page += kPage) {
    uint64_t kind = W(page + CONS_PAGE_KIND_OFFSET) & 3;
    if (kind > 1) gserror("Unexpected page type at %lx", page, 1);
    *pagemap_word(base, page) = kind == 0 ? kPagemapConsPage : 11;
  }
}

const std::vector<uint64_t>* slid_splits(uint64_t a) {
  for (const auto& e : ggc_slid_splits)
    if (e.first == a) return &e.second;
  return nullptr;
}

}  // namespace

extern "C" {

// Two cursors close in on each other: f looks for dead cells from the first page in swap order, s
// for live cells from the last, and each pair is one move. Live cells end up packed in the leading
// pages, and the trailing pages are left empty. The mark bit moves with its cell, so the bitmap
// describes the new layout.
void ggc_pass_cons_slots(void) {
  if (progress()) zylprintf("Cons-cell swap...");
  ggc_conses_moved = 0;
  std::vector<uint64_t> pages = open_cons_pages();
  for (uint64_t p : pages) {
    used_end(p) = W(p + CONS_PAGE_FILL_OFFSET);
    W(p + CONS_PAGE_DISPLACEMENT_OFFSET) = 0;
  }
  if (pages.empty()) return;
  size_t fp = 0, sp = pages.size() - 1;
  uint64_t f = first_cons(pages[0]);
  uint64_t s = limit_of(pages[sp]) - 16;
  for (;;) {
    // Fill: the first dead cell at or after f.
    for (;;) {
      f = ggc_next_with_bit(f, limit_of(pages[fp]), false);
      if (f < limit_of(pages[fp])) break;
      used_end(pages[fp]) = limit_of(pages[fp]);
      if (++fp > sp) goto done;
      f = first_cons(pages[fp]);
    }
    if (fp == sp && f >= s) {
      used_end(pages[fp]) = f;
      break;
    }
    // Source: the last live cell at or before s.
    while (!ggc_marked(s)) {
      // The whole page has been drained, so its end drops to first_cons. Stepping to the previous
      // page cannot take sp below fp, because in a shared page the pass ends as soon as s comes
      // down to f.
      if (s == first_cons(pages[sp])) {
        used_end(pages[sp]) = first_cons(pages[sp]);
        --sp;
        s = limit_of(pages[sp]) - 16;
      } else {
        s -= 16;
      }
      if (sp == fp && s <= f) {
        used_end(pages[fp]) = f;
        goto done;
      }
    }
    W(f) = W(s);
    W(f + 8) = W(s + 8);
    // Both words must be copied before this store, since the forwarding word, which encodes the
    // destination f, replaces the source car.
    W(s) = f + 0x10 + TAG_CONS + 2;
    ggc_clear_bit(s);
    ggc_set_bit(f);
    ++ggc_conses_moved;
  }
done:
  ggc_last_hole_count[1] = ggc_conses_moved;
  ggc_last_hole_aucount[1] = 16 * ggc_conses_moved;
  if (progress()) zylprintf("done, %d cons cells moved\n", int(ggc_conses_moved));
}

// Predicts where the others end once their dead bytes are squeezed out, rounded up to a page, so
// that no cons page is planned into space they still occupy. A live end 16 bytes past a page
// boundary puts the floor at the next boundary; an end exactly on one stays. The frontier starts
// at the area's end, meaning no cons pages, and the page plan lowers it.
void ggc_pass_breakothers_newstyle(void) {
  for (uint64_t a = GsOpenOldAreaFence; a != 0; a = area_at(a).next) {
    gs_area& g = area_at(a);
    g.compaction_frontier = g.end;
    if (g.kind == kAreaOther) {
      uint64_t dead = ggc_count_dead(ggc_granule(g.first_other), ggc_granule(g.fill));
      g.compaction_floor = (g.fill - dead + kPage - 1) & ~(kPage - 1);
    } else {
      g.compaction_floor = g.end;  // never a destination of cons pages
    }
  }
}

uint64_t ggc_pass_record_hole_count(void) {
  if (progress()) zylprintf("Gathering hole statistics...");
  hole_plan plan;
  // A hole runs on across areas with no others, and from one area's last
  // object into the next area's first.
  bool ended_dead = false;
  for (uint64_t a = GsOpenOldAreaFence; a != 0; a = area_at(a).next) {
    const gs_area& g = area_at(a);
    if (g.fill == g.first_other) continue;
    std::vector<uint64_t> s = ggc_others_splits(g);
    // An area's first chunk inherits its state from the previous area that has others. Later
    // chunks look at the granule 16 bytes before their start, which belongs to the preceding
    // object.
    for (size_t k = 0; k + 1 < s.size(); ++k)
      plan.chunks.push_back({s[k], s[k + 1], k == 0 ? ended_dead : !ggc_marked(s[k] - 16)});
    ended_dead = !ggc_marked(g.fill - 16);
  }
  ggc_run_chunks(plan.chunks.size(), count_holes, &plan);
  if (progress()) zylprintf("done, %d holes totalling %d bytes\n", int(plan.holes), int(plan.total));
  return plan.total;
}

// Plans the moves without making them, so conses are still at their old addresses during the
// adjust pass. A non-empty page already in slot c stays with displacement 0; otherwise the next
// non-empty source p gets c - p. Counting pages from a common base, a source at page 10 bound for
// slot 3 gets minus 7 pages, while within one area the slot lies above the source and the value is
// positive.
void ggc_pass_pages(void) {
  if (progress()) zylprintf("Page-compaction data...");
  if (GsOpenOldAreaFence == 0) return;
  // Destination slots are taken from the top of the lowest open areas
  // downward, to each area's floor; source pages from the bottom of the
  // highest areas upward. The two ends meet in one area.
  uint64_t d = GsOpenOldAreaFence, top = area_at(d).end;
  uint64_t s = GsLastOldArea, p = area_at(s).cons_frontier;
  auto empty = [](uint64_t page) { return used_end(page) == first_cons(page); };
  uint64_t c = 0;
  for (;;) {
    c = top - kPage;
    if (s == d && c <= p) break;
    gs_area& dst = area_at(d);
    if (c < dst.compaction_floor) {
      d = dst.next;
      top = area_at(d).end;
      continue;
    }
    if (c >= dst.cons_frontier && !empty(c)) {
      W(c + CONS_PAGE_DISPLACEMENT_OFFSET) = 0;
      dst.compaction_frontier = c;
      top = c;
      continue;
    }
    // A free slot: the next non-empty source page fills it.
    bool stop = false;
    for (;;) {
      if (s == d && c <= p) {
        stop = true;
        break;
      }
      if (p >= area_at(s).end) {
        s = area_at(s).prev;
        p = area_at(s).cons_frontier;
        continue;
      }
      if (empty(p)) {
        p += kPage;
        continue;
      }
      break;
    }
    if (stop) break;
    W(p + CONS_PAGE_DISPLACEMENT_OFFSET) = int64_t(c - p);
    dst.compaction_frontier = c;
    p += kPage;
    top = c;
    if (p == c) break;
  }
  // If the two ends met on a page that still holds conses, it was neither passed as a slot nor
  // moved as a source. It stays, and must lie inside the frontier or its cells would count as free
  // space.
  if (s == d && c == p && p < area_at(s).end && !empty(p)) {
    W(p + CONS_PAGE_DISPLACEMENT_OFFSET) = 0;
    area_at(d).compaction_frontier = p;
  }
  if (progress()) zylprintf("done\n");
}

void ggc_pass_compact_pages(void) {
  if (progress()) zylprintf("Page compaction...");
  uint64_t moved = 0;
  // Sources were planned from the highest area's lowest page upward, so the
  // first non-empty page that stays ends the moves.
  for (uint64_t a = GsLastOldArea; a != 0 && a >= GsOpenOldAreaFence; a = area_at(a).prev) {
    gs_area& g = area_at(a);
    for (uint64_t page = g.cons_frontier; page < g.end; page += kPage) {
      if (used_end(page) == first_cons(page)) continue;
      int64_t d = int64_t(W(page + CONS_PAGE_DISPLACEMENT_OFFSET));
      if (d == 0) goto moved_all;
      // The header is corrected before the copy, so the page arrives with addresses that fit its
      // new place and with displacement zero. For a negative d, adding uint64_t(d) wraps around
      // and subtracts. If the walk meets a page copied within its own area, the zero ends it.
      W(page + CONS_PAGE_DISPLACEMENT_OFFSET) = 0;
      used_end(page) += uint64_t(d);
      W(page + CONS_PAGE_FIRST_OFFSET) += uint64_t(d);
      W(page + CONS_PAGE_LIMIT_OFFSET) += uint64_t(d);
      std::memcpy(P(page + uint64_t(d)), P(page), kPage);
      ++moved;
    }
  }
moved_all:
  // One cons page is always kept, so that tenuring has a current cons page
  // (the scavenger's catch-up position is taken from it): the top page of
  // the first area that had any, whose header is still in place.
  uint64_t kept = 0, first_with_pages = 0;
  for (uint64_t a = GsOpenOldAreaFence; a != 0; a = area_at(a).next) {
    gs_area& g = area_at(a);
    kept += (g.end - g.compaction_frontier) / kPage;
    if (first_with_pages == 0 && g.cons_frontier < g.end) first_with_pages = a;
  }
  if (kept == 0 && first_with_pages != 0) {
    gs_area& g = area_at(first_with_pages);
    g.compaction_frontier = g.end - kPage;
    used_end(g.compaction_frontier) = first_cons(g.compaction_frontier);
  }
  // Commits the plan; the move loop above still needed the old cons_frontier. Areas are visited in
  // chain order and pages downward, so GsOldConsPage ends as the lowest cons page of the last area
  // that has one.
  GsOldConsPage = 0;
  for (uint64_t a = GsOpenOldAreaFence; a != 0; a = area_at(a).next) {
    gs_area& g = area_at(a);
    g.cons_frontier = g.compaction_frontier;
    g.free = int64_t(g.cons_frontier - g.fill - g.withheld);
    g.cons_pages = 0;
    for (uint64_t page = g.end - kPage; page >= g.cons_frontier && page < g.end; page -= kPage) {
      W(page + CONS_PAGE_FILL_OFFSET) = used_end(page);
      g.cons_pages += 1;
      GsOldConsPage = page;
    }
    g.lowest_cons_page = g.cons_frontier;
  }
  GsOldPageArea = GsOpenOldAreaFence;
  if (progress()) zylprintf("done, %d pages moved\n", int(moved));
}

void ggc_pass_newrootset(void) {
  uint64_t roots = 0;
  for (uint64_t a = GsOldAreas; a != 0; a = area_at(a).next) {
    gs_area& g = area_at(a);
    g.tenure_mark = g.fill;
    rootmap_zero(g.first_other, g.end);
    each_old_other(g, [&](uint64_t h) { root_object(P(h), roots); });
    each_old_cons(g, [&](uint64_t x) {
      check_root(P(x), roots);
      check_root(P(x + 8), roots);
    });
  }
  rootcount = roots;
}

// Gives a page the first object start in it, or kPagemapCovered if an earlier object runs through
// it. With starts in pages 10, 10 and 13, the first fills entry 10, the second is ignored, and the
// third marks 11 and 12 covered before filling 13. The page holding the end gets the end itself if
// no object starts there.
void ggc_build_area_pagemap(uint64_t base, int new_space, uint64_t start, uint64_t end,
                            uint64_t first_cons_page, uint64_t area_end) {
  uint64_t pfx = new_space ? 16 : 0;
  uint64_t last = (start >> GS_PAGE_SHIFT) - 1;  // page index of the last entry written
  auto note = [&](uint64_t u) {
    uint64_t q = u >> GS_PAGE_SHIFT;
    if (q <= last) return;
    for (uint64_t k = last + 1; k < q; ++k) W(base + k * 8) = kPagemapCovered;
    W(base + q * 8) = u;
    last = q;
  };
  for (uint64_t q = start; q < end;) {
    if (new_space && (W(q + 8) & kFlagsMask) == kFlagsHole) {
      note(q);
      q += W(q);
      continue;
    }
    note(q);
    q += pfx + ausize_other(P(q + pfx)) * 16;
  }
  note(end);
  map_pages_above_others(base, (last + 1) << GS_PAGE_SHIFT, first_cons_page, area_end);
}

// Root bits and map words of the old areas are reset before the chunks run, because chunks of
// different areas may run side by side and then just add bits and lower map words.
void ggc_pass_rebuild_rootset_and_pagemaps(void) {
  rebuild_plan plan;
  for (uint64_t a = GsOldAreas; a != 0; a = area_at(a).next) {
    gs_area& g = area_at(a);
    g.tenure_mark = g.fill;
    rootmap_zero(g.first_other, g.end);
    uint64_t fill_page = g.fill & ~(kPage - 1);
    for (uint64_t page = g.first_other & ~(kPage - 1); page <= fill_page && page < g.end; page += kPage)
      *pagemap_word(g.pagemap_base, page) = kPagemapCovered;
    const std::vector<uint64_t>* slid = slid_splits(a);
    std::vector<uint64_t> s = slid ? *slid : ggc_others_splits(g);
    for (size_t k = 0; k + 1 < s.size(); ++k) {
      rebuild_chunk c{kRebuildOthers, a, s[k], s[k + 1]};
      uint64_t from, to;
      if (ggc_large_vector_slots(s[k], &from, &to)) {
        c.skip = 1;
        for (uint64_t w = from; w < to; w += ggc_chunk_step())
          plan.chunks.push_back({kRebuildSlots, a, w, std::min(w + ggc_chunk_step(), to)});
      }
      plan.chunks.push_back(c);
    }
    uint64_t step = (ggc_chunk_pages < 1 ? 1 : ggc_chunk_pages) * kPage;
    for (uint64_t page = g.cons_frontier; page < g.end; page += step)
      plan.chunks.push_back({kRebuildConses, a, page, std::min(page + step, g.end)});
  }
  ggc_run_chunks(plan.chunks.size(), run_rebuild_chunk, &plan);
  ggc_slid_splits.clear();
  rootcount = plan.roots;
  for (uint64_t a = GsOldAreas; a != 0; a = area_at(a).next) {
    const gs_area& g = area_at(a);
    uint64_t& at_fill = *pagemap_word(g.pagemap_base, g.fill);
    // The word must hold the lowest start in the fill's page, or the fill itself if there is none.
    // In a full area that page lies past the end, where the reset loop did not go, so the old word
    // is ignored.
    if ((g.fill & ~(kPage - 1)) >= g.end || at_fill > g.fill) at_fill = g.fill;
    map_pages_above_others(g.pagemap_base, (g.fill & ~(kPage - 1)) + kPage, g.cons_frontier, g.end);
  }
}

void ggc_pass_newpagemap(void) {
  if (progress()) zylprintf("Building new pagemap...");
  for (uint64_t a = GsOldAreas; a != 0; a = area_at(a).next) {
    const gs_area& g = area_at(a);
    ggc_build_area_pagemap(g.pagemap_base, 0, g.first_other, g.fill, g.cons_frontier, g.end);
  }
  if (progress()) zylprintf("done.\n");
}

// Joins neighbours that are empty, of one kind and adjacent in memory. After a join the same area
// is tested again with its new successor, so a run of three collapses into one.
uint64_t ggc_pass_merge_empties(void) {
  uint64_t merged = 0;
  for (uint64_t a = GsOpenOldAreaFence; a != 0 && area_at(a).next != 0;) {
    gs_area& g = area_at(a);
    uint64_t b = g.next;
    gs_area& h = area_at(b);
    bool empty = g.fill == g.first_other && g.cons_frontier == g.end && h.fill == h.first_other &&
                 h.cons_frontier == h.end;
    if (!empty || b != g.end || g.kind != h.kind) {
      a = b;
      continue;
    }
    g.next = h.next;
    if (h.next) area_at(h.next).prev = a;
    GsOldAreaCt -= 1;
    GsOldAreaSetsize(a, g.bytes + h.bytes);
    // The absorbed area has left the chain, so globals that named it are redirected to the area
    // that now contains it.
    for (uint64_t* p : {&GsLastOldArea, &GsOldCodeArea, &GsOldSmallOtherArea, &GsOldBigOtherArea})
      if (*p == b) *p = a;
    if (g.kind == kAreaCode) g.compaction_floor = g.end;
    ++merged;
  }
  if (progress()) zylprintf("done, %d oldspaces merged.\n", int(merged));
  return merged;
}

// Both buffers must be as large as the global tables, which are copied whole.
void ggc_get_hole_count(uint64_t* counts, uint64_t* bytes) {
  std::memcpy(counts, ggc_last_hole_count, sizeof ggc_last_hole_count);
  std::memcpy(bytes, ggc_last_hole_aucount, sizeof ggc_last_hole_aucount);
}
}
