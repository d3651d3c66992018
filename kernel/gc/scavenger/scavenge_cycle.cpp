// The scavenge driver, its passes and the collection bracket
// (scavenge_cycle.h).
#include "kernel/gc/scavenger/heap_words.h"
#include "kernel/gc/scavenger/scavenge_cycle.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "global_table.h"
#include "kernel/diagnostics/event_log.h"
#include "kernel/gc/global/support_trace.h"
#include "kernel/gc/scavenger/code_chains.h"
#include "kernel/gc/scavenger/collector_errors.h"
#include "kernel/gc/scavenger/copying.h"
#include "kernel/gc/scavenger/external_slots.h"
#include "kernel/gc/scavenger/gc_request.h"
#include "kernel/gc/scavenger/lispstatic.h"
#include "kernel/gc/scavenger/root_bits.h"
#include "kernel/gc/scavenger/root_scan.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "kernel/gc/scavenger/scavenger_roots.h"
#include "kernel/gc/scavenger/space_policy.h"
#include "kernel/gc/scavenger/verifier.h"
#include "kernel/gc/scavenger/weak_chains.h"
#include "kernel/os/clocks.h"
#include "kernel/os/kernel_messages.h"
#include "kernel/startup/heaps.h"
#include "threadctl_offsets.h"
#include "type_table.h"

using namespace lisp;
using namespace gsw;

extern "C" {
uint64_t gs_requesting_thread = 0;
#ifdef ZYL_STRESS
uint64_t gs_global_every = 4;
#else
uint64_t gs_global_every = 0;
#endif
uint64_t gs_scavenges_since_global = 0;
#ifdef ZYL_STRESS
int gs_verify_collections = 1;
int gs_poison_vacated = 1;
#else
int gs_verify_collections = 0;
int gs_poison_vacated = 0;
#endif
void savefloat(void);
void restorefloat(void);
void dbh_bp_gc_done(void) {}
void zyl_map_failure(const char* text);
void global_gc(uint64_t request) __attribute__((weak));
int32_t ggc_pack(uint64_t keep) __attribute__((weak));
void ggc_sift(void) __attribute__((weak));
void gc_resize(uint64_t other_bytes, uint64_t code_bytes) __attribute__((weak));
}

namespace {

uint64_t& cell(unsigned k) { return global_cell(nilval, k); }
uint64_t& stamp_cell() { return cell(GC_GENERATION_STAMP); }

uint64_t tick_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

void progress(const char* text) {
  zylprintf("%s", text);
  std::fflush(stdout);
}

bool flag(uint64_t bits) { return (GsCtlFlags & bits) == bits; }

// Hook lists: each element a native function called with `arg`. Elements
// that are nil or heap references are skipped (calling them would jump into
// data), a 0xf0/0xf1 vector is called through its first data word; the walk
// stops after as many elements as any list in the heap can hold, so a
// circular list ends.
void run_hooks(unsigned k, int with_arg, int arg) {
  lisp_obj list = cell(k), hare = list;
  while (consp(list)) {
    lisp_obj e = object_words(list)[0];
    list = object_words(list)[1];
    uint64_t address = 0;
    unsigned tag = tag_of(e);
    if (tag == TAG_OTHER) {
      uint8_t type = header_type(*object_words(e));
      if ((type == TYPE_LONG_UB64_VECTOR || type == TYPE_LONG_SB64_VECTOR) &&
          vector_length(object_words(e)) != 0)
        address = object_words(e)[2];
    } else if (!heap_tag_p(tag) && tag != TAG_NIL) {
      address = e;
    }
    if (address != 0) {
      if (with_arg) reinterpret_cast<void (*)(int)>(address)(arg);
      else reinterpret_cast<void (*)()>(address)();
    }
    // The hare runs two conses per element: meeting it again ends a circle.
    for (int i = 0; i < 2 && consp(hare); ++i) hare = object_words(hare)[1];
    if (consp(hare) && hare == list) break;
  }
}

}  // namespace

