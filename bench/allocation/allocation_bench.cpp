// Allocation speed on the allocation world (real spaces, the moving test
// collector):
// - the churn of shared/peers/sbcl-alloc.lisp (lists of 10 conses through
//   slot 0, keep-every 10^9) as a code vector, beside SBCL running the same
//   churn, the two run alternately; ns per cons and the median of the
//   pairs' ratios ours/SBCL (goal <= 1);
// - a bare cons loop over one allocation half larger than the cache, in
//   bytes/s, beside memset of the same bytes (goal >= 1/3 of memset);
// - new_other (slot 142) at 16 bytes: ns per object.
// SBCL is run only when it is installed; without it the ratio is not printed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <time.h>
#include <vector>

#include "kernel/gc/scavenger/gs_globals.h"
#include "tools/testworld/alloc_world.h"
#include "tools/testworld/code_placement.h"

extern "C" {
extern const uint8_t tw_churn[], tw_churn_end[], tw_cons_loop[], tw_cons_loop_end[],
    tw_new_other_loop[], tw_new_other_loop_end[];
}

using lisp::make_fixnum;

namespace {

constexpr int64_t kChurnConses = 200000000;  // as the peer workload
constexpr int64_t kKeepEvery = 1000000000;
const char* kPeerFile = "/work/shared/peers/sbcl-alloc.lisp";

double seconds_of(lisp_obj fn, std::initializer_list<lisp_obj> args) {
  auto t0 = std::chrono::steady_clock::now();
  tw::call(fn, args);
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(t1 - t0).count();
}

// The loops run where compiled code lies (tools/testworld/code_placement.h;
// ZYL_CODE_IN_PLACE set runs them in place, to compare).
lisp_obj function(const uint8_t* b, const uint8_t* e) {
  return tw::AllocWorld::get().world().function(tw::placed(tw::code_range{b, e}));
}

// Wall and processor time of one run, seconds.
struct run_time {
  double wall = 0, cpu = 0;
};

double process_cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// SBCL on the peer file's churn, keep-every 10^9: its defun and declarations
// as the file has them, its own nursery default; the run is timed inside
// SBCL by its real time (as the file's run does) and its processor time.
// Zero times when SBCL is missing or fails.
run_time sbcl_churn() {
  std::ifstream in(kPeerFile);
  if (!in) return {};
  std::stringstream script;
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("(run ", 0) != 0) script << line << '\n';
  script << "(sb-ext:gc :full t)\n"
            "(let ((r0 (get-internal-run-time)) (t0 (get-internal-real-time)))\n"
            "  (churn " << kChurnConses << " " << kKeepEvery << ")\n"
            "  (format t \"churn-times ~,6f ~,6f~%\"\n"
            "    (/ (- (get-internal-real-time) t0) internal-time-units-per-second)\n"
            "    (/ (- (get-internal-run-time) r0) internal-time-units-per-second)))\n";
  std::string path = "/tmp/zyl_alloc_bench_peer.lisp";
  std::ofstream(path) << script.str();
  std::string cmd =
      "sbcl --dynamic-space-size 4096 --non-interactive --load " + path + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  char buf[512];
  run_time r, line_times;
  while (std::fgets(buf, sizeof buf, p))
    if (std::sscanf(buf, "churn-times %lf %lf", &line_times.wall, &line_times.cpu) == 2)
      r = line_times;
  pclose(p);
  return r;
}

// The churn with a nursery of 1 MB (the budget is held there; the
// environment's ZYL_CHURN_NURSERY_KB overrides it), so that both halves'
// used parts stay in the cache. SBCL's nursery is its default for a 4 GB
// dynamic space (bytes-consed-between-gcs, 5% of it: 205 MB), far outside
// the cache.
int64_t nursery_bytes() {
  const char* e = std::getenv("ZYL_CHURN_NURSERY_KB");
  int64_t kb = e ? std::atoll(e) : 0;
  return kb > 0 ? kb << 10 : int64_t{1} << 20;
}

