// Wake-up latency and throughput of an auto-reset event set/wait pair,
// side by side with a bare futex pair and a std::condition_variable pair.
// Latency: two threads ping-pong (one round trip = two wake-ups).
// Throughput: one thread sets and takes without blocking (the fast path a
// free OS lock runs through). Ratios to both peers are printed at the end.
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/win32.h"

namespace {

// --- the three primitives as a "signal one waiter" pair ---

struct EventPair {
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ~EventPair() { CloseHandle(e); }
  void set() { SetEvent(e); }
  void wait() { WaitForSingleObject(e, INFINITE); }
};

struct FutexPair {
  std::atomic<uint32_t> word{0};
  void set() {
    word.store(1, std::memory_order_release);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
  }
  void wait() {
    for (;;) {
      uint32_t expected = 1;
      if (word.compare_exchange_strong(expected, 0, std::memory_order_acquire)) return;
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, 0, nullptr,
              nullptr, 0);
    }
  }
};

struct CondvarPair {
  std::mutex m;
  std::condition_variable cv;
  bool flag = false;
  void set() {
    {
      std::lock_guard<std::mutex> lock(m);
      flag = true;
    }
    cv.notify_one();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [this] { return flag; });
    flag = false;
  }
};

template <class Pair>
void ping_pong(benchmark::State& state) {
  Pair ping, pong;
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    for (;;) {
      ping.wait();
      if (stop.load(std::memory_order_relaxed)) return;
      pong.set();
    }
  });
  for (auto _ : state) {
    ping.set();
    pong.wait();
  }
  stop = true;
  ping.set();
  partner.join();
}

template <class Pair>
void set_then_take(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    p.set();
    p.wait();
  }
}

void BM_Latency_Event(benchmark::State& s) { ping_pong<EventPair>(s); }
void BM_Latency_Futex(benchmark::State& s) { ping_pong<FutexPair>(s); }
void BM_Latency_Condvar(benchmark::State& s) { ping_pong<CondvarPair>(s); }
void BM_Throughput_Event(benchmark::State& s) { set_then_take<EventPair>(s); }
void BM_Throughput_Futex(benchmark::State& s) { set_then_take<FutexPair>(s); }
void BM_Throughput_Condvar(benchmark::State& s) {
  set_then_take<CondvarPair>(s);
}

BENCHMARK(BM_Latency_Event)->UseRealTime();
BENCHMARK(BM_Latency_Futex)->UseRealTime();
BENCHMARK(BM_Latency_Condvar)->UseRealTime();
BENCHMARK(BM_Throughput_Event);
BENCHMARK(BM_Throughput_Futex);
BENCHMARK(BM_Throughput_Condvar);

// Collects real time per iteration of each run and prints the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        times_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* kind : {"Latency", "Throughput"}) {
      double event = time_of(std::string("BM_") + kind + "_Event");
      double futex = time_of(std::string("BM_") + kind + "_Futex");
      double condvar = time_of(std::string("BM_") + kind + "_Condvar");
      if (event > 0 && futex > 0 && condvar > 0)
        std::printf("%s: event/futex = %.2f, event/condition_variable = %.2f (time per operation)\n",
                    kind, event / futex, event / condvar);
    }
  }

 private:
  double time_of(const std::string& prefix) {
    for (auto& [name, t] : times_)
      if (name.rfind(prefix, 0) == 0) return t;
    return 0;
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
