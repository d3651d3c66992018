// The space policy (space_policy.h): growth, move, shrink and flip of new
// space, the aging area, hiding and revealing, the open-old-area fence and
// pinning in new space.
#include "kernel/gc/scavenger/heap_words.h"
#include "kernel/gc/scavenger/space_policy.h"

#include <atomic>
#include <cstdio>

#include "global_table.h"
#include "kernel/gc/scavenger/page_prefault.h"
#include "kernel/gc/scavenger/root_bits.h"
#include "kernel/gc/scavenger/scavenge_cycle.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "kernel/os/kernel_messages.h"
#include "kernel/startup/heaps.h"
#include "type_table.h"

using namespace lisp;
using namespace gsw;

extern "C" {
uint64_t (*gs_policy_sbrk)(int64_t delta) = heap_gssbrk;
int64_t GsWorstCasePagesize(void);
}

namespace {

uint64_t& cell(unsigned k) { return global_cell(nilval, k); }
bool flag(uint64_t bits) { return (GsCtlFlags & bits) == bits; }

// Bytes of conses and of other objects waiting for old space above which new
// growth waits for the old growth of the next pass.
constexpr uint64_t kTenuresFirst = 64000;
// Tenured since the last global collection above which letter g turns an old
// growth into a global collection.
constexpr uint64_t kRecentTenuresForGlobal = 0x40000;

void say(const char* text) {
  zylprintf("%s", text);
  std::fflush(stdout);
}

// The growth message: long form with letter v, only with letters p and s.
void growth_message(bool moved) {
  if (!flag(kCtlProgress | kCtlStats)) return;
  bool v = flag(kCtlVerbose);
  bool old = GsOldExpansion != 0, neu = GsNewExpansion != 0;
  if (!moved) {
    if (old && neu) say(v ? "expanding old and new space..." : "XOXN-");
    else if (old) say(v ? "expanding old space..." : "XO-");
    else say(v ? "expanding new space..." : "XN-");
  } else {
    if (old && neu) say(v ? "expanding old and new space, moving newspace..." : "XOXMN-");
    else if (old && !neu) say(v ? "expanding old space, moving newspace..." : "XOMN-");
    else say(v ? "expanding and moving new space..." : "XMN-");
  }
}

void set_fence(uint64_t lo) {
  GsNewFence = lo;
  GsNewFenceLV = lo + 16;
  scavenge_setfence(lo);
  globs[2] = lo;
}

void plain_flip(uint64_t a, uint64_t s) {
  GsNewTopLV = GsNewTop + 16;
  GsNewAreaSetup(GsNewScavengeToArea, s);
  GsNewScavengeToArea = a;
}

// A growth of `amount` the break refused: no aging area, the top as it was
// (the break may have moved when only the root bitmap could not grow), the
// failure recorded for GsExit, and the plain flip.
void failed_growth(uint64_t amount, uint64_t top, uint64_t a, uint64_t s) {
  GsNewTop = top;
  GsAgingArea = 0;
  GsAgingAreaSize = 0;
  GsFailedSbrk = amount;
  plain_flip(a, s);
}

std::atomic<int64_t> pending_fence{-1};
std::atomic<bool> fence_pending{false};

}  // namespace

