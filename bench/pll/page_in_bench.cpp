// A call that pages its jettisoned code vector in, beside a call of the
// resident function and beside a bare pread of the record's bytes, in the
// allocation test world (the code is tw_sum copied into a heap code vector).
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "kernel/fasl/code_file.h"
#include "tests/kernel/fasl/heap_code_support.h"
#include "tools/testworld/alloc_world.h"
#include "tools/testworld/testworld.h"

extern "C" {
void jettisoncode(const char* path, int jettison, int noisy);
}

namespace {

struct fixture {
  tw::AllocWorld* aw = &tw::AllocWorld::get();
  std::vector<lisp_obj*> roots;
  lisp_obj* fn = nullptr;
  fixture() {
    static char dir[] = "/tmp/zylpagein_XXXXXX";
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0) std::abort();
    fn = heap_code::function(aw, roots, TW_RANGE(tw_sum));
  }
};

fixture& get() {
  static fixture f;
  return f;
}

void BM_ResidentCall(benchmark::State& state) {
  fixture& f = get();
  for (auto _ : state) benchmark::DoNotOptimize(tw::call1(*f.fn, {lisp::make_fixnum(1)}));
}

void BM_PageInCall(benchmark::State& state) {
  fixture& f = get();
  for (auto _ : state) {
    state.PauseTiming();
    jettisoncode(nullptr, 1, 0);
    state.ResumeTiming();
    benchmark::DoNotOptimize(tw::call1(*f.fn, {lisp::make_fixnum(1)}));
  }
}

void BM_Pread(benchmark::State& state) {
  fixture& f = get();
  jettisoncode(nullptr, 1, 0);
  uint64_t offset = uint64_t(lisp::fixnum_value(lisp::object_words(*f.fn)[4]));
  uint64_t size = 0;
  if (::pread(jc_file, &size, 8, off_t(offset)) != 8) std::abort();
  std::vector<uint8_t> buffer(size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(::pread(jc_file, &size, 8, off_t(offset)));
    benchmark::DoNotOptimize(::pread(jc_file, buffer.data(), size, off_t(offset + 8)));
  }
  tw::call1(*f.fn, {lisp::make_fixnum(1)});
}

BENCHMARK(BM_ResidentCall);
BENCHMARK(BM_PageInCall);
BENCHMARK(BM_Pread);

}  // namespace

BENCHMARK_MAIN();
