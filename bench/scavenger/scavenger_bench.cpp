// The scavenger beside SBCL on the churn of sbcl-alloc.lisp (lists of ten
// conses, one in N kept): an assembly loop through qcons in the test world,
// new space about SBCL's nursery, old space holding the kept data. Reports
// total and collection time per cons beside SBCL's (goal: collection time
// at most SBCL's), the copy rate over memcpy (goal >= 0.5), the pause as
// a + b x MB survived (least squares over the collections), and the store
// barrier's cost per case over a plain store. The same churn from the sizes
// of a cold build (old 1 MB, new 5 MB), so that the space policy grows the
// heap, runs in a child process (ZYL_SCAVENGER_BENCH_SIZES=cold) beside
// SBCL and beside the pre-sized run, with letter c (hiding) off and on.
// Every case runs with letter a (aging) on, so that old space holds the
// kept data. Each case prints one "goal:" line with both ratios.
// A collection is timed from the before-gc hook to the after-gc hook (all
// of it: policy, growth and its first touches, roots, statistics), as
// SBCL's *gc-run-time* covers all of its collections; the bytes are those
// copied by every pass, and memcpy copies 64 MB, more than the last-level
// cache holds. Every churn case runs the peer's own count, 200,000,000
// conses (one constant with the divisor of SBCL's times), so both sides
// carry the same one-time costs and kept data (1/10 keeps 2,000,000 lists,
// 352 MB with the kept list's own conses); the pre-sized old space is sized
// from the count to hold what both pre-sized cases keep. For a short trial
// ZYL_SCAVENGER_BENCH_CONSES=N runs N conses per case instead: the ratios
// are then per cons of a different, smaller workload than SBCL's.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "global_table.h"
#include "kernel/gc/scavenger/gc_control.h"
#include "kernel/gc/scavenger/scavenge_cycle.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "tools/testworld/alloc_world.h"
#include "type_table.h"

extern "C" {
extern const uint8_t tw_churn[], tw_churn_end[];
void bench_store_loop(uint64_t entry, uint64_t nil, uint64_t block, uint64_t value, uint64_t slot,
                      uint64_t count);
void bench_plain_store(void);
}

using namespace lisp;
using clock_type = std::chrono::steady_clock;

namespace {

// Collection times and survivors, recorded by the before- and after-gc hooks.
struct pause_log {
  clock_type::time_point start;
  double cpu_start = 0;
  double total_s = 0;
  double cpu_s = 0;  // the collecting thread's processor time: steady under load
  std::vector<double> ms, mb;
  std::vector<double> cpu_ms;  // per collection, for the fixed/per-byte split
  uint64_t bytes = 0;
  uint64_t copied_start = 0;
  // Collections whose scavenge ran more than one pass (the space policy
  // grew the heap and scavenged again): their earlier passes' copies
  // count too.
  uint64_t multi_pass = 0;
} pauses;

double thread_cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void before_gc(int) {
  pauses.start = clock_type::now();
  pauses.copied_start = gs_bytes_copied;
  pauses.cpu_start = thread_cpu_s();
}
void after_gc() {
  double s = std::chrono::duration<double>(clock_type::now() - pauses.start).count();
  pauses.total_s += s;
  double cpu = thread_cpu_s() - pauses.cpu_start;
  pauses.cpu_s += cpu;
  pauses.cpu_ms.push_back(cpu * 1e3);
  // Every byte the collection copied, in all its passes.
  uint64_t copied = gs_bytes_copied - pauses.copied_start;
  if (copied != new_copy + old_copy) pauses.multi_pass += 1;
  pauses.ms.push_back(s * 1e3);
  pauses.mb.push_back(double(copied) / (1 << 20));
  pauses.bytes += copied;
}

// Least squares y = a + b x.
struct line_fit {
  double a = 0, b = 0;
};
line_fit fit_line(const std::vector<double>& x, const std::vector<double>& y) {
  size_t n = x.size();
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t k = 0; k < n; ++k) {
    sx += x[k];
    sy += y[k];
    sxx += x[k] * x[k];
    sxy += x[k] * y[k];
  }
  line_fit f;
  double d = double(n) * sxx - sx * sx;
  f.b = d != 0 ? (double(n) * sxy - sx * sy) / d : 0;
  f.a = n != 0 ? (sy - f.b * sx) / double(n) : 0;
  return f;
}

