// The global collector on a heap of about 1 GB live (ZYL_GGC_BENCH_MB) in
// old space: a random graph of 14-slot vectors and two-cons lists, one vector
// in six left as garbage between the live ones, tenured by the scavenger's own
// old-space allocators; one global collection per case, with 1, 2, 4 and 8
// workers, its phases reported. SBCL's (sb-ext:gc :full t) on the same shape
// runs beside it (bench/global_gc/sbcl-full-gc.lisp) when sbcl is on PATH.
// Goals: under 1 s with 8 workers, 5x faster than with 1; the 8-worker case
// prints both on a "goals with 8 workers" line. An untimed build and
// collection precede the first case.
// SupportTrace: on the same heap, a fresh target held only by the first
// element of the middle live vector, the graph's root vector in a global
// root cell; one scavenge that serves a support-trace request, beside
// SBCL's sb-ext:search-roots on the same shape
// (bench/global_gc/sbcl-search-roots.lisp). Goal: at most SBCL's time.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "global_table.h"
#include "kernel/gc/global/gc_packets.h"
#include "kernel/gc/global/global_gc.h"
#include "kernel/gc/global/support_trace.h"
#include "kernel/gc/scavenger/copying.h"
#include "kernel/gc/scavenger/external_slots.h"
#include "kernel/gc/scavenger/gc_request.h"
#include "kernel/gc/scavenger/heap_words.h"
#include "kernel/gc/scavenger/root_bits.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "threadctl_offsets.h"
#include "tools/testworld/old_space_graph.h"
#include "tools/testworld/testworld.h"
#include "type_table.h"

using namespace lisp;
using namespace gsw;

namespace {

uint64_t root = 0;
uint64_t& W(uint64_t a) { return *reinterpret_cast<uint64_t*>(a); }

uint64_t megabytes() {
  const char* v = std::getenv("ZYL_GGC_BENCH_MB");
  return v ? std::strtoull(v, nullptr, 0) : 1024;
}

void collect_now() { gs_request_collection(tw::World::get().thread_block(), 0); }

void global_collect() {
  uint64_t tb = tw::World::get().thread_block();
  W(tb + THREAD_BLOCK_GC_REQUEST_CODE_OFFSET) = 3;
  smp_request_gc_op(tb);
}

// The graph: about `bytes` live in 128-byte vectors and lists (218 bytes a
// live vector with its lists), one vector in six garbage between them.
void build(uint64_t bytes) { root = tw::build_old_space_graph(bytes / 218, 1); }

// Bytes of old space holding objects: others and cons pages.
uint64_t old_space_in_use() {
  uint64_t sum = 0;
  for (uint64_t a = GsOldAreas; a != 0; a = area_at(a).next)
    sum += area_at(a).fill - area_at(a).first_other + area_at(a).end - area_at(a).cons_frontier;
  return sum;
}

// The process's CPU seconds, page faults and involuntary switches so far.
struct usage {
  double cpu_s;
  double faults, switched;
};
usage process_usage() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return {double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6,
          double(u.ru_minflt + u.ru_majflt), double(u.ru_nivcsw)};
}

// Seconds a peer script printed on its line "<label>: <seconds> s", 0 when
// SBCL did not run.
double sbcl_seconds(const char* script, const char* label) {
  std::string cmd = "ZYL_GGC_BENCH_MB=" + std::to_string(megabytes()) +
                    " sbcl --dynamic-space-size 8192 --non-interactive --load " + script + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0.0;
  char line[256];
  double v = 0;
  std::string format = std::string(label) + ": %lf";
  while (fgets(line, sizeof line, p)) std::sscanf(line, format.c_str(), &v);
  pclose(p);
  return v;
}

double sbcl_full_gc_s() {
  static double s = sbcl_seconds(SBCL_FULL_GC_LISP, "full gc");
  return s;
}

// Once, before the first case: a graph built and collected untimed, so that
// no case is the first to touch the heap, the packets and the collector's
// tables (the first case otherwise ran on memory fresh to the process, and
// its time varied the most between runs).
void warm_up() {
  static bool warm = false;
  if (warm) return;
  warm = true;
  build(megabytes() << 20);
  collect_now();
  global_collect();
  root = tw::World::get().nil();
  global_collect();
}

