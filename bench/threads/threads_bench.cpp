// Stopping the world and starting threads, beside their peers.
//
// Stop: one C++ requester asks for collections (request code 2, an empty
// collector hook) while N = 0, 1, 2, 4, 7 Lisp threads of the test world
// loop in a code vector that polls; each iteration is one whole stop and
// release. Peers: SBCL's (sb-ext:gc) with N threads spinning in compiled
// code (sbcl-stop.lisp, timed over many collections with CLOCK_MONOTONIC,
// rounds with and without the spinners interleaved in one process; the
// time with no thread is subtracted on both sides), and a floor:
// pthread_kill to each of N spinning threads, whose handler posts a
// semaphore the sender waits for.
//
// Create and exit: codes 11, 42 and 0 start a thread whose start function
// returns at once, until its record is freed, against pthread_create and
// pthread_join of an empty function.
#include <benchmark/benchmark.h>

#include "bench/median_reporter.h"
#include "bench/sbcl_peer.h"
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/kernel/threads/stop/stop_fixture.h"
#include "kernel/threads/thread_cells.h"
#include "kernel/threads/thread_lifecycle.h"
#include "tools/testworld/testworld.h"

using namespace lisp;
using namespace stw;

namespace {

lisp_obj exit_if_killed(lisp_obj, uint64_t block) {
  check_for_thread_exit(threadctl_from_block(block));
  return nilval;
}
void empty_scavenge(uint64_t) {}

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  tw::World& w = tw::World::get();
  setup_process_registry(false);
  set_tls_thread(int64_t(w.cell(GC_TLS_OFFSET)), w.thread_block());
  static const gc_collector_hooks hooks{empty_scavenge, nullptr, nullptr, nullptr, nullptr, nullptr};
  set_gc_collector_hooks(&hooks);
  w.cell(GC_INTERRUPT_FUNCTION_SYMBOL) = w.symbol(w.native_relay(exit_if_killed, true));
}

lisp_obj op(lisp_obj a, int64_t code, lisp_obj b) {
  static lisp_obj relay = tw::World::get().entry_relay(213);
  return tw::call1(relay, {a, make_fixnum(code), b});
}

threadctl* start_thread(lisp_obj fn) {
  tw::World& w = tw::World::get();
  // A new symbol per start would grow the world at every iteration.
  static lisp_obj last_fn = 0, last_symbol = 0;
  if (fn != last_fn) {
    last_fn = fn;
    last_symbol = w.symbol(fn);
  }
  w.cell(GC_THREAD_START_SYMBOL) = last_symbol;
  lisp_obj th = op(w.nil(), 11, w.nil());
  op(th, 42, w.nil());
  op(th, 0, w.nil());
  return threadctl_from_object(th);
}

void wait_freed(threadctl* r) {
  std::atomic_ref<int64_t> rs(r->run_state);
  while (rs.load() != RUN_STATE_FREE) std::this_thread::yield();
}

void BM_StopLispThreads(benchmark::State& state) {
  setup();
  tw::World& w = tw::World::get();
  int n = int(state.range(0));
  alignas(8) static int64_t progress[8];
  std::vector<threadctl*> loops;
  for (int i = 0; i < n; ++i) {
    progress[i] = 0;
    loops.push_back(start_thread(w.function(
        TW_RANGE(tw_poll_loop), {make_fixnum(int64_t(1) << 50), reinterpret_cast<uint64_t>(&progress[i])})));
    while (std::atomic_ref<int64_t>(progress[i]).load() == 0) std::this_thread::yield();
  }
  std::thread requester([&] {
    mutator t;
    t.enter();
    for (auto _ : state) t.request(2, 0);
    t.leave();
  });
  requester.join();
  for (threadctl* r : loops) {
    kill_os_thread(thread_object_of(r));
    smp_interrupt_thread(thread_object_of(r), 0);
  }
  for (threadctl* r : loops) wait_freed(r);
}
BENCHMARK(BM_StopLispThreads)->Name("stop/zyl")->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Arg(7)->UseRealTime();

// The floor: a signal to each spinning thread and a semaphore post back.
sem_t floor_sem;
void floor_handler(int) { sem_post(&floor_sem); }

void BM_SignalRoundTrip(benchmark::State& state) {
  int n = int(state.range(0));
  sem_init(&floor_sem, 0, 0);
  struct sigaction sa {};
  sa.sa_handler = floor_handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGURG, &sa, nullptr);
  std::atomic<bool> stop{false};
  std::vector<std::thread> spinners;
  for (int i = 0; i < n; ++i)
    spinners.emplace_back([&] {
      uint64_t x = 0;
      while (!stop.load(std::memory_order_relaxed)) x++;
      benchmark::DoNotOptimize(x);
    });
  std::vector<pthread_t> ids;
  for (auto& t : spinners) ids.push_back(t.native_handle());
  for (auto _ : state) {
    for (pthread_t id : ids) pthread_kill(id, SIGURG);
    for (int i = 0; i < n; ++i)
      while (sem_wait(&floor_sem) != 0) {
      }
  }
  stop = true;
  for (auto& t : spinners) t.join();
  sem_destroy(&floor_sem);
}
BENCHMARK(BM_SignalRoundTrip)->Name("stop/floor")->Arg(1)->Arg(2)->Arg(4)->Arg(7)->UseRealTime();

