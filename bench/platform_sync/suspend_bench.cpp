// Suspension round trips (SuspendThread, GetThreadContext, ResumeThread) of
// a thread looping in C++, with the suspender, the target and any other
// looping threads all pinned to one processor: there the target is never
// running when it is asked to stop, so a suspension waits for the scheduler
// to give it a turn (the case that makes a crowded stop slow).
// Args: extra looping threads sharing the processor; whether each round
// first waits for the target to run on (1: every suspension meets a target
// that left its handler and was pre-empted while runnable; 0: back to back,
// the next suspension finds it not yet back from its handler).
// Counters: median, 99th percentile and maximum of SuspendThread's own wall
// time, in microseconds.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/win32.h"

namespace {

struct Looper {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> count{0};
  HANDLE handle = nullptr;
};

DWORD loop(LPVOID p) {
  auto* l = static_cast<Looper*>(p);
  while (!l->stop.load(std::memory_order_relaxed)) l->count.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

void pin(pthread_t thread, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(thread, sizeof set, &set);
}

// Starts a looper on `cpu`: created suspended so it is pinned before it runs.
void start(Looper& l, int cpu) {
  l.handle = CreateThread(nullptr, 0, loop, &l, CREATE_SUSPENDED, nullptr);
  DWORD id = GetThreadId(l.handle);
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(static_cast<pid_t>(id), sizeof set, &set);
  ResumeThread(l.handle);
}

void finish(Looper& l) {
  l.stop = true;
  WaitForSingleObject(l.handle, INFINITE);
  CloseHandle(l.handle);
}

double quantile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

void BM_SuspendResumeOnOneProcessor(benchmark::State& state) {
  const int extra = static_cast<int>(state.range(0));
  const bool progress = state.range(1) != 0;
  cpu_set_t before;
  pthread_getaffinity_np(pthread_self(), sizeof before, &before);
  int cpu = sched_getcpu();
  pin(pthread_self(), cpu);
  Looper target;
  std::vector<Looper> others(static_cast<size_t>(extra));
  start(target, cpu);
  for (Looper& o : others) start(o, cpu);
  while (target.count.load() == 0) std::this_thread::yield();
  std::vector<double> us;
  CONTEXT c{};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (SuspendThread(target.handle) == static_cast<DWORD>(-1)) {
      state.SkipWithError("SuspendThread failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    c.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
    GetThreadContext(target.handle, &c);
    ResumeThread(target.handle);
    if (progress) {
      uint64_t at = target.count.load(std::memory_order_relaxed);
      while (target.count.load(std::memory_order_relaxed) == at) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  finish(target);
  for (Looper& o : others) finish(o);
  pthread_setaffinity_np(pthread_self(), sizeof before, &before);
  state.counters["suspend_median_us"] = quantile(us, 0.5);
  state.counters["suspend_p99_us"] = quantile(us, 0.99);
  state.counters["suspend_max_us"] = us.empty() ? 0 : us.back();
}
BENCHMARK(BM_SuspendResumeOnOneProcessor)
    ->ArgsProduct({{0, 2, 6}, {0, 1}})
    ->ArgNames({"other_loopers", "target_runs_between"})
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
