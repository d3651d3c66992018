// The global collection driver, its statistics and timings (global_gc.h).
#include "kernel/gc/global/global_gc.h"

#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "global_table.h"
#include "kernel/gc/global/adjust_pass.h"
#include "kernel/gc/global/compaction.h"
#include "kernel/gc/global/gc_packets.h"
#include "kernel/gc/global/ggc_globals.h"
#include "kernel/gc/global/mark_pass.h"
#include "kernel/gc/scavenger/collector_errors.h"
#include "kernel/gc/scavenger/heap_words.h"
#include "kernel/gc/scavenger/lispstatic.h"
#include "kernel/gc/scavenger/scavenge_cycle.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "kernel/gc/scavenger/verifier.h"
#include "kernel/os/clocks.h"
#include "kernel/os/kernel_messages.h"
#include "kernel/threads/thread_registry.h"

using namespace gsw;

extern "C" {
// Drives a whole collection on the calling thread: each pass leaves its result in shared globals,
// chiefly the mark bitmap and the end of the collected range, for the passes after it, so their
// order is fixed. One estimate decides whether the compaction passes run, and both outcomes join
// again at the root set rebuild and the final scavenge. Beside the driver, a pair of timing calls
// brackets collector work and adds the resource use between them to running totals.
int64_t rsgc_monitor[8] = {100, 0, 0xffffff, 8192, 0, 0, 0, 0};
uint64_t global_gc_count = 0, mark_pass_count = 0, ggc_pause_count = 0, ggc_total_pause_ms = 0,
         ggc_max_pause_ms = 0;
int64_t ggc_last_estimate = 0;
uint64_t ggc_last_compacted = 0;
double ggc_phase_ms[6];
double ggc_compaction_ms[4];
double ggc_controller_cpu_ms = 0;
int64_t gcpfmajor = 0, gcpfminor = 0;
// Laid out as get_gc_resource_usage fills it: minor faults, major faults, then user seconds and
// microseconds, then system seconds and microseconds, as end_timing_gc reads them.
int64_t starttime[6];
void ggc_dbh_bpt(void) {}
}

namespace {

uint64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Each reading is cut to whole milliseconds, so a span from 5.9 to 6.1 ms counts as 1 and one from
// 5.1 to 5.9 as 0.
uint64_t tick_ms() { return monotonic_ns() / 1000000; }

bool progress() { return (GsCtlFlags & kCtlProgress) != 0; }

double thread_cpu_ms() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Wall-clock milliseconds of the driver's phases, for benchmarks.
struct phase_clock {
  double* out;
  timespec last{};
  explicit phase_clock(double* laps) : out(laps) { clock_gettime(CLOCK_MONOTONIC, &last); }
  // The same reading ends this lap and starts the next, so no time falls between laps.
  void lap(int k) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    out[k] = double(now.tv_sec - last.tv_sec) * 1e3 + double(now.tv_nsec - last.tv_nsec) / 1e6;
    last = now;
  }
};

void say(const char* text) {
  if (!progress()) return;
  zylprintf("%s", text);
  std::fflush(stdout);
}

// The formats must take one, two and three ints in that order; 1,234,567 is split into 1, 234 and
// 567.
void print_ms(int64_t v, const char* a, const char* b, const char* c) {
  if (v < 1000) zylprintf(a, int(v));
  else if (v < 1000000) zylprintf(b, int(v / 1000), int(v % 1000));
  else zylprintf(c, int(v / 1000000), int(v % 1000000 / 1000), int(v % 1000));
}

// Closes a phase's progress line with its CPU times.
void phasedone(int64_t* times, bool newline, uint64_t phase_start) {
  int64_t pu = times[0], ps = times[1];
  // The times are replaced even with progress messages off, so the next call measures from here.
  sy_rtimes_smp(0, times);
  if (!progress()) return;
  int64_t du = times[0] - pu, ds = times[1] - ps;
  zylprintf("done");
  print_ms(du, "(%d+", "(%d,%03d+", "(%d,%03d,%03d+");
  print_ms(ds, "%d)", "%d,%03d)", "%d,%03d,%03d)");
  if (phase_start != 0) {
    uint64_t c = tick_ms() - phase_start;
    // A phase shorter than one clock tick has c equal to 0 and is shown as 100% instead of
    // dividing by zero.
    zylprintf("cpu utilization=%d%%", c == 0 ? 100 : int(((du + ds) * 100 + 50) / int64_t(c)));
  }
  if (newline) {
    zylprintf(".\n");
    std::fflush(stdout);
  }
}

// Under the verifier: the bitmap equals the dormant marker's rebuild.
void verify_bitmap() {
  std::vector<uint8_t> parallel(ggc_mark_bitmap, ggc_mark_bitmap + ggc_mark_bitmap_bytes);
  std::memset(ggc_mark_bitmap, 0, ggc_mark_bitmap_bytes);
  clear_lispstatic_marks();
  ggc_dormant_mark();
  for (uint64_t i = 0; i < ggc_mark_bitmap_bytes; ++i)
    if (parallel[i] != ggc_mark_bitmap[i])
      gserror("Mark bitmap differs from its rebuild at granule address 0x%llx", ggc_fence + i * 128, 1);
}

