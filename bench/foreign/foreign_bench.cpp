// A 6-argument mixed native call (integers, doubles, a byte vector's data)
// through ff_funcall, with the heap released and kept, beside the same call
// through libffi's ffi_call. ff_funcall runs in a loop of Lisp code
// (tw_bench_ff_loop); ffi_call in a C++ loop with a prepared cif. Each
// reports ns per call; BM_Ratios prints ff_funcall / ffi_call.
#include <benchmark/benchmark.h>
#include <ffi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lisp_object.h"
#include "global_table.h"
#include "tools/testworld/testworld.h"
#include "type_table.h"

extern "C" {
extern const uint8_t tw_bench_ff_loop[], tw_bench_ff_loop_end[];
}

using namespace lisp;

namespace {

constexpr int64_t kCallsPerRun = 1 << 14;
constexpr unsigned kFfFuncall = 151;
constexpr unsigned kRawWordCell = 0x679;

extern "C" [[gnu::noinline]] int64_t mix6(int64_t a, double b, int64_t c, double d,
                                          const uint8_t* e, int64_t f) {
  return a + int64_t(b) + c + int64_t(d) + e[0] + f;
}

struct world_objects {
  tw::World& w = tw::World::get();
  lisp_obj ref(uint64_t* words) { return reinterpret_cast<uint64_t>(words) + 0x12; }
  lisp_obj dbl(double d) {
    uint64_t* o = w.allocate(16);
    o[0] = make_header(TYPE_DOUBLE_FLOAT);
    std::memcpy(&o[1], &d, 8);
    return ref(o);
  }
  lisp_obj loop(uint64_t flags) {
    uint64_t* ev = w.allocate(64);
    ev[0] = make_header(0x6d);
    ev[2] = reinterpret_cast<uint64_t>(&mix6);
    ev[4] = make_fixnum(int64_t(flags));
    ev[6] = make_fixnum(0);
    ev[1] = ev[3] = ev[5] = ev[7] = w.nil();
    uint64_t* bytes = w.allocate(32);
    std::memset(bytes, 0, 32);
    bytes[0] = make_short_vector_header(0x62, 16);
    w.cell(kRawWordCell) = w.symbol();
    lisp_obj nil = w.nil();
    std::vector<lisp_obj> args{ref(ev),  nil, make_fixnum(1), nil, dbl(2.0), nil, make_fixnum(3),
                               nil,      dbl(4.0), nil, ref(bytes), nil, make_fixnum(6),
                               w.list({nil, w.cell(kRawWordCell)})};
    uint64_t* v = w.allocate(16 + 8 * args.size());
    v[0] = 0x70;  // long general vector
    v[1] = make_fixnum(int64_t(args.size()));
    std::copy(args.begin(), args.end(), v + 2);
    return w.function(TW_RANGE(tw_bench_ff_loop),
                      {make_fixnum(RUNTIME_ENTRY_SLOT_OFFSET(kFfFuncall)), ref(v)});
  }
  lisp_obj released = loop(0), kept = loop(0x2);
};

world_objects& objects() {
  static world_objects o;
  return o;
}

void run_lisp(benchmark::State& state, lisp_obj loop) {
  for (auto _ : state) tw::call(loop, {make_fixnum(kCallsPerRun)});
  state.counters["ns_per_call"] = benchmark::Counter(
      double(state.iterations() * kCallsPerRun), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

struct ffi_setup {
  ffi_cif cif;
  ffi_type* types[6] = {&ffi_type_sint64, &ffi_type_double, &ffi_type_sint64,
                        &ffi_type_double, &ffi_type_pointer, &ffi_type_sint64};
  int64_t a = 1, c = 3, f = 6;
  double b = 2.0, d = 4.0;
  uint8_t data[16] = {};
  const uint8_t* e = data;
  void* values[6] = {&a, &b, &c, &d, &e, &f};
  ffi_setup() { ffi_prep_cif(&cif, FFI_DEFAULT_ABI, 6, &ffi_type_sint64, types); }
  void run(int64_t n) {
    int64_t r;
    for (int64_t i = 0; i < n; ++i) {
      ffi_call(&cif, FFI_FN(mix6), &r, values);
      benchmark::DoNotOptimize(r);
    }
  }
};

void BM_FfFuncallHeapReleased(benchmark::State& s) { run_lisp(s, objects().released); }
void BM_FfFuncallHeapKept(benchmark::State& s) { run_lisp(s, objects().kept); }
void BM_LibffiCall(benchmark::State& state) {
  ffi_setup f;
  for (auto _ : state) f.run(kCallsPerRun);
  state.counters["ns_per_call"] = benchmark::Counter(
      double(state.iterations() * kCallsPerRun), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FfFuncallHeapReleased);
BENCHMARK(BM_FfFuncallHeapKept);
BENCHMARK(BM_LibffiCall);

template <class F>
double best_ns(F run) {
  double best = 1e30;
  for (int i = 0; i < 15; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    run();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / kCallsPerRun);
  }
  return best;
}

void BM_Ratios(benchmark::State& state) {
  ffi_setup f;
  double released = 0, kept = 0, libffi = 0;
  for (auto _ : state) {
    released = best_ns([] { tw::call(objects().released, {make_fixnum(kCallsPerRun)}); });
    kept = best_ns([] { tw::call(objects().kept, {make_fixnum(kCallsPerRun)}); });
    libffi = best_ns([&] { f.run(kCallsPerRun); });
  }
  state.counters["released_over_ffi_call"] = released / libffi;
  state.counters["kept_over_ffi_call"] = kept / libffi;
  std::printf("ff_funcall released %.1f ns, kept %.1f ns, ffi_call %.1f ns: ratios %.2f, %.2f\n",
              released, kept, libffi, released / libffi, kept / libffi);
}
BENCHMARK(BM_Ratios)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