extern "C" {

void setGsNewFrom(void) {
  GsNewFromArea.end = GsNewAllocationArea[kNewAreaEnd];
  GsNewFromArea.first_other = GsNewOther1;
  GsNewFromArea.fill = gs_bump_cell();
  GsNewFromArea.cons_frontier = GsNewAllocationArea[kNewAreaConsFrontier];
  GsNewFromArea.pagemap_base = GsNewPagemap;
  GsNewFrom_other1 = GsNewOther1;
  GsNewFromEnd = GsNewFromArea.end;
}

void last_scavenge_cleanup(void) {
  uint64_t s = stamp_cell();
  uint64_t page = GsGenConsPage[s < 25 ? s : 25];
  if (page != 0) xxGsAllocConsPage = page;
}

int require_new_cons(uint64_t generation) {
  uint64_t g = generation < 25 ? generation : 25;
  uint64_t page = GsGenConsPage[g];
  if (page != 0 && W(page + CONS_PAGE_FILL_OFFSET) != W(page + CONS_PAGE_LIMIT_OFFSET)) return 1;
  page = conspage_from_new();
  if (page == 0) return 0;
  W(page + CONS_PAGE_GENERATION_OFFSET) = g;
  GsGenConsPage[g] = page;
  return 1;
}

void init_ut(void) {
  prev_run_time = prev_gc_time = 0;
  prev_gc_time_nat = 0;
  for (uint64_t& w : gcutime) w = 0;
  GsFminor = GsFmajor = 0;
  gspid = uint64_t(getpid());
}

void computeut(int global) {
  uint64_t real = tick_ms() - (global ? global_start_time : scavenge_start_time);
  // One reading of the process's times. The collector's are the totals the
  // controller's timing brackets keep around each phase of a collection (a
  // collection served without a controller adds none).
  sy_mrtimes();
  double run = double(s_usec) * 1e6 + double(s_uusec);
  int64_t gc_us = s_gcusec * 1000000 + s_gcuusec;
  uint64_t gc_nat = uint64_t(gc_us > 0 ? gc_us : 0);
  double gc = double(gc_nat);
  double d = run - prev_run_time;
  if (d <= 0) d = 1;
  double outside = (run - prev_run_time) - (gc - prev_gc_time);
  if (outside < 0) outside = 0;
  GsUT = uint64_t(outside * 100 / d);
  if (flag(kCtlProgress | kCtlStats)) {
    uint64_t cpu = (gc_nat - prev_gc_time_nat + 500) / 1000;
    uint64_t sum = new_copy + old_copy + zylmalloc_frees;
    if (flag(kCtlVerbose)) {
      zylprintf(" ms cpu/real: %d/%d,", int(cpu), int(real));
      zylprintf(" eff: %d%%, new copy: %d + tenure: %d +  zylmalloc free: %d = %d\n", int(GsUT),
                int(new_copy), int(old_copy), int(zylmalloc_frees), int(sum));
    } else {
      zylprintf("ms=%d/%d ", int(cpu), int(real));
      zylprintf("E=%d%% N=%d T+=%d A-=%d", int(GsUT), int(new_copy), int(old_copy),
                int(zylmalloc_frees));
    }
    std::fflush(stdout);
  }
  GsRecentTenures += old_copy;
  prev_run_time = run;
  prev_gc_time = gc;
  prev_gc_time_nat = gc_nat;
}

// Allocation counts: conses and bytes handed out in the allocation half.
void GsAdjTotAlloc(int add) {
  uint64_t conses = (GsNewAllocationArea[kNewAreaEnd] - GsNewAllocationArea[kNewAreaConsFrontier]) / 16;
  uint64_t bytes = gs_bump_cell() - GsNewOther1;
  if (add) {
    AllocToDate[0] += conses;
    AllocToDate[2] += bytes;
  } else {
    AllocToDate[0] -= conses;
    AllocToDate[2] -= bytes;
  }
}

void GsNoteFailedSbrkError(uint64_t need, uint64_t oldreq, uint64_t bmap, uint64_t sbrkamt,
                           uint64_t hlimit, uint64_t failcode) {
  GsLastFailedSbrk_need = need;
  GsLastFailedSbrk_oldreq = oldreq;
  GsLastFailedSbrk_bmap = bmap;
  GsLastFailedSbrk_sbrkamt = sbrkamt;
  GsLastFailedSbrk_hlimit = hlimit;
  GsLastFailedSbrk_failcode = failcode;
  GsLastFailedSbrk_GsSeqNo = GsSeqNo;
}

void GsEnter(int global) {
  GsSeqNo += 1;
  (global ? global_start_time : scavenge_start_time) = tick_ms();
  run_hooks(GC_BEFORE_GC_HOOKS, 1, global);
  if (!InScavenge) prelink_stacks();
  if (gs_verify_collections) gs_verify_heap("before a collection");
  GsAdjTotAlloc(1);
}

int GsExit(uint64_t needed, int global) {
  GsAdjTotAlloc(0);
  computeut(global);
  if (flag(kCtlProgress)) progress(flag(kCtlStats) ? "\n" : "done\n");
  cell(GC_GC_TICK) += make_fixnum(1);
  if (flag(kCtlAdvanceStamp) && GsInGlobalGc == 0) {
    uint64_t s = ++stamp_cell();
    if (int64_t(s) - int64_t(GsGenSpread) > GsTenureLimit) GsTenureLimit = int64_t(s) - int64_t(GsGenSpread);
  }
  GsInGlobalGc = 0;
  if (GsFailedSbrk != 0) {
    int64_t& budget = gs_budget_cell();
    GsMinFreeOldOther = GsMinFreeOldCode = 0;
    budget += int64_t(GsNewHidden);
    GsNewHidden = 0;
    if (budget + int64_t(GsNewReserve) < 50000)
      gserror("Couldn't get %lld bytes from operating system", GsFailedSbrk, 1);
    if (budget < 50000) {
      GsNewReserve -= uint64_t(50000 - budget);
      budget = 50000;
    }
    uint64_t failed = GsFailedSbrk, hlimit = GsFailedHlimit, oldreq = GsOldExpansion;
    GsFailedSbrk = GsOldExpansion = GsNewExpansion = GsFailedHlimit = 0;
    zyl_map_failure("expand lisp heap");
    GsNoteFailedSbrkError(needed, oldreq, 0, failed, hlimit, uint64_t(GsSbrkFailCode));
    if (gs_verify_collections) gs_verify_heap("after a collection");
    return 0;
  }
  if (gs_verify_collections) gs_verify_heap("after a collection");
  run_hooks(GC_AFTER_GC_HOOKS, 0, 0);
  return 1;
}

// Fills the half just evacuated with int3 bytes (a word of them has tag 0xc,
// which no reference uses): a stale reference or return address fails at
// its next use. Not where an old area was made of the half.
static void poison_vacated_half() {
  uint64_t lo = GsNewScavengeToArea, hi = lo + GsNewSemiSize;
  for (uint64_t a = GsOldAreas; a != 0; a = reinterpret_cast<gs_area*>(a)->next)
    if (a < hi && reinterpret_cast<gs_area*>(a)->end > lo) return;
  std::memset(reinterpret_cast<void*>(lo), 0xcc, GsNewSemiSize);
}

void scavenge1(uint64_t needed) {
  mp_log_scavenge();
  if (InScavenge) gserror("Scavenger invoked itself recursively.", 0, 1);
  InScavenge = 1;
  ScavengeCt += 1;
  if (ScavengeCt == ScavengeSelect) gsbp_dummy = 1;
  if (flag(kCtlProgress)) {
    if (GsInGlobalGc) progress("..subordinate ");
    zylprintf(flag(kCtlVerbose) ? "scavenging(%d)..." : "gc(%d): ", int(ScavengeCt));
    std::fflush(stdout);
  }
  if (!flag(kCtlHide)) {
    gs_budget_cell() += int64_t(GsNewHidden);
    GsNewHidden = 0;
  }
  old_copy = 0;
  zylmalloc_frees = 0;
  int64_t c = int64_t(stamp_cell()) - GsTenureLimit;
  if (c < 0) c = 0;
  stamp_cell() = uint64_t(c);
  // Bounded: a pass repeats only while growth helps and none failed.
  for (unsigned passes = 0;; ++passes) {
    new_copy = 0;
    setGsNewFrom();
    GsCodeTenuresWaiting = GsOtherTenuresWaiting = GsConsTenuresWaiting = 0;
    cut_svvector_chains();
    build_code_tree();
    W(GsSVC_tail) = 0;
    uint64_t top_page = GsNewAllocationArea[kNewAreaEnd] - GS_PAGE_BYTES;
    int64_t g = int64_t(W(top_page + CONS_PAGE_GENERATION_OFFSET)) - GsTenureLimit;
    stamp_cell() = uint64_t(g < 0 ? 0 : g);
    pre_adjust_areas();
    stamp_cell() = uint64_t(c);
    tenurecatchup_init();
    copycatchup_init();
    GsWeakChain = 0;
    scavenge_per_thread_setup();
    scan_stacks(checknslot, checkretaddr, 1, 0);
    scavenge_globals();
    scan_external_slots(checknslot);
    scan_rootset_entries();
    copycatchup_cons();
    while (copycatchup_other() || tenurecatchup_cons() || tenurecatchup_other() ||
           tenurecatchup_finalizations())
      copycatchup_cons();
    scan_weak_chain();
    scan_sysvectors();
    free_dead_lispstatic();
    post_adjust_areas();
    stamp_cell() = uint64_t(c);
    GsTenureLimit = 0;
    gs_bytes_copied += new_copy;
    if (GsFailedSbrk != 0 || GsInGlobalGc == 1 || passes >= 8 || !gsgc_short_space(needed, uint64_t(c)))
      break;
  }
  if (flag(kCtlProgress)) {
    if (flag(kCtlVerbose)) progress(flag(kCtlStats) && !GsInGlobalGc ? "done" : "done\n");
    else if (GsInGlobalGc) progress("\n");
  }
  gs_bytes_copied += old_copy;
  if (flag(kCtlBreakEnd)) gsbp_dummy = 1;
  if (gs_poison_vacated) poison_vacated_half();
  InScavenge = 0;
}

void scavenge(uint64_t needed) {
  precise_r_verify = 1;
  // A global collection asked for (or, in the stress tree, every fourth
  // collection) runs in place of the scavenge.
  if (global_gc && gs_global_every != 0 && ++gs_scavenges_since_global >= gs_global_every) {
    gs_scavenges_since_global = 0;
    GsCtlFlags |= kCtlGlobalNext;
  }
  if (global_gc && !InScavenge && (GsCtlFlags & kCtlGlobalNext)) {
    global_gc(needed);
    serve_tether_request();
    return;
  }
  // A need beyond what the heap could ever grow to ends as a failed growth
  // after one ordinary scavenge; the policy arithmetic never sees it.
  uint64_t reservation = lisp_heap.reserved_end - lisp_heap.start;
  if (reservation != 0 && needed > reservation) {
    scavenge(0);
    GsNoteFailedSbrkError(needed, 0, 0, needed, 0, 2);
    return;
  }
  savefloat();
  // A fence move a control write asked for acts before anything is tenured.
  gs_apply_pending_fence();
  for (unsigned rounds = 0;; ++rounds) {
    if (flag(kCtlGlobalNext)) {
      global_gc(needed);
    } else {
      GsEnter(0);
      scavenge1(needed);
      last_scavenge_cleanup();
      if (!GsExit(needed, 0)) break;
    }
    if (require_new_cons(stamp_cell()) && uint64_t(gs_budget_cell()) >= needed) break;
    // A need the space policy cannot meet ends as a failed growth, not as
    // a loop with the world stopped.
    if (rounds >= 3) {
      GsNoteFailedSbrkError(needed, 0, 0, needed, 0, 2);
      break;
    }
    last_scavenge_cleanup();
  }
  serve_tether_request();
  restorefloat();
}

// ---- requests ---------------------------------------------------------------------

// The controller's entry: the world is stopped and every thread that entered
// Lisp is registered, so the stacks scanned are the registry's.
void scavenge_all(uint64_t needed) {
  uint64_t saved = gs_requesting_thread;
  gs_requesting_thread = 0;
  scavenge(needed);
  gs_requesting_thread = saved;
}

void gs_serve_gc_request(uint64_t tb) {
  uint64_t code = W(tb + THREAD_BLOCK_GC_REQUEST_CODE_OFFSET);
  uint64_t arg1 = W(tb + THREAD_BLOCK_GC_REQUEST_ARG1_OFFSET);
  uint64_t saved = gs_requesting_thread;
  gs_requesting_thread = tb;
  if (code == 3 && global_gc) {
    global_gc(0);
  } else if (code == 1 || code == 2 || code == 3) {
    scavenge(code == 1 ? arg1 : 0);
  } else if (code == 4 && ggc_pack) {
    W(tb + THREAD_BLOCK_GC_REQUEST_ARG2_OFFSET) = uint64_t(int64_t(ggc_pack(arg1)));
  } else if (code == 5 && ggc_sift) {
    ggc_sift();
  } else if (code == 6 && gc_resize) {
    gc_resize(arg1, W(tb + THREAD_BLOCK_GC_REQUEST_ARG2_OFFSET));
  }
  gs_requesting_thread = saved;
  // Read meanwhile by the requester's own wait for release, as a hint.
  std::atomic_ref<uint64_t>(W(tb + THREAD_BLOCK_GC_REQUEST_CODE_OFFSET)).store(0, std::memory_order_relaxed);
}
}

namespace {
// The stand-in request serves on the calling thread through this collector.
[[maybe_unused]] const bool installed = (set_gc_request_collector(gs_serve_gc_request), true);
}  // namespace