void restart_old_allocation() {
  uint64_t first = GsOpenOldAreaFence;
  if (first == 0) return;
  GsOldSmallOtherArea = GsOldBigOtherArea = GsOldCodeArea = first;
  if (!GsSeparateCodeVectors) return;
  uint64_t k = area_at(first).kind, other = 0;
  // Finds the first area whose kind differs from the first area's. When the chain holds a single
  // kind, other stays 0 and the pointers for the missing kind become 0.
  for (uint64_t a = first; a != 0; a = area_at(a).next)
    if (area_at(a).kind != k) {
      other = a;
      break;
    }
  if (k == kAreaOther) GsOldCodeArea = other;
  else GsOldSmallOtherArea = GsOldBigOtherArea = other;
}

// Shared by the normal end and the exit without a bitmap. This scavenge carries the caller's
// request, while the one that opens the collection passes 0.
void final_scavenge(uint64_t request) {
  GsRecentTenures = 0;
  precise_r_verify = 1;
  GsInGlobalGc = 2;
  clear_lispstatic_marks();
  scavenge1(request);
  last_scavenge_cleanup();
  GsExit(request, 1);
  GsOldExpansion = 0;
}

// Inside a stop the controller closes one bracket and opens the next with
// only a semaphore post or a check between (taking control, then the
// requests, then the release): a bracket opened while the world stays
// stopped, within kLapNs of the last close on the same thread, starts from
// the close's reading instead of reading the process's times again (a
// system call of microseconds). The instant between is then counted: the
// controller's own work inside the stop, the collection's time anyway. The
// first bracket of a collection, after the wait for a request, and any
// bracket after longer work (an image write, a heap walker's turn) read
// afresh, so nothing outside the stop is counted.
constexpr uint64_t kLapNs = 20000;
int64_t last_close[6];
// 0 means there is no closing reading to reuse.
uint64_t last_close_ns = 0;
uint64_t last_close_thread = 0;

// The address of a thread-local differs between live threads and costs no system call.
uint64_t this_thread_id() {
  static thread_local char tag;
  return uint64_t(&tag);
}
}  // namespace

