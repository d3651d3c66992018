// Control transfer in ns per operation, measured in loops of Lisp code (the
// test world's GAS code vectors doing what control_bench.lisp's loops do):
// catch and throw with 1 and 11 frames between (chain at depth 0 and 10),
// a throw through one cleanup frame, bind + read + unbind of a special, a
// return of six values taken and summed. The read of the special is inline,
// as SBCL's is; bind_qsymeval_unbind reads it through qsymeval instead (a
// call), against the same SBCL loop. With sbcl on PATH the same loops run
// from control_bench.lisp beside this file and the ratios (ours / SBCL's)
// are printed and kept as counters. call_chain_depth10 is the depth-10
// chain's calls alone (ending in a return, no catch): it shows what of
// catch_throw_depth10 the calls cost.
//
// On this host some virtual processors, at times, forward a store to a
// later load several times slower than the others (a plain C loop shows
// it; no address choice of ours changes it), and every row with a call or
// a frame word read back slows with it. The side-by-side run therefore
// keeps itself and SBCL on one processor, and prints which one and that
// processor's store-to-load time, so a slow figure can be told from a
// slow processor.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "global_table.h"
#include "kernel/calls/control_cells.h"
#include "threadctl_offsets.h"
#include "tools/testworld/alloc_world.h"
#include "tools/testworld/code_placement.h"

extern "C" {
#define TW_CODE(name) extern const uint8_t name[], name##_end[];
TW_CODE(tw_bench_catch)
TW_CODE(tw_bench_chain)
TW_CODE(tw_bench_thrower)
TW_CODE(tw_bench_cleanup)
TW_CODE(tw_bench_bind)
TW_CODE(tw_bench_bind_qsymeval)
TW_CODE(tw_bench_six)
TW_CODE(tw_six)
TW_CODE(tw_relay_slot)
TW_CODE(tw_bench_calls)
TW_CODE(tw_bench_returner)
#undef TW_CODE
void sym_tramp_tls();  // the plain trampoline body, in the kernel
}

using lisp::make_fixnum;