struct sbcl_result {
  bool ran = false;
  double total_s[2] = {}, gc_s[2] = {};
};

// Runs SBCL on the copied workload: "keep 1/N: T s total, G s in gc, ...".
sbcl_result run_sbcl() {
  sbcl_result r;
  // The parent passes its figures to the cold-size child.
  if (const char* e = std::getenv("ZYL_BENCH_SBCL")) {
    r.ran = std::sscanf(e, "%lf %lf %lf %lf", &r.total_s[0], &r.gc_s[0], &r.total_s[1], &r.gc_s[1]) == 4;
    return r;
  }
  std::string cmd = std::string("sbcl --dynamic-space-size 4096 --non-interactive --load ") +
                    SBCL_ALLOC_LISP + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char line[256];
  int i = 0;
  while (fgets(line, sizeof line, p) && i < 2) {
    int keep;
    double t, g;
    if (std::sscanf(line, "keep 1/%d: %lf s total, %lf s in gc", &keep, &t, &g) == 3) {
      r.total_s[i] = t;
      r.gc_s[i] = g;
      ++i;
    }
  }
  r.ran = pclose(p) == 0 && i == 2;
  return r;
}

// The conses per case of sbcl-alloc.lisp ((churn 200000000 keep)): SBCL's
// times are divided by it and our cases run it, unless overridden.
constexpr int64_t kPeerConses = 200000000;
constexpr double kSbclConses = double(kPeerConses);

int64_t churn_conses() {
  const char* e = std::getenv("ZYL_SCAVENGER_BENCH_CONSES");
  if (!e || !*e) return kPeerConses;
  char* end = nullptr;
  long long n = std::strtoll(e, &end, 10);
  if (*end != 0 || n < 10 || n > kPeerConses * 10ll) {
    std::fprintf(stderr, "scavenger_bench: ZYL_SCAVENGER_BENCH_CONSES=%s is not a count in [10, %lld]\n", e,
                 kPeerConses * 10ll);
    std::exit(2);
  }
  return n;
}

// SBCL's figures, run once per process (the children get them passed down).
const sbcl_result& sbcl_figures() {
  static sbcl_result r = run_sbcl();
  return r;
}
bool cold_sizes = false;
// Collection ns per cons of the pre-sized runs (keep 1/100, 1/10), for the
// cold-size child's ratio.
double presized_gc_ns[2] = {};