extern "C" {

// Restores the starting values of words 0 to 3 and leaves words 4 to 7 alone.
void init_ggc_monitor(void) {
  rsgc_monitor[0] = 100;
  rsgc_monitor[1] = 0;
  rsgc_monitor[2] = 0xffffff;
  rsgc_monitor[3] = 8192;
}

// Adds the gap between fill and cons frontier of each old area and the unfilled rest of the
// current old cons page; the driver subtracts two such sums to report what was recovered.
uint64_t sum_old_free(void) {
  uint64_t sum = 0;
  for (uint64_t a = GsOldAreas; a != 0; a = area_at(a).next) sum += area_at(a).cons_frontier - area_at(a).fill;
  if (GsOldConsPage) sum += W(GsOldConsPage + CONS_PAGE_LIMIT_OFFSET) - W(GsOldConsPage + CONS_PAGE_FILL_OFFSET);
  return sum;
}

// Expects the collection lock to be held already: global_gc takes it, and nothing here does.
void rs_global_gc(uint64_t request) {
  double cpu_start = thread_cpu_ms();
  ggc_init_rsgc();
  uint64_t start = tick_ms(), phase_start = 0;
  int64_t times[5] = {};
  for (double& d : ggc_phase_ms) d = 0;
  for (double& d : ggc_compaction_ms) d = 0;
  phase_clock clock(ggc_phase_ms);
  GsInGlobalGc = 1;
  global_gc_count += 1;
  if (progress()) zylprintf("globalgc(%d)...\n", int(global_gc_count));
  GsEnter(1);
  scavenge1(0);
  // The allocation cons page names the half just filled, as after any pass.
  last_scavenge_cleanup();
  setGsNewFrom();
  uint64_t free_before = sum_old_free();
  GsWeakChain = GsFinlzChain = 0;
  // Must follow setGsNewFrom and precede the bitmap setup, since the bitmap reaches up to this
  // end.
  ggc_new_end = GsNewFromArea.end;
  sy_rtimes_smp(0, times);
  clock.lap(0);
  // This exit skips the pause statistics and leaves the later phase times at 0; global_gc_count
  // has already risen, so it can exceed mark_pass_count.
  if (!ggc_setup_bitmap()) {
    final_scavenge(request);
    return;
  }
  mark_pass_count += 1;
  phase_start = tick_ms();
  rsggc_pass_mark();
  clock.lap(1);
  phasedone(times, false, phase_start);
  say(".\n");
  if (gs_verify_collections) verify_bitmap();
  ggc_pass_clean_bindstacks();
  ggc_pass_clean_weak();
  phasedone(times, true, 0);
  // Cleared here because the hole count pass runs only when compacting; otherwise a skipped
  // compaction would still show the previous collection's figures.
  std::memset(ggc_last_hole_count, 0, sizeof ggc_last_hole_count);
  std::memset(ggc_last_hole_aucount, 0, sizeof ggc_last_hole_aucount);
  int64_t estimate = ggc_recovery_estimate();
  ggc_last_estimate = estimate;
  // Signed comparison with an inclusive limit: at the initial threshold an estimate of 8192
  // compacts and 8191 does not.
  bool compact = estimate >= rsgc_monitor[3];
  if (progress()) zylprintf("Estimated recovery = %d bytes\n", int(estimate));
  clock.lap(2);
  if (compact) {
    phase_clock steps(ggc_compaction_ms);
    ggc_pass_cons_slots();
    steps.lap(0);
    ggc_build_shiftmap();
    ggc_pass_breakothers_newstyle();
    ggc_pass_record_hole_count();
    ggc_pass_pages();
    steps.lap(1);
    rsggc_pass_adjust();
    steps.lap(2);
    phasedone(times, true, 0);
    ggc_release_shiftmap();
  } else {
    say("... skipping compaction\n");
  }
  ggc_last_compacted = compact;
  clock.lap(3);
  restart_old_allocation();
  if (compact) {
    // Starting the clock at element 3 makes its lap 0 fill the fourth compaction time; the same
    // milliseconds are also part of phase 4.
    phase_clock moves(&ggc_compaction_ms[3]);
    ggc_pass_compact_pages();
    moves.lap(0);
  }
  say("New rootset...");
  ggc_pass_rebuild_rootset_and_pagemaps();
  if (progress()) zylprintf("done, %d rootset entries\n", int(rootcount));
  say("Building new pagemap...done.\n");
  say("Merging empty oldspaces...");
  ggc_pass_merge_empties();
  ggc_remove_bitmap();
  ggc_release_overflow_packets();
  ggc_dbh_bpt();
  if (compact && progress())
    zylprintf("global gc recovered %d bytes of old space.\n", int(sum_old_free() - free_before));
  clock.lap(4);
  final_scavenge(request);
  clock.lap(5);
  uint64_t pause = tick_ms() - start;
  if (pause > ggc_max_pause_ms) ggc_max_pause_ms = pause;
  ggc_total_pause_ms += pause;
  ggc_pause_count += 1;
  ggc_controller_cpu_ms = thread_cpu_ms() - cpu_start;
}

void global_gc(uint64_t request) {
  std::lock_guard<std::mutex> g(ggc_collection_lock);
  // Cleared before the collection starts, so this line cannot wipe out a bit set while it runs.
  GsCtlFlags &= ~uint64_t{kCtlGlobalNext};
  rs_global_gc(request);
}

void global_gc_controller_entry(int) {
  uint64_t saved = gs_requesting_thread;
  gs_requesting_thread = 0;
  global_gc(0);
  gs_requesting_thread = saved;
}

// The caller supplies room for three words: count, total and longest pause.
void report_ggc_stats(uint64_t* out) {
  out[0] = ggc_pause_count;
  out[1] = ggc_total_pause_ms;
  out[2] = ggc_max_pause_ms;
}

void start_timing_gc(void) {
  uint64_t opened = last_close_ns;
  // Zeroed before the tests, so a closing reading serves at most one later bracket whether or not
  // it is taken.
  last_close_ns = 0;
  bool stopped = std::atomic_ref<int64_t>(threadctl_initial_gcstate).load(std::memory_order_relaxed) ==
                 GCSTATE_BESIDE_GC;
  // A close 5 microseconds ago on this thread is reused while the world is stopped; one 30
  // microseconds ago is past the 20,000 ns limit and the times are read again.
  if (opened != 0 && stopped && last_close_thread == this_thread_id() && monotonic_ns() - opened < kLapNs) {
    std::memcpy(starttime, last_close, sizeof starttime);
    return;
  }
  get_gc_resource_usage(starttime);
}

void end_timing_gc(void) {
  int64_t now[6];
  get_gc_resource_usage(now);
  // Seconds and microseconds are subtracted separately, so a microsecond part can go negative.
  // From 5 s 900000 to 7 s 100000 adds 2 s and -800000; starting from zero totals, the borrow loop
  // below turns that into 1 s 200000.
  gcusec += now[2] - starttime[2];
  gcuusec += now[3] - starttime[3];
  gcssec += now[4] - starttime[4];
  gcsusec += now[5] - starttime[5];
  while (gcuusec >= 1000000) {
    gcuusec -= 1000000;
    gcusec += 1;
  }
  while (gcsusec >= 1000000) {
    gcsusec -= 1000000;
    gcssec += 1;
  }
  while (gcuusec < 0) {
    gcuusec += 1000000;
    gcusec -= 1;
  }
  while (gcsusec < 0) {
    gcsusec += 1000000;
    gcssec -= 1;
  }
  gcpfmajor += now[1] - starttime[1];
  gcpfminor += now[0] - starttime[0];
  std::memcpy(last_close, now, sizeof last_close);
  last_close_thread = this_thread_id();
  // Read after the resource call, so the reuse window does not include the time that call took.
  last_close_ns = monotonic_ns();
}

}
