// The collector's parameters and statistics (gc_control.h).
#include "kernel/gc/scavenger/heap_words.h"
#include "kernel/gc/scavenger/gc_control.h"

#include <cstdio>

#include "global_table.h"
#include "kernel/gc/global/compaction.h"
#include "kernel/gc/scavenger/heap_walk.h"
#include "kernel/gc/scavenger/lispstatic.h"
#include "kernel/gc/scavenger/object_layout.h"
#include "kernel/gc/scavenger/root_scan.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "kernel/gc/scavenger/space_policy.h"
#include "kernel/gc/scavenger/verifier.h"
#include "kernel/os/kernel_messages.h"
#include "kernel/startup/heaps.h"
#include "kernel/startup/zylmalloc.h"
#include "kernel/threads/stopped_world.h"
#include "type_table.h"

using namespace lisp;
using namespace gsw;

extern "C" {
// Owned by the global collector; zero until it is linked.
__attribute__((weak)) uint64_t global_gc_count = 0;
uint64_t thread_page_conslimit(uint64_t page);
extern uint64_t zyl_pll, zyl_pllend;
// Weak, so the address is null when nothing defines it; gsgc_pointer_storage_type tests it before
// calling.
int savedstack_allocated_p(uint64_t address) __attribute__((weak));
}