run_time ours_churn() {
  static lisp_obj churn = function(tw_churn, tw_churn_end);
  tw::AllocWorld& aw = tw::AllocWorld::get();
  aw.set_budget_cap(nursery_bytes());
  struct uncap {
    ~uncap() { tw::AllocWorld::get().set_budget_cap(0); }
  } u;
  double c0 = process_cpu_seconds();
  double w = seconds_of(churn, {make_fixnum(kChurnConses), make_fixnum(kKeepEvery)});
  return {w, process_cpu_seconds() - c0};
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs ours and SBCL's alternately (ZYL_CHURN_PAIRS pairs, default 5); the
// goal's ratio is the median of the pairs' wall-time ratios. Also printed:
// the best ns per cons of each side and the median processor-time ratio,
// the steadier figure on a loaded machine.
void BM_ChurnBesideSbcl(benchmark::State& state) {
  tw::AllocWorld::get().set_protect_vacated(false);
  const char* e = std::getenv("ZYL_CHURN_PAIRS");
  int pairs = e && std::atoi(e) > 0 ? std::atoi(e) : 5;
  auto ns = [](double s) { return s * 1e9 / double(kChurnConses); };
  double ours = 1e9, sbcl = 1e9;
  std::vector<double> wall_ratios, cpu_ratios, ours_cpu;
  for (auto _ : state) {
    for (int i = 0; i < pairs; ++i) {
      run_time o = ours_churn();
      run_time s = sbcl_churn();
      ours = std::min(ours, ns(o.wall));
      ours_cpu.push_back(ns(o.cpu));
      if (s.wall <= 0) continue;
      sbcl = std::min(sbcl, ns(s.wall));
      wall_ratios.push_back(o.wall / s.wall);
      if (s.cpu > 0) cpu_ratios.push_back(o.cpu / s.cpu);
    }
  }
  state.counters["ns_per_cons"] = ours;
  state.counters["cpu_ns_per_cons"] = median(ours_cpu);
  if (!wall_ratios.empty()) {
    state.counters["sbcl_ns_per_cons"] = sbcl;
    state.counters["ours_vs_sbcl"] = median(wall_ratios);
    state.counters["ours_vs_sbcl_cpu"] = median(cpu_ratios);
    std::printf(
        "churn: median of %zu paired wall-time ratios ours/SBCL %.2f (goal <= 1); best %.2f ns "
        "per cons, SBCL %.2f ns; median processor-time ratio %.2f; code %s\n",
        wall_ratios.size(), median(wall_ratios), ours, sbcl, median(cpu_ratios), tw::code_placement());
  } else {
    std::printf("churn: %.2f ns per cons (SBCL not available)\n", ours);
  }
}
BENCHMARK(BM_ChurnBesideSbcl)->Iterations(1)->Unit(benchmark::kMillisecond);

// Both clocks: wall time (the best run) is the figure of a quiet machine;
// thread CPU time leaves out the time the thread waits for a core on a
// loaded one, which wall time charges mostly to the longer cons runs.
struct clocks {
  double cpu, wall;
  static clocks now() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return {double(t.tv_sec) + double(t.tv_nsec) * 1e-9,
            std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
                .count()};
  }
};

