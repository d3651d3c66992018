// A 6-argument mixed native call (integers, doubles, a byte vector's data)
// through ff_funcall, with the heap released and kept, beside the same call
// through libffi's ffi_call. ff_funcall runs in a loop of Lisp code
// (tw_bench_ff_loop); ffi_call in a C++ loop with a prepared cif.
// A callback round trip: a C++ loop (itself called from Lisp through
// ff_funcall, heap released or kept) calls a thunk whose Lisp function
// compares two integers, beside the same loop calling a libffi closure
// that compares them in C. Each reports ns per call; BM_Ratios prints
// ff_funcall / ffi_call and thunk / closure.
#include <benchmark/benchmark.h>
#include <ffi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/best_of.h"
#include "lisp_object.h"
#include "global_table.h"
#include "tools/testworld/testworld.h"
#include "type_table.h"

extern "C" {
// Each pair bounds a run of machine code bytes; TW_RANGE passes the pair to w.function(), which
// makes a callable Lisp function of it.
extern const uint8_t tw_bench_ff_loop[], tw_bench_ff_loop_end[];
extern const uint8_t tw_relay_slot_wide[], tw_relay_slot_wide_end[];
extern const uint8_t tw_cb_compare[], tw_cb_compare_end[];
}

using namespace lisp;

