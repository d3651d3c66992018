// The pack and the resize (heap_shaping.h): giving memory back at the top
// of the heap, and growing old space to a requested free room.
#include <cstring>

#include "global_table.h"
#include "kernel/gc/global/all_slots.h"
#include "kernel/gc/global/compaction.h"
#include "kernel/gc/global/heap_shaping.h"
#include "kernel/gc/scavenger/collector_errors.h"
#include "kernel/gc/scavenger/heap_words.h"
#include "kernel/gc/scavenger/scavenge_cycle.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "kernel/gc/scavenger/scavenger_roots.h"
#include "kernel/os/kernel_messages.h"
#include "kernel/startup/heaps.h"
#include "kernel/startup/pending_entries.h"
#include "kernel/startup/zylmalloc.h"

using namespace lisp;
using namespace gsw;

extern "C" {
// Distances in bytes by which the last old area's conses and others move down; zero means that
// region stays put.
uint64_t ggcp_oldp_shift = 0, ggcp_oldo_shift = 0;
// Half-open address ranges of the two regions before the move, read by the slot visitors below.
uint64_t ggcp_oldo_start = 0, ggcp_oldo_end = 0, ggcp_oldp_start = 0, ggcp_oldp_end = 0;
}

namespace {

bool progress() { return (GsCtlFlags & kCtlProgress) != 0; }

void say(const char* text) {
  if (progress()) zylprintf("%s", text);
}

void padj_slot(uint64_t* slot) {
  uint64_t v = *slot;
  uint64_t o = (v & ~uint64_t{15}) - 16;
  // One test spans others, free gap and conses; the tag then picks the shift. A fixnum whose bits
  // happen to fall in the range is left alone by the switch.
  if (o < ggcp_oldo_start || o >= ggcp_oldp_end) return;
  switch (tag_of(v)) {
    case TAG_FIXNUM_EVEN: case TAG_IMMEDIATE: case TAG_FIXNUM_ODD: case TAG_NIL: return;
    case TAG_CONS: *slot = v - ggcp_oldp_shift; return;
    case TAG_OTHER: case TAG_SYMBOL: case TAG_REMOTE: *slot = v - ggcp_oldo_shift; return;
    default: gserror1(v);
  }
}

void padj_retaddr(uint64_t* slot) {
  // A code address carries no tag, so it is compared as it stands, and only against the others.
  if (*slot >= ggcp_oldo_start && *slot < ggcp_oldo_end) *slot -= ggcp_oldo_shift;
}

void downshift(uint64_t first, uint64_t end, uint64_t shift) {
  if (shift == 0 || end <= first) return;
  // The ranges overlap whenever the shift is smaller than the region, hence memmove.
  std::memmove(P(first - shift), P(first), end - first);
}

void set_new_fence(uint64_t end) {
  // The boundary between old and new space is held in four places, which must change together.
  GsNewFence = end;
  GsNewFenceLV = end + 16;
  scavenge_setfence(end);
  globs[2] = end;
}

// Squeezes ggcp_oldp_shift bytes out of the last old area `a`.
void pack_old(uint64_t a) {
  if (ggcp_oldp_shift == 0) {
    say(" cannot compact old area\n");
    return;
  }
  gs_area& g = area_at(a);
  if (progress()) zylprintf(" packing old area: %d bytes to be squeezed out\n", int(ggcp_oldp_shift));
  ggcp_oldo_start = g.first_other;
  ggcp_oldo_end = ggcp_oldo_shift != 0 ? g.fill : g.first_other;
  // When the others stay, start becomes the fill and end the first other: an empty range, so
  // padj_retaddr matches nothing and downshift returns at once.
  if (ggcp_oldo_shift == 0) ggcp_oldo_start = g.fill;
  ggcp_oldp_start = g.cons_frontier;
  ggcp_oldp_end = g.end;
  say(" Address adjustment...");
  setGsNewFrom();
  prelink_stacks();
  // Slots are rewritten while the objects are still at their old addresses; the moves below then
  // carry the corrected words along.
  ggc_scan_all_slots(padj_slot, padj_retaddr);
  say("done\n");
  downshift(ggcp_oldo_start, ggcp_oldo_end, ggcp_oldo_shift);
  downshift(ggcp_oldp_start, ggcp_oldp_end, ggcp_oldp_shift);
  if (GsOldConsPage > a) GsOldConsPage -= ggcp_oldp_shift;
  g.bytes -= ggcp_oldp_shift;
  g.end -= ggcp_oldp_shift;
  g.cons_frontier -= ggcp_oldp_shift;
  if (ggcp_oldo_shift != 0) {
    g.first_other -= ggcp_oldo_shift;
    g.fill -= ggcp_oldo_shift;
    g.tenure_mark -= ggcp_oldo_shift;
  }
  // The free count stays the room between the others and the conses.
  g.free = int64_t(g.cons_frontier - g.fill - g.withheld);
  for (uint64_t page = g.cons_frontier; page < g.end; page += kPage) {
    // These header words hold absolute addresses within the page. The loop runs over the new
    // bounds, so it finds the pages where they now lie.
    W(page + CONS_PAGE_FILL_OFFSET) -= ggcp_oldp_shift;
    W(page + CONS_PAGE_FIRST_OFFSET) -= ggcp_oldp_shift;
    W(page + CONS_PAGE_LIMIT_OFFSET) -= ggcp_oldp_shift;
  }
  ggc_pass_newrootset();
  // The map is rebuilt last, from the shifted bounds.
  ggc_build_area_pagemap(g.pagemap_base, 0, g.first_other, g.fill, g.cons_frontier, g.end);
  set_new_fence(g.end);
}

// Drops the empty last area `a` (it ends at new space).
void discard_last(uint64_t a) {
  gs_area& g = area_at(a);
  uint64_t prev = g.prev;
  GsLastOldArea = prev;
  area_at(prev).next = 0;
  GsOldAreaCt -= 1;
  uint64_t last_other = find_area_not_after(prev, kAreaOther), last_code = find_area_not_after(prev, kAreaCode);
  // Allocation cursors still naming the dropped area fall back to the last open area of their
  // kind, or to 0 when there is none.
  for (uint64_t* p : {&GsOldPageArea, &GsOldSmallOtherArea, &GsOldBigOtherArea})
    if (*p == a) *p = last_other;
  if (GsOldCodeArea == a) GsOldCodeArea = last_code;
  if (GsOldConsPage >= a && GsOldConsPage < g.end) GsOldConsPage = 0;
  set_new_fence(a);
  // The whole area becomes the shift, so pack_new moves new space down over it.
  ggcp_oldp_shift = g.bytes;
  if (progress()) zylprintf(" discarding empty old area: %d bytes to be squeezed out\n", int(g.bytes));
}

void pack_new() {
  gs_budget_cell() += int64_t(GsNewHidden);
  GsNewHidden = 0;
  // Regrouped, this is the conses from the frontier to the end, the others from GsNewOther1 to the
  // bump pointer, the minimum free room and the reserve.
  uint64_t used = GsNewAllocationArea[kNewAreaEnd] + gs_bump_cell() + uint64_t(gsgc_min_newavl(0, 0)) +
                  GsNewReserve - GsNewAllocationArea[kNewAreaConsFrontier] - GsNewOther1;
  uint64_t needed = (used + kPage - 1) & ~(kPage - 1);
  GsOldShrinkage = ggcp_oldp_shift;
  uint64_t page = uint64_t(GsWorstCasePagesize());
  // Rounded down to whole worst-case pages: 1024 KB less 336 KB needed leaves 688 KB, which with
  // 64 KB pages gives 640 KB.
  GsNewShrinkage = needed < GsNewSemiSize ? (GsNewSemiSize - needed) / page * page : 0;
  if (GsOldShrinkage == 0 && GsNewShrinkage == 0) return;
  if (progress()) {
    if (GsOldShrinkage != 0) zylprintf(GsNewShrinkage != 0 ? " moving and packing" : " moving");
    else zylprintf(" packing");
    zylprintf(" new area");
    if (GsNewShrinkage != 0) zylprintf(": %d bytes to be squeezed out\n", int(GsNewShrinkage));
    else zylprintf("\n");
  }
  scavenge1(0);
  last_scavenge_cleanup();
  say("\n");
}

}  // namespace

