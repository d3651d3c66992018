// Trap round trips beside their floor.
//
// trap/zyl: an unbound-variable trap (0x16) in a heap code vector, answered
// by the test world's recording internal-error function: the analysis, the
// interrupt frame with every register, flag and vector saved, the Lisp call
// and the resume after the trap byte. Floor: a bare SIGILL handler
// (sigaction, no platform layer) that steps over the same byte. Goal: the
// round trip within 1.5x of the floor.
#include <benchmark/benchmark.h>

#include "bench/median_reporter.h"
#include <signal.h>
#include <ucontext.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "kernel/gc/scavenger/gs_globals.h"
#include "tools/testworld/testworld.h"

extern "C" {
extern const uint8_t tw_trap_unbound_loop[], tw_trap_unbound_loop_end[];
void install_poll_trap_handler(void);
}

using namespace lisp;

namespace {

constexpr int64_t kTrapsPerCall = 1000;

lisp_obj heap_function(tw::code_range r) {
  tw::World& w = tw::World::get();
  lisp_obj f = w.function(r);
  uint64_t* fw = object_words(f);
  fw[1] = object_start(fw[4]) + 16;
  return f;
}

void BM_TrapZyl(benchmark::State& state) {
  tw::World& w = tw::World::get();
  if (GsNewTop == 0) GsNewTop = w.heap_end();
  install_poll_trap_handler();
  w.reset_internal_errors(make_fixnum(7));
  lisp_obj f = heap_function(TW_RANGE(tw_trap_unbound_loop));
  for (auto _ : state) {
    lisp_obj v = tw::call1(f, {make_fixnum(kTrapsPerCall)});
    if (v != make_fixnum(7)) state.SkipWithError("the trap's value did not land");
  }
  state.SetItemsProcessed(state.iterations() * kTrapsPerCall);
}
BENCHMARK(BM_TrapZyl)->Name("trap/zyl")->UseRealTime();

void step_over(int, siginfo_t*, void* uc) { static_cast<ucontext_t*>(uc)->uc_mcontext.gregs[REG_RIP] += 1; }

void BM_TrapFloor(benchmark::State& state) {
  struct sigaction sa{}, old{};
  sa.sa_sigaction = step_over;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGILL, &sa, &old);
  for (auto _ : state) {
    for (int64_t i = 0; i < kTrapsPerCall; ++i) asm volatile(".byte 0x16" ::: "memory");
  }
  sigaction(SIGILL, &old, nullptr);
  state.SetItemsProcessed(state.iterations() * kTrapsPerCall);
}
BENCHMARK(BM_TrapFloor)->Name("trap/floor")->UseRealTime();

class RatioReporter : public MedianReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    double z = time("trap/zyl/real_time"), f = time("trap/floor/real_time");
    if (z > 0 && f > 0) {
      z /= kTrapsPerCall;
      f /= kTrapsPerCall;
      std::printf("trap round trip: zyl %.0f ns, bare SIGILL step %.0f ns, ratio %.2f (goal <= 1.5)\n", z, f,
                  z / f);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return reporter.run(argc, argv);
}