namespace {

constexpr int64_t kOpsPerRun = 1 << 16;

// The loops' code vectors run where compiled code lies, within a few GB of
// the kernel's entries (tools/testworld/code_placement.h); with
// ZYL_CODE_IN_PLACE set they run where the program was loaded, to compare.
#define PLACED(name) ::tw::placed(TW_RANGE(name))

struct Loops {
  lisp_obj depth0, depth10, cleanup, bind, bind_qsymeval, six, calls10;
  Loops() {
    tw::World& w = tw::AllocWorld::get().world();
    w.cell(GC_UNWIND_MARKER_TAG) = w.symbol();
    lisp_obj tag = w.cons(w.symbol(), w.nil());  // (list 'tag)
    // Lisp functions call each other by symbol, through the thread's
    // trampoline, as compiled code does.
    lisp_obj thrower = w.function(PLACED(tw_bench_thrower));
    lisp_obj thrower_symbol = w.symbol(thrower);
    lisp_obj chain_symbol = w.symbol();
    lisp_obj chain = w.function(PLACED(tw_bench_chain), {chain_symbol, thrower_symbol});
    w.set_function(chain_symbol, chain);
    auto catching = [&](int64_t depth) {
      return w.function(PLACED(tw_bench_catch), {tag, chain_symbol, make_fixnum(depth)});
    };
    depth0 = catching(0);
    depth10 = catching(10);
    cleanup = w.function(PLACED(tw_bench_cleanup), {tag, thrower_symbol});
    lisp_obj returner = w.function(PLACED(tw_bench_returner));
    lisp_obj plain_symbol = w.symbol();
    lisp_obj plain_chain = w.function(PLACED(tw_bench_chain), {plain_symbol, w.symbol(returner)});
    w.set_function(plain_symbol, plain_chain);
    calls10 = w.function(PLACED(tw_bench_calls), {tag, plain_symbol, make_fixnum(10)});
    lisp_obj special = w.symbol();
    bind = w.function(PLACED(tw_bench_bind), {special});
    bind_qsymeval = w.function(PLACED(tw_bench_bind_qsymeval), {special});
    lisp_obj six_values = w.function(PLACED(tw_six));
    six = w.function(PLACED(tw_bench_six), {w.symbol(six_values)});
    // The plain trampoline, which saves no arguments for the debugger: the
    // counterpart of SBCL's (debug 0) in control_bench.lisp.
    constexpr unsigned kSetTrampReg = 198;
    tw::call(w.function(TW_RANGE(tw_relay_slot), {make_fixnum(RUNTIME_ENTRY_SLOT_OFFSET(kSetTrampReg))}),
             {make_fixnum(0)});
    uint64_t tb = w.thread_block();
    *reinterpret_cast<uint64_t*>(tb + THREAD_BLOCK_BINDING_INDEX_OFFSET) = make_fixnum(1);
    tw::call(bind, {make_fixnum(1)});  // grows the vector and the binding stack once
    tw::call(six, {make_fixnum(1)});   // the thread's values vector
  }
};

Loops& loops() {
  static Loops l;
  return l;
}

double ns_per_op(lisp_obj loop) {
  auto t0 = std::chrono::steady_clock::now();
  tw::call(loop, {make_fixnum(kOpsPerRun)});
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / double(kOpsPerRun);
}

void run(benchmark::State& state, lisp_obj loop) {
  for (auto _ : state) tw::call(loop, {make_fixnum(kOpsPerRun)});
  state.counters["ns_per_op"] = benchmark::Counter(
      double(state.iterations() * kOpsPerRun), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_CatchThrowDepth0(benchmark::State& s) { run(s, loops().depth0); }
void BM_CatchThrowDepth10(benchmark::State& s) { run(s, loops().depth10); }
void BM_ThrowThroughCleanup(benchmark::State& s) { run(s, loops().cleanup); }
void BM_BindReadUnbind(benchmark::State& s) { run(s, loops().bind); }
void BM_BindQsymevalUnbind(benchmark::State& s) { run(s, loops().bind_qsymeval); }
void BM_SixValueReturn(benchmark::State& s) { run(s, loops().six); }
void BM_CallChainDepth10(benchmark::State& s) { run(s, loops().calls10); }
BENCHMARK(BM_CatchThrowDepth0);
BENCHMARK(BM_CatchThrowDepth10);
BENCHMARK(BM_ThrowThroughCleanup);
BENCHMARK(BM_BindReadUnbind);
BENCHMARK(BM_BindQsymevalUnbind);
BENCHMARK(BM_SixValueReturn);
BENCHMARK(BM_CallChainDepth10);

// SBCL's figures for the same loops (each the best of `runs` short runs), or
// an empty map without sbcl.
std::map<std::string, double> sbcl_figures(int runs) {
  std::map<std::string, double> m;
  std::string cmd = "CONTROL_BENCH_RUNS=" + std::to_string(runs) + " sbcl --script " +
                    CONTROL_BENCH_LISP + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return m;
  char name[64];
  double ns;
  while (std::fscanf(p, "%63s %lf", name, &ns) == 2) m[name] = ns;
  pclose(p);
  return m;
}

// ns for one store of a word and the load of it that the next store
// depends on, best of several runs: about 0.15 on the processors that
// forward at once, 0.27 to 0.4 on the slow ones.
double store_to_load_ns() {
  static volatile uint64_t word[16];
  constexpr int64_t kN = 4'000'000;
  double best = 1e9;
  for (int run = 0; run < 5; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < kN; ++i) {
      word[8] = word[0] + 1;
      word[0] = word[8];
    }
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / double(2 * kN));
  }
  return best;
}

// Keeps the process (and the sbcl it starts, which inherits the mask) on
// the processor it runs on while alive; puts the old mask back after.
class one_processor {
 public:
  one_processor() : cpu_(sched_getcpu()) {
    pinned_ = cpu_ >= 0 && sched_getaffinity(0, sizeof old_, &old_) == 0;
    if (!pinned_) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu_, &one);
    pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~one_processor() {
    if (pinned_) sched_setaffinity(0, sizeof old_, &old_);
  }
  one_processor(const one_processor&) = delete;
  one_processor& operator=(const one_processor&) = delete;
  int cpu() const { return cpu_; }