void BM_Churn(benchmark::State& state, int64_t keep, int hide) {
  tw::AllocWorld& aw = tw::AllocWorld::get();
  tw::World& w = aw.world();
  const sbcl_result& sbcl = sbcl_figures();
  uint64_t saved_flags = GsCtlFlags;
  if (hide > 0) GsCtlFlags |= kCtlHide;
  // -fg letters: by default a, so that survivors age and are tenured: old
  // space holds the kept data (and grows, at cold sizes) as SBCL's older
  // generations do. Without it nothing is tenured and every collection
  // copies all the kept data again, which at the peer's count is most of
  // the pre-sized cases' time (ZYL_BENCH_FG= for none).
  {
    const char* fg = std::getenv("ZYL_BENCH_FG");
    gsgc_flag_init(fg ? fg : "a");
  }
  uint64_t new_top = GsNewTop, semi = GsNewSemiSize, areas = GsOldAreaCt;
  lisp_obj f = w.function(TW_RANGE(tw_churn));
  int64_t total = state.range(0);
  for (auto _ : state) {
    pauses = {};
    auto t0 = clock_type::now();
    lisp_obj kept = tw::call1(f, {make_fixnum(total), make_fixnum(keep)});
    double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    benchmark::DoNotOptimize(kept);
    state.counters["ns_per_cons"] = s * 1e9 / double(total);
    state.counters["gc_ns_per_cons"] = pauses.total_s * 1e9 / double(total);
    state.counters["collections"] = double(pauses.ms.size());
    state.counters["multi_pass_collections"] = double(pauses.multi_pass);
    // Pre-sized: 0 when the old space held the kept data as sized.
    state.counters["old_areas_added"] = double(GsOldAreaCt - areas);
    int i = keep == 100 ? 0 : 1;
    double gc_ns = pauses.total_s * 1e9 / double(total);
    if (hide < 0) presized_gc_ns[i] = gc_ns;
    if (hide >= 0) {
      double worst = 0, sum = 0;
      for (double ms : pauses.ms) {
        worst = worst > ms ? worst : ms;
        sum += ms;
      }
      state.counters["pause_max_ms"] = worst;
      state.counters["pause_mean_ms"] = pauses.ms.empty() ? 0 : sum / double(pauses.ms.size());
      state.counters["heap_growth_mb"] = double(GsNewTop - new_top) / (1 << 20);
      state.counters["semi_mb"] = double(GsNewSemiSize) / (1 << 20);
      (void)semi;
      if (const char* e = std::getenv("ZYL_BENCH_PRESIZED")) {
        double p[2] = {};
        if (std::sscanf(e, "%lf %lf", &p[0], &p[1]) == 2 && p[i] > 0)
          state.counters["gc_ratio_over_presized"] = gc_ns / p[i];
      }
    }
    if (sbcl.ran) {
      double sbcl_total = sbcl.total_s[i] * 1e9 / kSbclConses;
      double sbcl_gc = sbcl.gc_s[i] * 1e9 / kSbclConses;
      state.counters["sbcl_ns_per_cons"] = sbcl_total;
      state.counters["sbcl_gc_ns_per_cons"] = sbcl_gc;
      state.counters["total_ratio_ours_over_sbcl"] = s * 1e9 / double(total) / sbcl_total;
      if (sbcl_gc > 0) {
        state.counters["gc_ratio_ours_over_sbcl"] = pauses.total_s * 1e9 / double(total) / sbcl_gc;
        // SBCL's collection time is processor time (get-internal-run-time):
        // the like-for-like figure is ours in the collecting thread's
        // processor time, which a loaded machine does not inflate.
        state.counters["gc_cpu_ratio_ours_over_sbcl"] = pauses.cpu_s * 1e9 / double(total) / sbcl_gc;
      }
    }
    // Pause = a + b x MB survived, least squares.
    if (pauses.ms.size() >= 2) {
      line_fit f = fit_line(pauses.mb, pauses.ms);
      state.counters["pause_a_ms"] = f.a;
      state.counters["pause_b_ms_per_mb"] = f.b;
    }
    // Copy rate over memcpy of the same bytes.
    double copy_ratio = 0, memcpy_cpu_rate = 0;
    if (pauses.total_s > 0 && pauses.bytes > 0) {
      std::vector<char> a(64 << 20, 1), c(64 << 20);
      std::memcpy(c.data(), a.data(), a.size());  // both touched before timing
      // The fastest of several copies: one disturbed by the load would make
      // the collector look better than it is.
      double ms = 1e30, cpu = 1e30;
      for (int k = 0; k < 8; ++k) {
        auto m0 = clock_type::now();
        double c0 = thread_cpu_s();
        std::memcpy(c.data(), a.data(), a.size());
        benchmark::DoNotOptimize(c.data());
        ms = std::min(ms, std::chrono::duration<double>(clock_type::now() - m0).count());
        cpu = std::min(cpu, thread_cpu_s() - c0);
      }
      double memcpy_rate = double(a.size()) / ms;
      state.counters["copy_rate_over_memcpy"] = double(pauses.bytes) / pauses.total_s / memcpy_rate;
      // The same ratio in processor time of the collecting thread, which a
      // loaded machine does not inflate.
      if (pauses.cpu_s > 0 && cpu > 0)
        state.counters["copy_rate_over_memcpy_cpu"] =
            double(pauses.bytes) / pauses.cpu_s / (double(a.size()) / cpu);
      state.counters["copy_gb_per_cpu_s"] = double(pauses.bytes) / pauses.cpu_s / 1e9;
      if (cpu > 0) memcpy_cpu_rate = double(a.size()) / cpu;
      if (pauses.cpu_s > 0 && cpu > 0) copy_ratio = double(pauses.bytes) / pauses.cpu_s / (double(a.size()) / cpu);
      state.counters["copied_mb"] = double(pauses.bytes) / (1 << 20);
    }
    // The collection time split as cpu = a + b x MB survived over the
    // collections (processor time): the fixed part a x collections (roots,
    // card scan, stacks, hooks, statistics, policy, page set-up) against
    // the per-byte part b x MB, and the rate 1/b alone gives over memcpy.
    // Not a goal line: it tells which of the two bounds the copy rate.
    if (pauses.cpu_ms.size() >= 2 && pauses.cpu_s > 0) {
      line_fit f = fit_line(pauses.mb, pauses.cpu_ms);
      double n = double(pauses.cpu_ms.size()), total_ms = pauses.cpu_s * 1e3;
      double mb = double(pauses.bytes) / (1 << 20);
      double per_byte_rate = f.b > 0 ? (1 << 20) / (f.b * 1e-3) : 0;
      double over = memcpy_cpu_rate > 0 ? per_byte_rate / memcpy_cpu_rate : 0;
      state.counters["cpu_a_ms"] = f.a;
      state.counters["cpu_b_ms_per_mb"] = f.b;
      state.counters["fixed_share"] = f.a * n / total_ms;
      state.counters["per_byte_rate_over_memcpy"] = over;
      // A negative a or b: the collections' times follow something other
      // than their survivors (growth, first touches of fresh pages), and
      // the line does not split them.
      std::printf("split: keep 1/%lld: %.0f collections, %.1f ms cpu = fixed %.4f ms x %.0f (%.0f%%) "
                  "+ %.3f ms/MB x %.2f MB (%.0f%%); 1/b over memcpy %.3f%s\n",
                  static_cast<long long>(keep), n, total_ms, f.a, n, 100 * f.a * n / total_ms, f.b, mb,
                  100 * f.b * mb / total_ms, over,
                  f.a < 0 || f.b <= 0 ? " (no linear fit: a or b negative)" : "");
    }
    // The goals' ratios, one line per case, in processor time (the figures
    // a loaded machine disturbs least).
    {
      const char* sizes = hide < 0 ? "pre-sized" : hide > 0 ? "cold sizes, c on" : "cold sizes, c off";
      double sbcl_gc = sbcl.ran ? sbcl.gc_s[i] * 1e9 / kSbclConses : 0;
      double gc_ratio = sbcl_gc > 0 ? pauses.cpu_s * 1e9 / double(total) / sbcl_gc : 0;
      std::printf("goal: keep 1/%lld %s: collection time over SBCL's %.3f (at most 1), "
                  "copy rate over memcpy %.3f (at least 0.5)\n",
                  static_cast<long long>(keep), sizes, gc_ratio, copy_ratio);
    }
  }
  GsCtlFlags = saved_flags;
}