extern "C" {

uint64_t scavenge_setfence(uint64_t address) {
  cell(GC_NEW_SPACE_FENCE) = address;
  return address;
}

int limited_setbrk(uint64_t bytes, uint64_t* out) {
  uint64_t old = gs_policy_sbrk(0);
  if (old == ~uint64_t{0} || bytes > lisp_heap.reserved_end - old) return -1;
  uint64_t wanted = old + bytes - GsOldAreas;
  if (gs_policy_sbrk(int64_t(bytes)) != old) return -1;
  *out = old + bytes;
  if (wanted <= maxheapsize) return 0;
  if (allocate_new_bmap(wanted)) return 0;
  GsFailedHlimit = maxheapsize;
  return -1;
}

int64_t gsgc_min_newavl(uint64_t needed, int expand) {
  int64_t used = int64_t(gs_bump_cell() - GsNewOther1) +
                 int64_t(GsNewAllocationArea[kNewAreaEnd] - GsNewAllocationArea[kNewAreaConsFrontier]);
  int64_t a = int64_t(needed) + used;
  int64_t m1 = a / int64_t(100 - GsMinFreeNewPercent) * 100;
  int64_t m2 = a + int64_t(GsMinFreeNewPageSpace + GsMinFreeNewOther);
  int64_t min = (m1 > m2 ? m1 : m2) - used;
  if (!expand) return min;
  int64_t budget = gs_budget_cell();
  int64_t target = a / int64_t(100 - GsExpFreeNewPercent) * 100 - budget - a;
  int64_t grow = min - budget > target ? min - budget : target;
  return 2 * grow;
}

int gsgc_short_space(uint64_t needed, uint64_t) {
  int result = 0;
  // 1. Free room the open old areas should keep.
  if (GsMinFreeOldOther != 0 || GsMinFreeOldCode != 0) {
    int64_t other = int64_t(GsMinFreeOldOther), code = int64_t(GsMinFreeOldCode);
    for (uint64_t a = GsOpenOldAreaFence; a != 0 && (other > 0 || code > 0); a = area_at(a).next) {
      if (area_at(a).kind == kAreaCode) code -= area_at(a).free;
      else other -= area_at(a).free;
    }
    if (other > 0) {
      GsOtherTenuresWaiting += uint64_t(other);
      result = 1;
    }
    if (code > 0) {
      GsCodeTenuresWaiting += uint64_t(code);
      result = 1;
    }
  }
  // 2, 3. Old growth: others and conses first, else code vectors.
  if (GsConsTenuresWaiting != 0 || GsOtherTenuresWaiting != 0) {
    GsOldAreaType = 0;
    uint64_t x = GsOtherTenuresWaiting + ((GsConsTenuresWaiting + 506) / 507) * 8192 + 184;
    GsOldExpansion = x / (100 - GsExpFreeOldPercent) * 100;
    GsOldExpansion += (GsOldExpansion >> 13) * 8 + 1;
  } else if (GsOldCodeReq != 0 || GsCodeTenuresWaiting != 0) {
    GsOldAreaType = 1;
    uint64_t x = GsCodeTenuresWaiting != 0 ? GsCodeTenuresWaiting + GsMinFreeOldCode + 184
                                           : GsOldCodeReq + 184;
    GsOldExpansion = x + (x >> 13) * 4 + 1;
  }
  // 4. Letter g: a global collection instead of old growth.
  if (GsInGlobalGc == 0 && GsOldExpansion > 0 && GsRecentTenures > kRecentTenuresForGlobal &&
      flag(kCtlForceGlobal)) {
    if (flag(kCtlProgress)) say("Forcing a global gc\n");
    GsCtlFlags |= kCtlGlobalNext;
    GsOldExpansion = 0;
    result = 0;
  }
  // 5. New space.
  uint64_t d = needed;
  if (!require_new_cons(gs_generation_stamp() + 1)) d += 8192;
  int64_t min = gsgc_min_newavl(d, 0);
  int64_t& budget = gs_budget_cell();
  bool talk = flag(kCtlProgress | kCtlStats | kCtlVerbose);
  if (budget < min && budget + int64_t(GsNewHidden) >= min) {
    uint64_t r = (uint64_t(min - budget) + 8191) & ~uint64_t{8191};
    if (r > GsNewHidden) r = GsNewHidden;
    GsNewHidden -= r;
    budget += int64_t(r);
    if (talk) zylprintf("revealing %lld bytes in newspace...", static_cast<long long>(r));
  } else if (budget + int64_t(GsNewHidden) < min) {
    budget += int64_t(GsNewHidden);
    GsNewHidden = 0;
    // With no global collection due, no code waiting and many conses and
    // others waiting, the old growth of the next pass comes first: it takes
    // them out of new space, and new space grows later only if still short.
    bool old_first = (GsCtlFlags & kCtlGlobalNext) == 0 && GsCodeTenuresWaiting == 0 &&
                     GsConsTenuresWaiting * 16 + GsOtherTenuresWaiting >= kTenuresFirst;
    if (!old_first) GsNewExpansion = uint64_t(gsgc_min_newavl(d, 1));
    if (talk) std::fflush(stdout);
    return 1;
  } else if (flag(kCtlHide) && budget - min >= 8192) {
    uint64_t excess = uint64_t(budget - min);
    budget = min;
    GsNewHidden += excess;
    if (talk) zylprintf("hiding %lld bytes of newspace...", static_cast<long long>(excess));
  }
  if (talk) std::fflush(stdout);
  return result || (GsOldCodeReq != 0 && GsInGlobalGc == 0);
}

void pre_adjust_areas(void) {
  GsFailedSbrk = 0;
  GsSbrkFailCode = 0;
  if (GsInGlobalGc == 1) GsOldExpansion = 0;
  uint64_t a = GsNewAllocationArea[kNewAreaStart];
  uint64_t s = GsNewSemiSize;
  if (GsNewExpansion != 0 || GsOldExpansion != 0) {
    uint64_t q = GsNewQuantum;
    GsNewExpansion = (GsNewExpansion + q - 1) / q * q;
    GsOldExpansion = (GsOldExpansion + q - 1) / q * q;
    uint64_t brk = gs_policy_sbrk(0);
    if (brk == GsNewTop && a < GsNewScavengeToArea) {
      // In place: [A, A + old growth) becomes an old area once the from-half
      // is evacuated; new space is the rest up to the grown break.
      if (GsOldExpansion != 0) {
        GsAgingArea = a;
        GsAgingAreaSize = GsOldExpansion;
      }
      uint64_t e = GsOldExpansion + GsNewExpansion, top = GsNewTop;
      if (limited_setbrk(e, &GsNewTop) != 0) return failed_growth(e, top, a, s);
      GsNewTopLV = GsNewTop + 16;
      growth_message(false);
      uint64_t h = ((GsNewTop - a - GsOldExpansion) / 2) & ~uint64_t{GS_PAGE_BYTES - 1};
      GsNewAreaSetup(a + GsOldExpansion + h, h);
      GsNewScavengeToArea = a + GsOldExpansion;
      GsNewExpansion = GsOldExpansion = 0;
      return;
    }
    if (brk != GsNewTop && brk != ~uint64_t{0}) {
      // The heap grew above new space: new space moves above the break and
      // all of the present new space becomes an old area.
      uint64_t page = uint64_t(GsWorstCasePagesize());
      uint64_t pad = (brk + page - 1) / page * page - brk, top = GsNewTop, padded = 0;
      if (pad != 0 && limited_setbrk(pad, &padded) != 0) return failed_growth(pad, top, a, s);
      brk += pad;
      GsAgingArea = a < GsNewScavengeToArea ? a : GsNewScavengeToArea;
      GsAgingAreaSize = 2 * s;
      uint64_t e = 2 * s + GsNewExpansion;
      if (limited_setbrk(e, &GsNewTop) != 0) return failed_growth(e, top, a, s);
      GsNewTopLV = GsNewTop + 16;
      growth_message(true);
      GsNewAreaSetup(brk, ((GsNewTop - brk) / 2) & ~uint64_t{GS_PAGE_BYTES - 1});
      GsNewScavengeToArea = brk + GsNewSemiSize;
      GsNewExpansion = GsOldExpansion = 0;
      return;
    }
    // The allocation half is the upper one: the growth waits one flip.
  }
  if (GsOldShrinkage != 0 || GsNewShrinkage != 0) {
    GsNewAreaSetup(GsNewScavengeToArea - GsOldShrinkage, s - GsNewShrinkage);
    GsNewScavengeToArea = GsNewAllocationArea[kNewAreaEnd];
    return;
  }
  plain_flip(a, s);
}

void post_adjust_areas(void) {
  if (GsOldShrinkage != 0 || GsNewShrinkage != 0) {
    uint64_t delta = GsOldShrinkage + 2 * GsNewShrinkage;
    GsOldShrinkage = GsNewShrinkage = 0;
    set_fence(GsNewAllocationArea[kNewAreaStart]);
    gs_policy_sbrk(-int64_t(delta));
    gs_prefault_forget(GsNewTop - delta, GsNewTop);
    GsNewTop -= delta;
    GsNewTopLV -= delta;
    return;
  }
  if (GsAgingAreaSize != 0) {
    if (GsOldAreaType == 1) {
      GsOldAreaSetup(GsAgingArea, GsAgingAreaSize, kAreaCode);
      GsCodeTenuresWaiting = 0;
      GsOldAreaType = 0;
    } else {
      GsOldAreaSetup(GsAgingArea, GsAgingAreaSize, kAreaOther);
      GsOtherTenuresWaiting = GsConsTenuresWaiting = 0;
    }
    GsAgingAreaSize = 0;
    uint64_t start = GsNewAllocationArea[kNewAreaStart];
    set_fence(start < GsNewScavengeToArea ? start : GsNewScavengeToArea);
  }
}

// ---- fence between closed and open old areas ---------------------------------

void setOpenOldFence(int64_t n) {
  if (n < 0) {
    n += int64_t(GsOldAreaCt);
    if (n < 0) n = 0;
  }
  uint64_t count = 0;
  for (uint64_t a = GsOldAreas; a != 0; a = area_at(a).next) ++count;
  if (uint64_t(n) >= count) return;
  uint64_t remembered = GsOldAreas;
  uint64_t a = GsOldAreas;
  for (int64_t i = 0; i < n; ++i, a = area_at(a).next) {
    gs_area& area = area_at(a);
    if (area.kind != kAreaCode) remembered = a;
    // Closed: each cons page keeps its used end, the area its lowest page.
    uint64_t lowest = 0;
    for (uint64_t page = area.end - kPage; page >= area.cons_frontier && page >= a; page -= kPage) {
      W(page + CONS_PAGE_FENCE_FILL_OFFSET) = W(page + CONS_PAGE_FILL_OFFSET);
      lowest = page;
    }
    area.lowest_cons_page = lowest;
  }
  if (area_at(a).kind != kAreaCode) remembered = a;
  GsOpenOldAreaFence = remembered;
  GsOldSmallOtherArea = GsOldBigOtherArea = remembered;
  GsOldCodeArea = 0;
  for (uint64_t c = area_at(remembered).next; c != 0; c = area_at(c).next)
    if (area_at(c).kind == kAreaCode) {
      GsOldCodeArea = c;
      break;
    }
  if (GsOldConsPage != 0 && GsOldConsPage < remembered) {
    // The next tenured cons takes a page in open space.
    GsOldPageArea = remembered;
    uint64_t& fill = W(GsOldConsPage + CONS_PAGE_FILL_OFFSET);
    uint64_t limit = W(GsOldConsPage + CONS_PAGE_LIMIT_OFFSET);
    for (; fill < limit; fill += 16) W(fill) = W(fill + 8) = nilval;
  }
}

uint64_t getOpenOldFence(void) {
  uint64_t i = 0;
  for (uint64_t a = GsOldAreas; a != 0; a = area_at(a).next, ++i)
    if (a == GsOpenOldAreaFence) return i;
  return 0;
}

void gs_request_open_fence(int64_t n) {
  pending_fence.store(n, std::memory_order_relaxed);
  fence_pending.store(true, std::memory_order_release);
}

int gs_open_fence_pending(void) { return fence_pending.load(std::memory_order_acquire) ? 1 : 0; }

void gs_apply_pending_fence(void) {
  if (!fence_pending.exchange(false, std::memory_order_acq_rel)) return;
  setOpenOldFence(pending_fence.load(std::memory_order_relaxed));
}

// ---- new space ------------------------------------------------------------------

uint64_t GsNewspaceFullness(void) {
  if (GsNewSemiSize == 0) return 0;
  int64_t budget = gs_budget_cell();
  if (budget < 0) budget = 0;
  return uint64_t(budget) * 20 / GsNewSemiSize;
}

namespace {
// The prefix flags word of an other object of the allocation half, or null.
uint64_t* pinnable_prefix(uint64_t ref) {
  unsigned tag = tag_of(ref);
  if (tag != TAG_OTHER && tag != TAG_SYMBOL && tag != TAG_REMOTE) return nullptr;
  uint64_t header = object_start(ref);
  if (header < GsNewOther1 || header >= GsNewAllocationArea[kNewAreaEnd]) return nullptr;
  return P(header - 8);
}
}  // namespace

uint64_t GsgcPanify(uint64_t ref) {
  uint64_t* flags = pinnable_prefix(ref);
  if (flags == nullptr || header_type(W(object_start(ref))) == TYPE_CODE_VECTOR) return nilval;
  __atomic_fetch_or(flags, kFlagNeverTenure, __ATOMIC_RELAXED);
  return cell(GC_T);
}

uint64_t GsgcUnpanify(uint64_t ref) {
  uint64_t* flags = pinnable_prefix(ref);
  if (flags == nullptr) return nilval;
  // A weak vector or finalization that could be tenured would turn strong.
  if (__atomic_load_n(flags, __ATOMIC_RELAXED) & (kFlagWeak | kFlagFinalization)) return nilval;
  __atomic_fetch_and(flags, ~kFlagNeverTenure, __ATOMIC_RELAXED);
  return cell(GC_T);
}

__attribute__((weak)) void global_gc(uint64_t request) {
  GsCtlFlags &= ~uint64_t{kCtlGlobalNext};
  GsRecentTenures = 0;
  GsEnter(1);
  scavenge1(request);
  last_scavenge_cleanup();
  GsExit(request, 1);
}
}
