// The cost of a call by symbol through the thread's trampoline and of a
// runtime entry through the C++ adapter, each against a bare indirect call
// of a leaf, measured in loops of Lisp code (tw_bench_* in the test world).
// Each benchmark reports ns per call; the ratios to the bare call are printed
// at the end and kept as counters.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "global_table.h"
#include "tools/testworld/testworld.h"

using lisp::make_fixnum;

namespace {

constexpr int64_t kCallsPerRun = 1 << 16;
constexpr unsigned kSlotFpStackReal = 55;

double ns_per_call(lisp_obj loop) {
  auto t0 = std::chrono::steady_clock::now();
  tw::call(loop, {make_fixnum(kCallsPerRun)});
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / double(kCallsPerRun);
}

struct Loops {
  lisp_obj symbol_call, runtime_entry, bare_call;
  Loops() {
    tw::World& w = tw::World::get();
    lisp_obj leaf = w.function(TW_RANGE(tw_leaf));
    symbol_call = w.function(TW_RANGE(tw_bench_symbol_call), {w.symbol(leaf)});
    runtime_entry = w.function(TW_RANGE(tw_bench_runtime_entry),
                               {make_fixnum(RUNTIME_ENTRY_SLOT_OFFSET(kSlotFpStackReal))});
    bare_call = w.function(TW_RANGE(tw_bench_bare_call), {reinterpret_cast<uint64_t>(tw_leaf)});
  }
};

Loops& loops() {
  static Loops l;
  return l;
}

void run(benchmark::State& state, lisp_obj loop) {
  for (auto _ : state) tw::call(loop, {make_fixnum(kCallsPerRun)});
  state.SetItemsProcessed(state.iterations() * kCallsPerRun);
  state.counters["ns_per_call"] = benchmark::Counter(
      double(state.iterations() * kCallsPerRun), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_BareIndirectCall(benchmark::State& s) { run(s, loops().bare_call); }
void BM_SymbolTrampolineCall(benchmark::State& s) { run(s, loops().symbol_call); }
void BM_RuntimeEntryThroughAdapter(benchmark::State& s) { run(s, loops().runtime_entry); }
BENCHMARK(BM_BareIndirectCall);
BENCHMARK(BM_SymbolTrampolineCall);
BENCHMARK(BM_RuntimeEntryThroughAdapter);

// Side by side in one binary: best of several runs of each, as ratios.
void BM_Ratios(benchmark::State& state) {
  double bare = 1e9, sym = 1e9, entry = 1e9;
  for (auto _ : state) {
    for (int i = 0; i < 5; ++i) {
      bare = std::min(bare, ns_per_call(loops().bare_call));
      sym = std::min(sym, ns_per_call(loops().symbol_call));
      entry = std::min(entry, ns_per_call(loops().runtime_entry));
    }
  }
  state.counters["symbol_call_vs_bare"] = sym / bare;
  state.counters["runtime_entry_vs_bare"] = entry / bare;
  std::printf("symbol call %.2f ns, runtime entry %.2f ns, bare indirect call %.2f ns: "
              "ratios %.2f and %.2f\n", sym, entry, bare, sym / bare, entry / bare);
}
BENCHMARK(BM_Ratios)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
