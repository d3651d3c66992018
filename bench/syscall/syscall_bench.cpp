// The system-call switch from a loop of Lisp code (tw_syscall_loop): code 31
// (no native call), code 19 (getpid, heap released) and code 8 (a level-3
// service, heap released), beside getpid called directly from C++ and
// through libffi's ffi_call with a prepared cif. Each reports ns per call;
// BM_Ratios prints each switch code over ffi_call (goal: code 19 within 1.5).
#include <benchmark/benchmark.h>
#include <ffi.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "bench/best_of.h"
#include "lisp_object.h"
#include "tools/testworld/testworld.h"

extern "C" {
extern const uint8_t tw_syscall_loop[], tw_syscall_loop_end[];
}

using namespace lisp;

namespace {

constexpr int64_t kCallsPerRun = 1 << 14;

lisp_obj loop_function() {
  static lisp_obj f = tw::World::get().function(TW_RANGE(tw_syscall_loop));
  return f;
}

void run_code(int code) { tw::call(loop_function(), {make_fixnum(code), make_fixnum(kCallsPerRun)}); }

void run_direct() {
  for (int64_t i = 0; i < kCallsPerRun; ++i) benchmark::DoNotOptimize(getpid());
}

struct ffi_getpid {
  ffi_cif cif;
  ffi_getpid() { ffi_prep_cif(&cif, FFI_DEFAULT_ABI, 0, &ffi_type_sint32, nullptr); }
  void run() {
    ffi_arg r;
    for (int64_t i = 0; i < kCallsPerRun; ++i) {
      ffi_call(&cif, FFI_FN(getpid), &r, nullptr);
      benchmark::DoNotOptimize(r);
    }
  }
};

void per_call(benchmark::State& state) {
  state.counters["ns_per_call"] = benchmark::Counter(
      double(state.iterations() * kCallsPerRun), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Code31NoNativeCall(benchmark::State& s) {
  for (auto _ : s) run_code(31);
  per_call(s);
}
void BM_Code19Getpid(benchmark::State& s) {
  for (auto _ : s) run_code(19);
  per_call(s);
}
void BM_Code8LevelThree(benchmark::State& s) {
  for (auto _ : s) run_code(8);
  per_call(s);
}
void BM_DirectGetpid(benchmark::State& s) {
  for (auto _ : s) run_direct();
  per_call(s);
}
void BM_FfiCallGetpid(benchmark::State& s) {
  ffi_getpid f;
  for (auto _ : s) f.run();
  per_call(s);
}
BENCHMARK(BM_Code31NoNativeCall);
BENCHMARK(BM_Code19Getpid);
BENCHMARK(BM_Code8LevelThree);
BENCHMARK(BM_DirectGetpid);
BENCHMARK(BM_FfiCallGetpid);

template <class F>
double best_ns(F run) {
  return best_ns_per_call(run, kCallsPerRun);
}

void BM_Ratios(benchmark::State& state) {
  ffi_getpid f;
  double c31 = 0, c19 = 0, c8 = 0, direct = 0, libffi = 0;
  for (auto _ : state) {
    c31 = best_ns([] { run_code(31); });
    c19 = best_ns([] { run_code(19); });
    c8 = best_ns([] { run_code(8); });
    direct = best_ns(run_direct);
    libffi = best_ns([&] { f.run(); });
  }
  state.counters["code19_over_ffi_call"] = c19 / libffi;
  state.counters["code8_over_ffi_call"] = c8 / libffi;
  state.counters["code31_ns"] = c31;
  std::printf("code 31 %.1f ns, code 19 %.1f ns, code 8 %.1f ns, getpid %.1f ns, ffi_call %.1f ns: "
              "code 19 / ffi_call %.2f, code 19 / direct %.2f\n",
              c31, c19, c8, direct, libffi, c19 / libffi, c19 / direct);
}
BENCHMARK(BM_Ratios)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