namespace {

// Shared by the Lisp loop, both C++ loops and the per-call divisors, so a change here keeps the
// figures comparable. One run is 16384 calls.
constexpr int64_t kCallsPerRun = 1 << 14;
constexpr unsigned kFfFuncall = 151;
constexpr unsigned kRawWordCell = 0x679;

// With the arguments used on both sides (1, 2.0, 3, 4.0, zeroed bytes, 6) the result is 1 + 2 + 3
// + 4 + 0 + 6 = 16. e must point to at least one readable byte.
extern "C" [[gnu::noinline]] int64_t mix6(int64_t a, double b, int64_t c, double d,
                                          const uint8_t* e, int64_t f) {
  return a + int64_t(b) + c + int64_t(d) + e[0] + f;
}

// Tags a block's address: a block at 0x1000 becomes 0x1012, and word k of the object is then at
// ref - 0x12 + 8 * k.
lisp_obj ref(uint64_t* words) { return reinterpret_cast<uint64_t>(words) + 0x12; }

// An entry_vec calling fn with the flags.
lisp_obj make_entry_vec(tw::World& w, const void* fn, uint64_t flags) {
  // 64 bytes are the header and seven elements. The function address goes in as a raw word while
  // the flags are a fixnum; the words between are nil, so no word is left unset.
  uint64_t* ev = w.allocate(64);
  ev[0] = make_short_vector_header(0x6d, 7);
  ev[2] = reinterpret_cast<uint64_t>(fn);
  ev[4] = make_fixnum(int64_t(flags));
  ev[6] = make_fixnum(0);
  ev[1] = ev[3] = ev[5] = ev[7] = w.nil();
  return ref(ev);
}

// w must stay the first member: released and kept are initialized in declaration order, and their
// loop() calls already use it.
struct world_objects {
  tw::World& w = tw::World::get();
  lisp_obj dbl(double d) {
    uint64_t* o = w.allocate(16);
    o[0] = make_header(TYPE_DOUBLE_FLOAT);
    std::memcpy(&o[1], &d, 8);
    return ref(o);
  }
  // Builds a Lisp function whose constants are ff_funcall's slot offset and a vector of the whole
  // argument list, so that running it needs only the call count. The list is the entry_vec, six
  // values each preceded by nil, and the result spec: 1 + 12 + 1 = 14 arguments. The values match
  // those of ffi_setup.
  lisp_obj loop(uint64_t flags) {
    lisp_obj ev = make_entry_vec(w, reinterpret_cast<const void*>(&mix6), flags);
    uint64_t* bytes = w.allocate(32);
    // Clearing comes before the header is stored, since it covers the header word too; mix6 then
    // reads 0 from the first data byte.
    std::memset(bytes, 0, 32);
    bytes[0] = make_short_vector_header(0x62, 16);
    w.cell(kRawWordCell) = w.symbol();
    lisp_obj nil = w.nil();
    std::vector<lisp_obj> args{ev,  nil, make_fixnum(1), nil, dbl(2.0), nil, make_fixnum(3),
                               nil,      dbl(4.0), nil, ref(bytes), nil, make_fixnum(6),
                               w.list({nil, w.cell(kRawWordCell)})};
    // A long vector keeps its length in a second word, so the elements start at v + 2: 16 + 8 * 14
    // = 128 bytes here.
    uint64_t* v = w.allocate(16 + 8 * args.size());
    v[0] = 0x70;  // long general vector
    v[1] = make_fixnum(int64_t(args.size()));
    std::copy(args.begin(), args.end(), v + 2);
    return w.function(TW_RANGE(tw_bench_ff_loop),
                      {make_fixnum(RUNTIME_ENTRY_SLOT_OFFSET(kFfFuncall)), ref(v)});
  }
  lisp_obj released = loop(0), kept = loop(0x2);
};

// Built on first use and then shared, so the benchmarks that call it run the same two loops.
world_objects& objects() {
  static world_objects o;
  return o;
}

void run_lisp(benchmark::State& state, lisp_obj loop) {
  for (auto _ : state) tw::call(loop, {make_fixnum(kCallsPerRun)});
  // kIsRate with kInvert gives time divided by calls, in seconds: 100 iterations are 1638400
  // calls, and 10 ns a call is the value 1e-8, which the console shows with an SI suffix.
  state.counters["ns_per_call"] = benchmark::Counter(
      double(state.iterations() * kCallsPerRun), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// cif keeps a pointer to types, and values points at the other members, so an instance must be
// used where it was built; a copy would still refer to the original's storage.
struct ffi_setup {
  ffi_cif cif;
  ffi_type* types[6] = {&ffi_type_sint64, &ffi_type_double, &ffi_type_sint64,
                        &ffi_type_double, &ffi_type_pointer, &ffi_type_sint64};
  int64_t a = 1, c = 3, f = 6;
  double b = 2.0, d = 4.0;
  uint8_t data[16] = {};
  // libffi takes the address of each argument, so the pointer argument needs a variable of its own
  // for values to point at.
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

// ---- callbacks ----

using compare_fn = int (*)(const int32_t*, const int32_t*);
// Carries the function and the count behind one pointer, so the call from Lisp has a single word
// to pass.
struct callback_loop {
  compare_fn fn;
  int64_t n;
};

// For 1 against 2 the closure's handler returns -1, so a run of 16384 calls sums to -16384,
// returned as its unsigned bit pattern. The second parameter is not read.
extern "C" [[gnu::noinline]] uint64_t drive_callbacks(callback_loop* loop, uint64_t) {
  int32_t a = 1, b = 2;
  int64_t sum = 0;
  for (int64_t i = 0; i < loop->n; ++i) sum += loop->fn(&a, &b);
  return uint64_t(sum);
}

struct callback_objects {
  tw::World& w = tw::World::get();
  callback_loop loop{nullptr, kCallsPerRun};
  lisp_obj relay;
  std::vector<lisp_obj> released, kept;
  lisp_obj entry_vec(uint64_t flags) {
    return make_entry_vec(w, reinterpret_cast<const void*>(&drive_callbacks), flags);
  }
  callback_objects() {
    lisp_obj nil = w.nil();
    // callback_vector: ((compare t)), a machine result.
    lisp_obj holder = w.symbol();
    w.cell(0x211) = holder;
    uint64_t* v = w.allocate(32);
    v[0] = 0x70;
    v[1] = make_fixnum(1);
    v[2] = w.list({w.function(TW_RANGE(tw_cb_compare), {}, 0x90), w.t()});
    // The vector becomes the symbol's value before entry 33 is called with 0, the index of its
    // only element.
    lisp::object_words(holder)[1] = ref(v);
    lisp_obj made = tw::call1(w.entry_relay(33), {make_fixnum(0)});
    // The thunk's address comes back either as a fixnum or as an object holding the raw address in
    // the word after its header; both forms have to be decoded.
    uint64_t thunk = fixnump(made) ? uint64_t(fixnum_value(made)) : lisp::object_words(made)[1];
    loop.fn = reinterpret_cast<compare_fn>(thunk);
    w.cell(kRawWordCell) = w.symbol();
    lisp_obj rspec = w.list({nil, w.cell(kRawWordCell)});
    // The Lisp arguments hold the address of this object's own loop member, so the object must not
    // move; the static in callbacks() keeps it in place.
    lisp_obj arg = make_fixnum(int64_t(reinterpret_cast<uint64_t>(&loop)));
    relay = w.function(TW_RANGE(tw_relay_slot_wide), {make_fixnum(RUNTIME_ENTRY_SLOT_OFFSET(kFfFuncall))});
    // The same layout as in world_objects::loop, with one nil and value pair: entry_vec, nil,
    // argument, result spec.
    released = {entry_vec(0), nil, arg, rspec};
    kept = {entry_vec(0x2), nil, arg, rspec};
  }
  // One trip through the relay and ff_funcall covers 16384 callbacks, so its cost hardly shows in
  // the time per callback.
  void run(const std::vector<lisp_obj>& args) { tw::call(relay, args); }
};

callback_objects& callbacks() {
  static callback_objects o;
  return o;
}

struct closure_setup {
  ffi_cif cif;
  ffi_type* types[2] = {&ffi_type_pointer, &ffi_type_pointer};
  ffi_closure* closure = nullptr;
  void* code = nullptr;
  callback_loop loop{nullptr, kCallsPerRun};
  // Each args entry points to the argument's storage, hence the extra dereference to reach the
  // int32_t pointer. libffi wants a small integer result widened to a full ffi_arg; going through
  // ffi_sarg keeps the sign of -1.
  static void handler(ffi_cif*, void* ret, void** args, void*) {
    const int32_t* a = *static_cast<const int32_t**>(args[0]);
    const int32_t* b = *static_cast<const int32_t**>(args[1]);
    *static_cast<ffi_arg*>(ret) = ffi_arg(ffi_sarg((*a > *b) - (*a < *b)));
  }
  closure_setup() {
    // Yields two addresses for one closure: the writable one, which is prepared and later freed,
    // and the executable one in code, which is what gets called.
    closure = static_cast<ffi_closure*>(ffi_closure_alloc(sizeof(ffi_closure), &code));
    ffi_prep_cif(&cif, FFI_DEFAULT_ABI, 2, &ffi_type_sint32, types);
    // The cif must be prepared by now, and the closure keeps a pointer to it, so this object has
    // to outlive the calls and stay where it is.
    ffi_prep_closure_loc(closure, &cif, handler, nullptr, code);
    loop.fn = reinterpret_cast<compare_fn>(code);
  }
  ~closure_setup() { ffi_closure_free(closure); }
  // Calls the driver directly from C++, without the ff_funcall that surrounds the thunk's loop.
  void run() { benchmark::DoNotOptimize(drive_callbacks(&loop, 0)); }
};

void per_call(benchmark::State& state) {
  state.counters["ns_per_call"] = benchmark::Counter(
      double(state.iterations() * kCallsPerRun), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
void BM_CallbackHeapReleased(benchmark::State& state) {
  for (auto _ : state) callbacks().run(callbacks().released);
  per_call(state);
}
void BM_CallbackHeapKept(benchmark::State& state) {
  for (auto _ : state) callbacks().run(callbacks().kept);
  per_call(state);
}
void BM_LibffiClosure(benchmark::State& state) {
  closure_setup c;
  for (auto _ : state) c.run();
  per_call(state);
}
BENCHMARK(BM_CallbackHeapReleased);
BENCHMARK(BM_CallbackHeapKept);
BENCHMARK(BM_LibffiClosure);

// objects() is evaluated before run_lisp enters its timed loop, so building the Lisp objects is
// not counted.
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

// Fixes the divisor at kCallsPerRun, so run must make exactly that many calls each time.
template <class F>
double best_ns(F run) {
  return best_ns_per_call(run, kCallsPerRun);
}

// Takes its figures from best_ns rather than from the state's timer, all six in one pass so that
// each ratio compares times from the same process.
void BM_Ratios(benchmark::State& state) {
  ffi_setup f;
  closure_setup c;
  double released = 0, kept = 0, libffi = 0, cb_released = 0, cb_kept = 0, closure = 0;
  for (auto _ : state) {
    released = best_ns([] { tw::call(objects().released, {make_fixnum(kCallsPerRun)}); });
    kept = best_ns([] { tw::call(objects().kept, {make_fixnum(kCallsPerRun)}); });
    libffi = best_ns([&] { f.run(kCallsPerRun); });
    cb_released = best_ns([] { callbacks().run(callbacks().released); });
    cb_kept = best_ns([] { callbacks().run(callbacks().kept); });
    closure = best_ns([&] { c.run(); });
  }
  // Above 1 means the Lisp side is slower: 30 ns over 20 ns gives 1.5.
  state.counters["released_over_ffi_call"] = released / libffi;
  state.counters["kept_over_ffi_call"] = kept / libffi;
  state.counters["callback_released_over_closure"] = cb_released / closure;
  state.counters["callback_kept_over_closure"] = cb_kept / closure;
  std::printf("ff_funcall released %.1f ns, kept %.1f ns, ffi_call %.1f ns: ratios %.2f, %.2f\n",
              released, kept, libffi, released / libffi, kept / libffi);
  std::printf("callback released %.1f ns, kept %.1f ns, libffi closure %.1f ns: ratios %.2f, %.2f\n",
              cb_released, cb_kept, closure, cb_released / closure, cb_kept / closure);
}
// A further iteration would only overwrite the six figures, so one is enough.
BENCHMARK(BM_Ratios)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