 private:
  int cpu_;
  bool pinned_ = false;
  cpu_set_t old_;
};

// Rounds that alternate ours and SBCL's (each side the best of 10 short
// runs per loop); a loop's ratio is the median of its rounds' ratios, which
// a loaded machine disturbs least.
void BM_SideBySide(benchmark::State& state) {
  constexpr int kRounds = 5, kRuns = 10;
  struct row {
    const char* name;
    const char* peer;  // SBCL's loop it is set against
    lisp_obj loop;
    std::vector<double> ours, ratios, theirs;
  };
  std::array<row, 7> rows = {{{"catch_throw_depth0", "catch_throw_depth0", loops().depth0, {}, {}, {}},
                              {"catch_throw_depth10", "catch_throw_depth10", loops().depth10, {}, {}, {}},
                              {"throw_through_cleanup", "throw_through_cleanup", loops().cleanup, {}, {}, {}},
                              {"bind_read_unbind", "bind_read_unbind", loops().bind, {}, {}, {}},
                              {"bind_qsymeval_unbind", "bind_read_unbind", loops().bind_qsymeval, {}, {}, {}},
                              {"six_value_return", "six_value_return", loops().six, {}, {}, {}},
                              {"call_chain_depth10", "call_chain_depth10", loops().calls10, {}, {}, {}}}};
  bool have_sbcl = true;
  one_processor here;
  double forward_ns = store_to_load_ns();
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (row& r : rows) {
        double best = 1e9;
        for (int i = 0; i < kRuns; ++i) best = std::min(best, ns_per_op(r.loop));
        r.ours.push_back(best);
      }
      std::map<std::string, double> peer = have_sbcl ? sbcl_figures(kRuns) : std::map<std::string, double>{};
      have_sbcl = !peer.empty();
      for (row& r : rows) {
        auto it = peer.find(r.peer);
        if (it == peer.end() || it->second <= 0) continue;
        r.ratios.push_back(r.ours.back() / it->second);
        r.theirs.push_back(it->second);
      }
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  for (row& r : rows) {
    double ns = median(r.ours);
    if (r.ratios.empty()) {
      std::printf("%-22s %6.2f ns (no sbcl figure)\n", r.name, ns);
      continue;
    }
    double ratio = median(r.ratios);
    state.counters[std::string(r.name) + "_vs_sbcl"] = ratio;
    std::printf("%-22s %6.2f ns: ratio to sbcl %.2f (rounds", r.name, ns, ratio);
    for (double x : r.ratios) std::printf(" %.2f", x);
    std::printf(")\n");
  }
  // What each of the ten further frames of the depth-10 chain costs when a
  // throw abandons it (no returns), beside SBCL's.
  const row &d0 = rows[0], &d10 = rows[1];
  std::printf("%-22s %6.2f ns", "catch_throw_per_frame", (median(d10.ours) - median(d0.ours)) / 10);
  if (!d0.theirs.empty())
    std::printf(" (sbcl %.2f ns)", (median(d10.theirs) - median(d0.theirs)) / 10);
  // Every call by symbol goes from the code to the kernel's trampoline body
  // (or the thread block's copy of it) and on to the callee's code: on some
  // processors an indirect branch to a target more than a few MB away costs
  // more than a near one (here about 0.9 ns more per call and jump pair at
  // 16 MB as at 500 GB), so the report shows where each end lies.
  std::printf("\ncode %s, trampoline bodies at %p, thread block at 0x%llx\n", tw::code_placement(),
              reinterpret_cast<const void*>(&sym_tramp_tls),
              static_cast<unsigned long long>(tw::AllocWorld::get().world().thread_block()));
  std::printf("both sides on processor %d: store to load %.2f ns (before), %.2f ns (after)\n", here.cpu(),
              forward_ns, store_to_load_ns());
}
BENCHMARK(BM_SideBySide)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
