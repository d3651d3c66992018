// The system-call switch from a loop of Lisp code (tw_syscall_loop): code 93
// (no native call), code 19 (getpid, heap released) and code 49 (a level-3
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

void BM_Code93NoNativeCall(benchmark::State& s) {
  for (auto _ : s) run_code(93);
  per_call(s);
}
void BM_Code19Getpid(benchmark::State& s) {
  for (auto _ : s) run_code(19);
  per_call(s);
}
void BM_Code49LevelThree(benchmark::State& s) {
  for (auto _ : s) run_code(49);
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
BENCHMARK(BM_Code93NoNativeCall);
BENCHMARK(BM_Code19Getpid);
BENCHMARK(BM_Code49LevelThree);
BENCHMARK(BM_DirectGetpid);
BENCHMARK(BM_FfiCallGetpid);

template <class F>
double best_ns(F run) {
  return best_ns_per_call(run, kCallsPerRun);
}

void BM_Ratios(benchmark::State& state) {
  ffi_getpid f;
  double c93 = 0, c19 = 0, c49 = 0, direct = 0, libffi = 0;
  for (auto _ : state) {
    c93 = best_ns([] { run_code(93); });
    c19 = best_ns([] { run_code(19); });
    c49 = best_ns([] { run_code(49); });
    direct = best_ns(run_direct);
    libffi = best_ns([&] { f.run(); });
  }
  state.counters["code19_over_ffi_call"] = c19 / libffi;
  state.counters["code49_over_ffi_call"] = c49 / libffi;
  state.counters["code93_ns"] = c93;
  std::printf("code 93 %.1f ns, code 19 %.1f ns, code 49 %.1f ns, getpid %.1f ns, ffi_call %.1f ns: "
              "code 19 / ffi_call %.2f, code 19 / direct %.2f\n",
              c93, c19, c49, direct, libffi, c19 / libffi, c19 / direct);
}
BENCHMARK(BM_Ratios)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