void BM_CreateExitParts(benchmark::State& state) {
  setup();
  tw::World& w = tw::World::get();
  alignas(8) static int64_t progress = 0;
  lisp_obj fn = w.function(TW_RANGE(tw_poll_loop), {make_fixnum(1), reinterpret_cast<uint64_t>(&progress)});
  w.cell(GC_THREAD_START_SYMBOL) = w.symbol(fn);
  double a = 0, b = 0, c = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    lisp_obj th = op(w.nil(), 11, w.nil());
    op(th, 42, w.nil());
    auto t1 = std::chrono::steady_clock::now();
    op(th, 0, w.nil());
    auto t2 = std::chrono::steady_clock::now();
    wait_freed(threadctl_from_object(th));
    auto t3 = std::chrono::steady_clock::now();
    a += std::chrono::duration<double, std::nano>(t1 - t0).count();
    b += std::chrono::duration<double, std::nano>(t2 - t1).count();
    c += std::chrono::duration<double, std::nano>(t3 - t2).count();
  }
  double n = double(state.iterations());
  state.counters["alloc_ns"] = a / n;
  state.counters["start_ns"] = b / n;
  state.counters["run_exit_ns"] = c / n;
}
BENCHMARK(BM_CreateExitParts)->Name("create/zyl_parts")->UseRealTime();

void BM_CreateExitLisp(benchmark::State& state) {
  setup();
  tw::World& w = tw::World::get();
  alignas(8) static int64_t progress = 0;
  lisp_obj fn = w.function(TW_RANGE(tw_poll_loop), {make_fixnum(1), reinterpret_cast<uint64_t>(&progress)});
  for (auto _ : state) wait_freed(start_thread(fn));
}
BENCHMARK(BM_CreateExitLisp)->Name("create/zyl")->UseRealTime();

void* empty_thread(void*) { return nullptr; }
void BM_CreateJoinPthread(benchmark::State& state) {
  for (auto _ : state) {
    pthread_t t;
    pthread_create(&t, nullptr, empty_thread, nullptr);
    pthread_join(t, nullptr);
  }
}
BENCHMARK(BM_CreateJoinPthread)->Name("create/pthread")->UseRealTime();

// What n spinning threads add to SBCL's (sb-ext:gc), in ns (n = 0: the time
// of one collection): the median of three processes, each the median of 9
// rounds of 100 collections with the spinners and 100 without; -1 without
// SBCL.
double sbcl_stop_ns(int n) {
  std::vector<double> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(sbcl_peer_ns(ZYL_SBCL_STOP_SCRIPT, std::to_string(n)));
  std::sort(runs.begin(), runs.end());
  return runs[1];
}

class RatioReporter : public MedianReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto t = [&](const std::string& k) { return time(k); };
    double c = t("create/zyl/real_time"), p = t("create/pthread/real_time");
    if (c > 0 && p > 0)
      std::printf("create and exit: zyl %.0f ns, pthread_create+join %.0f ns, ratio %.2f\n", c, p, c / p);
    double ours0 = t("stop/zyl/0/real_time");
    if (ours0 < 0) return;  // the stop benchmarks were filtered out
    double sbcl0 = sbcl_stop_ns(0);
    std::printf("\nstop of N threads looping in Lisp (time with none subtracted):\n");
    std::printf("%3s %12s %12s %12s %8s %8s\n", "N", "zyl ns", "sbcl ns", "floor ns", "zyl/sbcl",
                "zyl/floor");
    for (int n : {1, 2, 4, 7}) {
      double ours = t("stop/zyl/" + std::to_string(n) + "/real_time") - ours0;
      double sbcl = sbcl0 >= 0 ? sbcl_stop_ns(n) : -1;  // already the difference
      double fl = t("stop/floor/" + std::to_string(n) + "/real_time");
      std::printf("%3d %12.0f %12.0f %12.0f %8.2f %8.2f\n", n, ours, sbcl, fl,
                  sbcl > 0 ? ours / sbcl : -1.0, fl > 0 ? ours / fl : -1.0);
    }
    std::printf("zyl stop with no other thread: %.0f ns; sbcl gc with none: %.0f ns\n", ours0, sbcl0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return reporter.run(argc, argv);
}