void BM_GlobalGc(benchmark::State& state) {
  int64_t workers = state.range(0);
  gc_packet_control_record.wanted_workers = workers;
  double total = 0, built = 0;
  usage used{};
  for (auto _ : state) {
    state.PauseTiming();
    root = tw::World::get().nil();
    global_collect();  // empties old space of the previous case
    warm_up();
    auto b0 = std::chrono::steady_clock::now();
    build(megabytes() << 20);
    // The graph was tenured in one go: the scavenge that tenures objects
    // scans them, so the one after tenuring is not the global collection's.
    collect_now();
    built = std::chrono::duration<double>(std::chrono::steady_clock::now() - b0).count();
    state.ResumeTiming();
    usage u0 = process_usage();
    auto t0 = std::chrono::steady_clock::now();
    global_collect();
    total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    usage u1 = process_usage();
    used = {u1.cpu_s - u0.cpu_s, u1.faults - u0.faults, u1.switched - u0.switched};
  }
  static const char* names[6] = {"scavenge_ms", "mark_ms", "weak_estimate_ms", "compact_ms", "rebuild_ms",
                                 "final_scavenge_ms"};
  for (int k = 0; k < 6; ++k) state.counters[names[k]] = ggc_phase_ms[k];
  static const char* steps[4] = {"swap_ms", "plan_ms", "adjust_slide_ms", "page_moves_ms"};
  for (int k = 0; k < 4; ++k) state.counters[steps[k]] = ggc_compaction_ms[k];
  // CPU seconds of every thread: the work done, whatever the load.
  state.counters["process_cpu_s"] = used.cpu_s;
  state.counters["page_faults"] = used.faults;
  state.counters["preempted"] = used.switched;
  state.counters["serial_cpu_ms"] = ggc_controller_cpu_ms;
  state.counters["build_s"] = built;  // making the heap, untimed
  state.counters["estimate_mb"] = double(ggc_last_estimate) / (1 << 20);
  state.counters["old_space_after_mb"] = double(old_space_in_use()) / (1 << 20);
  state.counters["compacted"] = double(ggc_last_compacted);
  state.counters["seconds"] = total;
  state.counters["under_1s"] = total < 1.0;
  // The goal's ratio: the time with one worker over this case's, the
  // one-worker time taken from the last one-worker case run.
  static double one_worker = 0;
  if (workers == 1) one_worker = total;
  if (one_worker > 0) state.counters["speedup_vs_1"] = one_worker / total;
  // The two goals with eight workers, as ratios that meet them at <= 1.
  if (workers == 8) {
    state.counters["goal_s_over_1s"] = total / 1.0;
    if (one_worker > 0) state.counters["goal_5x_over_speedup"] = 5.0 / (one_worker / total);
    std::printf("goals with 8 workers: %.3f s (under 1 s: %s); 1 worker %.3f s / 8 workers = %.2fx (5x: %s)\n",
                total, total < 1.0 ? "met" : "not met", one_worker, one_worker > 0 ? one_worker / total : 0.0,
                one_worker >= 5 * total && one_worker > 0 ? "met" : "not met");
  }
  if (double s = sbcl_full_gc_s(); s > 0) {
    state.counters["sbcl_full_gc_s"] = s;
    state.counters["ours_over_sbcl"] = total / s;
  }
}
BENCHMARK(BM_GlobalGc)->Name("GlobalGc")->ArgName("workers")->Arg(1)->Arg(2)->Arg(4)->Arg(8)
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

uint64_t old_long_vector(uint64_t n, lisp_obj fill) {
  uint64_t h = gsgc_other_from_old((16 + 8 * n + 15) & ~uint64_t{15});
  W(h) = TYPE_LONG_GENERAL_VECTOR;
  W(h + 8) = make_fixnum(int64_t(n));
  for (uint64_t i = 0; i < n; ++i) W(h + 16 + 8 * i) = fill;
  return h + 0x10 + TAG_OTHER;
}

void BM_SupportTrace(benchmark::State& state) {
  gc_packet_control_record.wanted_workers = 1;
  lisp_obj nil = tw::World::get().nil();
  uint64_t& cell = global_cell(nil, 0x149);  // a root cell nothing else uses
  double total = 0, plain = 0;
  int64_t words = 0;
  for (auto _ : state) {
    state.PauseTiming();
    root = nil;
    global_collect();
    build(megabytes() << 20);
    uint64_t* r = reinterpret_cast<uint64_t*>(root - 0x12);
    uint64_t live = uint64_t(fixnum_value(r[1]));
    lisp_obj target = tw::old_space_cons(make_fixnum(-1), nil);
    uint64_t middle = r[2 + live / 2];
    gc_store_barrier(reinterpret_cast<uint64_t*>(middle - 0x12 + 8), target);
    lisp_obj holder = old_long_vector(1, target);
    lisp_obj result = old_long_vector(1 << 20, nil);
    lisp_obj request = old_long_vector(6, nil);
    W(request - 0x12 + 16) = holder;
    W(request - 0x12 + 24) = make_fixnum(0);
    W(request - 0x12 + 32) = result;
    cell = root;
    auto t0 = std::chrono::steady_clock::now();
    collect_now();
    plain = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (set_tether_ctl(request) != 1) state.SkipWithError("request refused");
    state.ResumeTiming();
    t0 = std::chrono::steady_clock::now();
    collect_now();
    total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    words = int64_t(W(result - 0x12 + 16)) >> 3;
    cell = nil;
  }
  state.counters["seconds"] = total;
  state.counters["trace_only_s"] = total - plain;
  state.counters["path_steps"] = double(words > 8 ? (words - 8) / 2 : -1);
  static double s = sbcl_seconds(SBCL_SEARCH_ROOTS_LISP, "search roots");
  if (s > 0) {
    state.counters["sbcl_search_roots_s"] = s;
    state.counters["ours_over_sbcl"] = total / s;
  }
}
BENCHMARK(BM_SupportTrace)->Name("SupportTrace")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::string old_mb = std::to_string(megabytes() * 3 / 2 + 64);
  std::string heap_mb = std::to_string(megabytes() * 3 / 2 + 64 + 512);
  setenv("ZYL_TW_HEAP_MB", heap_mb.c_str(), 0);
  setenv("ZYL_TW_OLD_MB", old_mb.c_str(), 0);
  setenv("ZYL_TW_NEW_MB", "64", 0);
  tw::World::get();
  root = tw::World::get().nil();
  register_external_slot_manager([](external_slot_proc proc, void*) { proc(&root); }, nullptr);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
