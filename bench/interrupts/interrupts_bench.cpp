// A thread interrupt (thread operation 21) reaching its function on a Lisp
// thread looping in a code vector that polls: the schedule marks the
// target's interrupt word and wakes it, its poll traps, the interrupt
// function runs the pending interrupts (operation 17) and the scheduled
// function counts the hit the requester spins on. Peer: SBCL's
// sb-thread:interrupt-thread to a thread spinning in compiled code
// (sbcl-interrupt.lisp). Goal: at most SBCL's time.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "../../tests/kernel/threads/stop/stop_fixture.h"
#include "bench/median_reporter.h"
#include "bench/sbcl_peer.h"
#include "kernel/calls/native_entry.h"
#include "kernel/threads/thread_cells.h"
#include "kernel/threads/thread_lifecycle.h"
#include "tools/testworld/testworld.h"

using namespace lisp;
using namespace stw;

namespace {

std::atomic<uint64_t> hits{0};
lisp_obj op_symbol = 0;

lisp_obj hit(lisp_obj, uint64_t) {
  hits.fetch_add(1, std::memory_order_release);
  return nilval;
}

// The Lisp world's interrupt function: ends a killed thread, else runs the
// thread's pending interrupts.
lisp_obj interrupt_function(lisp_obj, uint64_t block) {
  check_for_thread_exit(threadctl_from_block(block));
  lisp_obj args[3] = {nilval, make_fixnum(17), nilval};
  zyl_call_lisp(op_symbol, 3, args, nullptr);
  return nilval;
}

void empty_scavenge(uint64_t) {}

void BM_InterruptZyl(benchmark::State& state) {
  tw::World& w = tw::World::get();
  setup_process_registry(false);
  set_tls_thread(int64_t(w.cell(GC_TLS_OFFSET)), w.thread_block());
  static const gc_collector_hooks hooks{empty_scavenge, nullptr, nullptr, nullptr, nullptr, nullptr};
  set_gc_collector_hooks(&hooks);
  lisp_obj relay = w.entry_relay(213);
  op_symbol = w.symbol(relay);
  w.cell(GC_INTERRUPT_FUNCTION_SYMBOL) = w.symbol(w.native_relay(interrupt_function, true));
  alignas(8) static int64_t progress;
  progress = 0;  // each run starts a fresh thread: wait for it to loop
  w.cell(GC_THREAD_START_SYMBOL) = w.symbol(
      w.function(TW_RANGE(tw_poll_loop), {make_fixnum(int64_t(1) << 50), reinterpret_cast<uint64_t>(&progress)}));
  lisp_obj th = tw::call1(relay, {w.nil(), make_fixnum(11), w.nil()});
  tw::call1(relay, {th, make_fixnum(42), w.nil()});
  tw::call1(relay, {th, make_fixnum(0), w.nil()});
  threadctl* r = threadctl_from_object(th);
  // A running Lisp thread has run reasons: its interrupts run without the
  // marker reason (and its allocation) the operation adds otherwise.
  r->run_reasons = w.list({w.t()});
  while (std::atomic_ref<int64_t>(progress).load() == 0) std::this_thread::yield();
  lisp_obj item = w.cons(w.native_relay(hit, false), w.nil());
  lisp_obj request = w.cons(w.nil(), w.list({item}));
  for (auto _ : state) {
    uint64_t seen = hits.load(std::memory_order_acquire);
    tw::call1(relay, {th, make_fixnum(21), request});
    while (hits.load(std::memory_order_acquire) == seen) {
    }
  }
  kill_os_thread(th);
  smp_interrupt_thread(th, 0);
  std::atomic_ref<int64_t> rs(r->run_state);
  while (rs.load() != RUN_STATE_FREE) std::this_thread::yield();
}
BENCHMARK(BM_InterruptZyl)->Name("interrupt/zyl")->UseRealTime();

class RatioReporter : public MedianReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    double z = time("interrupt/zyl/real_time");
    if (z < 0) return;
    double s = sbcl_peer_ns(ZYL_SBCL_INTERRUPT_SCRIPT);
    std::printf("thread interrupt to a looping thread: zyl %.0f ns, sbcl %.0f ns, ratio %.2f (goal <= 1)\n", z, s,
                s > 0 ? z / s : -1.0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return reporter.run(argc, argv);
}