extern "C" {

int32_t ggc_pack(uint64_t keep) {
  // Memory can be given back only while new space ends at the break; otherwise nothing is packed
  // and the result is 1.
  if (heap_gssbrk(0) != GsNewTop) {
    disclaim_free_zylmalloc_heap();
    return 1;
  }
  say("scavenge to prepare for packing...");
  // The allocation half must be the upper one, so the next pass copies into
  // the lower half, which then moves down.
  scavenge(0);
  for (int i = 0; i < 3 && GsNewAllocationArea[kNewAreaStart] < GsNewScavengeToArea; ++i) scavenge(0);
  int64_t k = int64_t(keep);
  // Free room in the other open areas counts towards `keep`, so only the rest must stay in the
  // last one: keep 10 MB with 4 MB and 3 MB free elsewhere leaves k at 3 MB.
  for (uint64_t a = GsOpenOldAreaFence; a != 0 && a != GsLastOldArea; a = area_at(a).next)
    if (area_at(a).kind == kAreaOther) k -= area_at(a).free;
  if (k < 0) k = 0;
  ggcp_oldp_shift = ggcp_oldo_shift = 0;
  uint64_t last = GsLastOldArea;
  if (last != 0 && last >= GsOpenOldAreaFence && area_at(last).kind == kAreaOther) {
    gs_area& g = area_at(last);
    bool at_new = g.end == GsNewFence;
    if (at_new && k == 0 && g.fill == g.first_other && g.cons_frontier == g.end && g.prev != 0) {
      discard_last(last);
    } else if (at_new && k < g.free) {
      uint64_t page = uint64_t(GsWorstCasePagesize());
      // The lowest page boundary the cons frontier may come down to while k bytes stay free above
      // the fill.
      uint64_t floor = (g.fill + uint64_t(k) + kPage - 1) & ~(kPage - 1);
      ggcp_oldp_shift = g.cons_frontier > floor ? (g.cons_frontier - floor) / page * page : 0;
      // The page map has one 8-byte word per page, so fewer pages let the others slide down too.
      // The count is made even to keep 16-byte alignment: 5 pages squeezed out give 4 * 8 = 32
      // bytes.
      ggcp_oldo_shift = ((ggcp_oldp_shift >> GS_PAGE_SHIFT) & ~uint64_t{1}) * 8;
      pack_old(last);
    } else {
      // Both shifts are still zero here, so this only reports that the area cannot be compacted.
      pack_old(last);
    }
  }
  pack_new();
  uint64_t stamp = gs_generation_stamp();
  if (stamp > 25) stamp = 25;
  if (GsGenConsPage[stamp] != 0) xxGsAllocConsPage = GsGenConsPage[stamp];
  disclaim_free_zylmalloc_heap();
  return 0;
}

void gc_resize(uint64_t other_bytes, uint64_t code_bytes) {
  if (int64_t(other_bytes) > 0) GsMinFreeOldOther = other_bytes;
  if (int64_t(code_bytes) > 0) GsMinFreeOldCode = code_bytes;
  scavenge(0);
  // Cleared so that the request holds for this one scavenge and later ones do not grow old space
  // again.
  GsMinFreeOldOther = GsMinFreeOldCode = 0;
}
}