namespace {

struct letter {
  char c;
  uint64_t bit;
};
// Letters are case-sensitive: 'a' and 'A' name different bits. An entry must have a nonzero bit,
// since gsgc_flag_init takes 0 to mean that no letter matched.
constexpr letter kLetters[] = {
    {'B', kCtlBreakStart}, {'A', kCtlBreakEnd}, {'p', kCtlProgress},   {'s', kCtlStats},
    {'a', kCtlAdvanceStamp}, {'H', 0x40},        {'r', 0x80},            {'g', kCtlForceGlobal},
    {'c', kCtlHide},       {'v', kCtlVerbose},  {'D', kCtlDumpOnError},
};

// Bounds the stamp and the tenure limit, and also the generation spread, in GsWriteCtl.
constexpr int64_t kMaxStamp = 0xffff;
// Largest quantum in pages: growth arithmetic stays far from overflow.
constexpr int64_t kMaxQuantumPages = int64_t{1} << 20;
constexpr int64_t kMaxFreeMinimum = int64_t{1} << 40;

int64_t clamp(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

uint64_t& stamp_cell() { return global_cell(nilval, GC_GENERATION_STAMP); }

// Conses in use on the cons pages of [frontier, end), each page's end as
// `end_of` gives it; also the free conses of the page at the frontier.
struct cons_use {
  uint64_t used, newest_free;
};
// Works from page header words without visiting conses: a page whose fill is 0x30 bytes past its
// first cons adds 0x30 / 16 = 3. Dead conses therefore count as used until a collection removes
// them. An empty range gives zero for both figures.
template <typename End>
cons_use conses_in(uint64_t frontier, uint64_t end, End end_of) {
  cons_use u{0, 0};
  // Goes down from the end one whole page at a time. The second test leaves out a remainder
  // smaller than a page, so nothing below the frontier is read as a page header.
  for (uint64_t page = end; page > frontier && page - kPage >= frontier;) {
    page -= kPage;
    uint64_t fill = end_of(page);
    u.used += (fill - W(page + CONS_PAGE_FIRST_OFFSET)) / 16;
    if (page == frontier) u.newest_free = (W(page + CONS_PAGE_LIMIT_OFFSET) - fill) / 16;
  }
  return u;
}

cons_use new_conses() {
  return conses_in(GsNewAllocationArea[kNewAreaConsFrontier], GsNewAllocationArea[kNewAreaEnd],
                   thread_page_conslimit);
}

cons_use old_conses(const gs_area& area) {
  return conses_in(area.cons_frontier, area.end,
                   [](uint64_t page) { return W(page + CONS_PAGE_FILL_OFFSET); });
}

// The lower bound is whichever of the allocation area and the scavenge target lies lower, so the
// test holds whichever way round the two are placed.
bool in_new_space(uint64_t g) {
  uint64_t lo = GsNewAllocationArea[kNewAreaStart] < GsNewScavengeToArea
                    ? GsNewAllocationArea[kNewAreaStart]
                    : GsNewScavengeToArea;
  return g >= lo && g < GsNewTop;
}

// Walks for the per-type counts.
struct counter {
  uint64_t* counts;
  uint64_t* sizes;
  void add(unsigned type, uint64_t bytes) {
    counts[type] += 1;
    sizes[type] += bytes;
  }
  void others(uint64_t from, uint64_t to) {
    heapwalk::old_others(from, to, false, 0, [&](uint64_t h) {
      // ausize_other counts 16-byte units, hence the factor to get bytes.
      if (!uncounted(W(h))) add(header_type(W(h)), ausize_other(P(h)) * 16);
    });
  }
  // Conses have no header to take a type from, so they go under index 1, at 16 bytes each.
  void conses(cons_use u) {
    counts[1] += u.used;
    sizes[1] += u.used * 16;
  }
  // Byte vectors flagged 8 are the collector's fillers, never counted.
  static bool uncounted(uint64_t h) { return header_type(h) == 0x7d && (header_flags(h) & 8); }
  // Follows the chain from first and stops at the first area at or above below. Zero for below
  // means no bound, and zero for first counts nothing.
  void old_areas(uint64_t first, uint64_t below = 0) {
    for (uint64_t a = first; a != 0 && (below == 0 || a < below); a = area_at(a).next) {
      gs_area& area = area_at(a);
      others(area.first_other, area.fill);
      conses(old_conses(area));
    }
  }
  // mode 0: every object and the conses; 1: only never-tenured others;
  // 2: others without that flag, and the conses.
  void new_space(int mode) {
    heapwalk::new_others(GsNewOther1, gs_bump_cell(), [&](uint64_t h) {
      bool pinned = (W(h - 8) & kFlagNeverTenure) != 0;
      // Mode 1 wants pinned objects and mode 2 the others, so comparing (mode == 1) with pinned
      // serves both. The flag is in the prefix word, 8 bytes before the header.
      if ((mode == 0 || (mode == 1) == pinned) && !uncounted(W(h))) add(header_type(W(h)), ausize_other(P(h)) * 16);
    });
    if (mode != 1) conses(new_conses());
  }
};

}  // namespace

extern "C" {

// A sign stays in force until the next one, and letters before any sign are set: "Bp-v" sets B and
// p, then clears v. Bits not named keep their value, and a null string changes nothing.
void gsgc_flag_init(const char* letters) {
  bool set = true;
  for (const char* p = letters; p != nullptr && *p != 0; ++p) {
    if (*p == '+' || *p == '-') {
      set = *p == '+';
      continue;
    }
    uint64_t bit = 0;
    for (const letter& l : kLetters)
      if (l.c == *p) bit = l.bit;
    if (bit == 0) {
      zylprintf("ignoring unrecognized -fg option: %c\n", *p);
      std::fflush(stdout);
      continue;
    }
    if (set) GsCtlFlags |= bit;
    else GsCtlFlags &= ~bit;
  }
}

// Clamps while the value is still signed, so -5 becomes 0 and not a huge unsigned number; 250
// becomes 99.
uint64_t GsPercentParam(int64_t value) { return uint64_t(clamp(value, 0, 99)); }

void GsReadCtl(uint64_t* data) {
  // Clears the whole vector first, so the words not assigned below, such as 11 and 13 to 19, read
  // as 0 and not as leftovers.
  for (uint64_t i = 0; i < kControlWords; ++i) data[i] = 0;
  data[0] = stamp_cell();
  data[1] = uint64_t(GsTenureLimit);
  data[2] = GsNewQuantum / 8192;
  data[3] = 8192;
  data[4] = GsMinFreeNewOther;
  data[5] = GsMinFreeNewPageSpace;
  data[6] = GsCtlFlags;
  data[7] = GsGenSpread;
  data[8] = GsMinFreeNewPercent;
  data[9] = GsExpFreeNewPercent;
  data[10] = GsExpFreeOldPercent;
  data[12] = getOpenOldFence();
}

// Takes the words in the layout GsReadCtl produces, so a vector can be read, changed in place and
// written back. Word 3, the page size, is ignored here.
int GsWriteCtl(const int64_t* data) {
  stamp_cell() = uint64_t(clamp(data[0], 0, kMaxStamp));
  GsTenureLimit = clamp(data[1], 0, kMaxStamp);
  int64_t pages = clamp(data[2], 2, kMaxQuantumPages);
  // Rounds an odd page count up to even: 3 gives (3 + 1) & ~1 = 4, while 4 gives 5 & ~1 = 4. The
  // upper limit is itself even, so rounding cannot pass it.
  GsNewQuantum = uint64_t((pages + 1) & ~int64_t{1}) * 8192;
  GsMinFreeNewOther = uint64_t(clamp(data[4], 0, kMaxFreeMinimum));
  GsMinFreeNewPageSpace = uint64_t(clamp(data[5], 0, kMaxFreeMinimum));
  GsCtlFlags = uint64_t(data[6]);
  GsGenSpread = uint64_t(clamp(data[7], 1, kMaxStamp));
  GsMinFreeNewPercent = GsPercentParam(data[8]);
  GsExpFreeNewPercent = GsPercentParam(data[9]);
  GsExpFreeOldPercent = GsPercentParam(data[10]);
  int64_t fence = data[12];
  int64_t now = int64_t(getOpenOldFence());
  // A negative fence counts back from the number of old areas: with 5 areas, -1 means 4, and -9 is
  // held at 0. Only this resolved index is compared with the present fence, so naming the same
  // place in either form requests no scavenge. The request itself gets the number as written.
  int64_t wanted = fence < 0 ? clamp(fence + int64_t(GsOldAreaCt), 0, INT64_MAX) : fence;
  if (wanted == now) return 0;
  gs_request_open_fence(fence);
  return 1;
}

// Fills four words: conses in use, a constant 0, bytes of other objects, and malloc bytes. The
// second and later areas are added to the new-space figures, so the new-space assignments must
// come first.
void GsCurAlloc(uint64_t* counts) {
  counts[0] = new_conses().used;
  counts[1] = 0;
  counts[2] = gs_bump_cell() - GsNewOther1;
  for (uint64_t a = GsOldAreas; a != 0; a = area_at(a).next) {
    gs_area& area = area_at(a);
    counts[0] += old_conses(area).used;
    counts[2] += area.fill - area.first_other;
  }
  counts[3] = total_malloc_bytes;
}

void GsReportAlloc(uint64_t* counts, int total) {
  GsCurAlloc(counts);
  if (!total) return;
  // Only the first three words have running totals in AllocToDate; the malloc figure stays the
  // current one.
  for (int i = 0; i < 3; ++i) counts[i] += AllocToDate[i];
}

// The result holds only until an area is added or removed, so the vector must be measured against
// a fresh value before GsBuildMap fills it. Three areas need 20 + 3 * 10 = 50 words.
uint64_t GsMapWords(void) {
  uint64_t n = 0;
  for (uint64_t a = GsOldAreas; a != 0; a = area_at(a).next) ++n;
  return kMapHeaderWords + kMapAreaWords * n;
}

// Writes as many area groups as the chain has and checks no length; the caller must supply
// GsMapWords() words. Without full, words 10 and 12 are 0 and the calls behind them are not made.
void GsBuildMap(uint64_t* data, int full) {
  cons_use nc = new_conses();
  data[0] = GsNewAllocationArea[kNewAreaStart];
  data[1] = GsNewSemiSize;
  data[2] = nc.newest_free;
  data[3] = nc.used;
  data[4] = zyl_pll;
  data[5] = zyl_pllend;
  data[6] = lisp_heap.reserved_end;
  data[7] = lisp_heap.start;
  data[8] = uint64_t(gs_budget_cell());
  data[9] = gs_bump_cell() - GsNewOther1;
  data[10] = full ? heap_gssbrk(0) : 0;
  data[11] = GsNewScavengeToArea;
  data[12] = full ? count_root_bits() : 0;
  data[13] = zylmalloc_heap.start;
  data[14] = zylmalloc_heap.brk;
  data[15] = zylmalloc_heap.reserved_end;
  data[16] = GsOpenOldAreaFence;
  data[17] = lisp_heap.desired_end;
  uint64_t n = 0;
  bool open = false;
  for (uint64_t a = GsOldAreas; a != 0; a = area_at(a).next, ++n) {
    gs_area& area = area_at(a);
    // Stays true once the fence area is reached, so that area and those after it in the chain
    // report their free figure, and earlier ones report 0.
    if (a == GsOpenOldAreaFence) open = true;
    uint64_t* w = data + kMapHeaderWords + kMapAreaWords * n;
    cons_use oc = old_conses(area);
    w[0] = a;
    w[1] = area.end - a;
    w[2] = area.cons_pages != 0 ? oc.newest_free : 0;
    // Counts 507 conses for each page and subtracts the free ones of the frontier page: 2 pages
    // with 7 free give 1014 - 7 = 1007.
    w[3] = area.cons_pages * 507 - w[2];
    w[4] = w[5] = w[7] = 0;
    w[6] = area.kind == kAreaCode ? 1 : 0;
    w[8] = open ? uint64_t(area.free) : 0;
    w[9] = area.fill - area.first_other;
  }
  // Tells the reader of the map how many ten-word groups follow the header.
  data[19] = n;
}

// The order of the tests decides the code: values that are not pointers give 0, then old areas,
// new space, stacks and the zyl_pll range are tried, and 1 is what remains.
uint64_t gsgc_pointer_storage_type(uint64_t v) {
  unsigned tag = tag_of(v);
  if (tag == 0 || tag == 8 || tag == TAG_IMMEDIATE) return make_fixnum(0);
  uint64_t g = object_start(v);
  if (heap_tag_p(tag)) {
    for (uint64_t a = GsOldAreas; a != 0; a = area_at(a).next)
      if (g >= a && g < area_at(a).end) return make_fixnum(2);
    if (in_new_space(g)) {
      // Conses must leave before the switch: they have no prefix word, so g - 8 would read a
      // neighbouring cons or the page header.
      if (tag == TAG_CONS) return make_fixnum(3);
      // Picks the code from the prefix flags shifted down by 16: 6 in those bits gives code 5, and
      // a combination not listed gives 4.
      switch ((W(g - 8) & kFlagsMask) >> 16) {
        case 0: return make_fixnum(3);
        case 6: return make_fixnum(5);
        case 0xa: return make_fixnum(6);
        case 0x14: return make_fixnum(7);
        case 0x16: return make_fixnum(8);
        default: return make_fixnum(4);
      }
    }
  }
  if (stack_allocated_p(g) || (savedstack_allocated_p && savedstack_allocated_p(g)))
    return make_fixnum(9);
  if (g > zyl_pll && g < zyl_pllend) return make_fixnum(10);
  return make_fixnum(1);
}

int gcstatsummary(uint64_t* out) {
  out[0] = GsUT;
  out[1] = new_copy / 16;
  out[2] = GsRecentTenures / 16;
  out[3] = global_gc_count;
  return 0;
}

// Adds to what the arrays already hold, so a caller wanting plain totals clears them first.
// Selectors 5, 6 and 9 and negative ones are answered before the world is stopped.
int gcs_type_counts(uint64_t* counts, uint64_t* sizes, int64_t selector) {
  counter c{counts, sizes};
  switch (selector) {
    case 5: get_nextf(counts, sizes); return 0;
    case 6: ggc_get_hole_count(counts, sizes); return 0;
    case 9: return 0;
    default: break;
  }
  if (selector < 0) return -1;
  // The walks need the other threads stopped: they allocate meanwhile.
  stopped_world stop;
  switch (selector) {
    case 0: c.old_areas(GsOldAreas); break;
    case 1: c.old_areas(GsOldAreas); c.new_space(0); break;
    case 2: c.new_space(0); break;
    case 3: c.new_space(1); break;
    case 4: c.new_space(2); break;
    // With a fence of 0, selector 7 has no area to start from and counts nothing, while selector 8
    // has no bound and counts every old area.
    case 7: c.old_areas(GsOpenOldAreaFence); break;
    case 8: c.old_areas(GsOldAreas, GsOpenOldAreaFence); break;
    default: c.old_areas(GsOldAreas); break;  // 10 and above: every old area
  }
  return 0;
}
}