// Both sides write as many bytes of the same kind of memory, already mapped:
// the cons loop the top of the allocation half, memset the same addresses of
// the vacated half (both halves' pages were touched by untimed runs over
// both; nothing reads the vacated half before the next collection copies
// into it). The half is larger than the last-level cache (see main), so both
// run at the memory's speed, not the cache's. The runs alternate; rates are
// bytes/s. Printed: the best wall-time rates, the median of the pairs'
// wall-time ratios, and the medians of thread CPU time.
void BM_ConsLoopBesideMemset(benchmark::State& state) {
  tw::AllocWorld& aw = tw::AllocWorld::get();
  aw.set_protect_vacated(false);
  lisp_obj loop = function(tw_cons_loop, tw_cons_loop_end);
  uint64_t bytes = 0;
  std::vector<double> cons_cpu, memset_cpu, pair_ratios;
  double cons_wall = 0, memset_wall = 0;  // the best of the runs
  double last_cons_wall = 0;              // 0: the last cons run collected
  auto timed_cons = [&](bool keep) {
    aw.collect_now();
    // The whole free part of the half, with no collection on the way.
    int64_t n = (gs_budget_cell() - (1 << 20)) / 16;
    bytes = uint64_t(n) * 16;
    uint64_t before = aw.collections();
    clocks t0 = clocks::now();
    tw::call(loop, {make_fixnum(n)});
    clocks t1 = clocks::now();
    last_cons_wall = 0;
    if (!keep || aw.collections() != before) return;
    cons_cpu.push_back(double(bytes) / (t1.cpu - t0.cpu));
    last_cons_wall = double(bytes) / (t1.wall - t0.wall);
    cons_wall = std::max(cons_wall, last_cons_wall);
  };
  timed_cons(false);
  timed_cons(false);
  for (auto _ : state) {
    for (int i = 0; i < 9; ++i) {
      timed_cons(true);
      char* target = reinterpret_cast<char*>(GsNewScavengeToArea + aw.semi() - bytes);
      clocks t0 = clocks::now();
      std::memset(target, i, bytes);
      benchmark::DoNotOptimize(target);
      clocks t1 = clocks::now();
      memset_cpu.push_back(double(bytes) / (t1.cpu - t0.cpu));
      double w = double(bytes) / (t1.wall - t0.wall);
      memset_wall = std::max(memset_wall, w);
      if (last_cons_wall > 0) pair_ratios.push_back(last_cons_wall / w);
    }
  }
  double cons_rate = median(cons_cpu), memset_rate = median(memset_cpu);
  state.counters["cons_bytes_per_s"] = cons_wall;
  state.counters["memset_bytes_per_s"] = memset_wall;
  state.counters["cons_vs_memset"] = cons_wall / memset_wall;
  state.counters["cons_vs_memset_cpu"] = cons_rate / memset_rate;
  state.counters["cons_vs_memset_pairs"] = median(pair_ratios);
  std::printf(
      "cons loop over %llu bytes (half %llu MB), best wall time: %.2f GB/s, memset %.2f GB/s: "
      "ratio %.2f (goal >= 0.33); median of %zu paired wall-time ratios %.2f; medians of %zu "
      "in thread CPU time: %.2f / %.2f GB/s: %.2f\n",
      (unsigned long long)bytes, (unsigned long long)(aw.semi() >> 20), cons_wall / 1e9,
      memset_wall / 1e9, cons_wall / memset_wall, pair_ratios.size(), median(pair_ratios),
      cons_cpu.size(), cons_rate / 1e9, memset_rate / 1e9, cons_rate / memset_rate);
}
BENCHMARK(BM_ConsLoopBesideMemset)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_NewOther16(benchmark::State& state) {
  tw::AllocWorld& aw = tw::AllocWorld::get();
  aw.set_protect_vacated(false);
  lisp_obj loop = function(tw_new_other_loop, tw_new_other_loop_end);
  double best = 1e9;
  for (auto _ : state)
    for (int i = 0; i < 40; ++i) {
      // Objects of 32 bytes with their prefixes, 256 KB of them at the start
      // of a freshly emptied half (the same addresses every other run, so
      // the figure is the allocator's and not the memory bus's): no
      // collection while they are timed.
      aw.collect_now();
      int64_t n = (256 << 10) / 32;
      uint64_t before = aw.collections();
      double ns = seconds_of(loop, {make_fixnum(n)}) * 1e9 / double(n);
      if (aw.collections() == before) best = std::min(best, ns);
    }
  state.counters["ns_per_object"] = best;
  std::printf("new_other(16): %.2f ns per object\n", best);
}
BENCHMARK(BM_NewOther16)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Halves of 64 MB, larger than this machine's last-level cache (32 MB).
  setenv("ZYL_TW_HEAP_MB", "512", 0);
  setenv("ZYL_TW_NEW_MB", "128", 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