void BM_Barrier(benchmark::State& state) {
  tw::World& w = tw::World::get();
  uint64_t* old = w.allocate(16);
  uint64_t* young = reinterpret_cast<uint64_t*>(GsNewOther1 + 0x100);
  lisp_obj new_ref = GsNewOther1 + 0x12;
  struct Case {
    const char* name;
    uint64_t* slot;
    lisp_obj value;
  } cases[] = {
      {"fixnum_into_old", old, make_fixnum(3)},
      {"old_into_old", old, uint64_t(old) + 0x12},
      {"new_into_old_card_marked", old + 1, new_ref},
      {"new_into_new", young, new_ref},
  };
  const Case& c = cases[state.range(0)];
  state.SetLabel(c.name);
  uint64_t entry = *runtime_entry_slot(w.nil(), 5);
  constexpr uint64_t kStores = 1 << 20;
  double barrier_ns = 0, plain_ns = 0;
  for (auto _ : state) {
    auto t0 = clock_type::now();
    bench_store_loop(entry, w.nil(), w.thread_block(), c.value, uint64_t(c.slot), kStores);
    auto t1 = clock_type::now();
    bench_store_loop(uint64_t(&bench_plain_store), w.nil(), w.thread_block(), c.value,
                     uint64_t(c.slot), kStores);
    auto t2 = clock_type::now();
    barrier_ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / kStores;
    plain_ns = std::chrono::duration<double, std::nano>(t2 - t1).count() / kStores;
  }
  state.counters["barrier_ns"] = barrier_ns;
  state.counters["plain_ns"] = plain_ns;
  state.counters["barrier_over_plain"] = barrier_ns / plain_ns;
}

}  // namespace


// Cold sizes, the policy growing the heap; each in a fresh child world.
struct policy_case {
  const char* name;
  int64_t keep;
  int hide;
};
constexpr policy_case kPolicyCases[] = {
    {"BM_ChurnPolicy/keep_1_in_100_c_off", 100, 0},
    {"BM_ChurnPolicy/keep_1_in_100_c_on", 100, 1},
    {"BM_ChurnPolicy/keep_1_in_10_c_off", 10, 0},
    {"BM_ChurnPolicy/keep_1_in_10_c_on", 10, 1},
};

// Runs one cold-size benchmark in a child process (a fresh world at the
// cold-build sizes), passing SBCL's and the pre-sized figures down.
void run_cold_child(const char* self, const char* name) {
  const sbcl_result& s = sbcl_figures();
  char sbcl[128], pre[64], filter[128];
  std::snprintf(sbcl, sizeof sbcl, "%f %f %f %f", s.total_s[0], s.gc_s[0], s.total_s[1], s.gc_s[1]);
  std::snprintf(pre, sizeof pre, "%f %f", presized_gc_ns[0], presized_gc_ns[1]);
  std::snprintf(filter, sizeof filter, "--benchmark_filter=^%s/", name);
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("ZYL_SCAVENGER_BENCH_SIZES", "cold", 1);
    if (s.ran) setenv("ZYL_BENCH_SBCL", sbcl, 1);
    setenv("ZYL_BENCH_PRESIZED", pre, 1);
    execl(self, self, filter, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
}

int main(int argc, char** argv) {
  cold_sizes = std::getenv("ZYL_SCAVENGER_BENCH_SIZES") != nullptr;
  const int64_t conses = churn_conses();
  // What the two pre-sized cases keep in one world: conses / (10 x keep)
  // lists of ten conses plus the kept list's cons each.
  const double kept_mb = double(conses) / 10 * (1.0 / 100 + 1.0 / 10) * 11 * 16 / (1 << 20);
  // Old space for it with a quarter to spare plus one new half tenured;
  // the reservation leaves the cold-size runs' policy room to grow.
  const uint64_t old_mb = std::max<uint64_t>(256, uint64_t(kept_mb * 1.25) + 64);
  char mb[32];
  std::snprintf(mb, sizeof mb, "%llu", static_cast<unsigned long long>(std::max<uint64_t>(1536, 3 * old_mb)));
  setenv("ZYL_TW_HEAP_MB", mb, 0);
  if (cold_sizes) {
    // A cold build's sizes: the policy grows both spaces.
    setenv("ZYL_TW_OLD_MB", "1", 1);
    setenv("ZYL_TW_NEW_MB", "5", 1);
  } else {
    // New space about SBCL's nursery (two halves of 64 MB), old space for
    // the kept data and its growth.
    std::snprintf(mb, sizeof mb, "%llu", static_cast<unsigned long long>(old_mb));
    setenv("ZYL_TW_OLD_MB", mb, 0);
    setenv("ZYL_TW_NEW_MB", "128", 0);
  }
  tw::World& w = tw::World::get();
  tw::AllocWorld::get();
  w.cell(GC_BEFORE_GC_HOOKS) = w.list({uint64_t(&before_gc)});
  lisp_obj after = w.cell(GC_AFTER_GC_HOOKS);
  w.cell(GC_AFTER_GC_HOOKS) = w.cons(uint64_t(&after_gc), after);
  if (cold_sizes) {
    for (const policy_case& c : kPolicyCases)
      benchmark::RegisterBenchmark(c.name, BM_Churn, c.keep, c.hide)
          ->Arg(conses)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1);
  } else {
    benchmark::RegisterBenchmark("BM_Churn/keep_1_in_100", BM_Churn, int64_t(100), -1)
        ->Arg(conses)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark("BM_Churn/keep_1_in_10", BM_Churn, int64_t(10), -1)
        ->Arg(conses)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
  benchmark::RegisterBenchmark("BM_Barrier", BM_Barrier)->DenseRange(0, 3);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (!cold_sizes && presized_gc_ns[0] > 0 && presized_gc_ns[1] > 0) {
    for (const policy_case& c : kPolicyCases) run_cold_child("/proc/self/exe", c.name);
  }
  benchmark::Shutdown();
  return 0;
}
