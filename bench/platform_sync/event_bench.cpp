// Wake-up latency and throughput of an auto-reset event set/wait pair,
// side by side with a bare futex event and a std::condition_variable pair.
// The futex event is the fast-path one (a set issues FUTEX_WAKE only when a
// waiter announced itself), the fair peer; the one that wakes on every set
// is shown beside it.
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
#include <set>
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

// Word: 0 clear, 1 set, 2 clear with a waiter asleep (or about to be).
struct FutexPair {
  std::atomic<uint32_t> word{0};
  void set() {
    if (word.exchange(1, std::memory_order_release) == 2)
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
              0);
  }
  void wait() {
    for (;;) {
      uint32_t s = word.load(std::memory_order_relaxed);
      if (s == 1) {
        if (word.compare_exchange_weak(s, 0, std::memory_order_acquire)) return;
        continue;
      }
      if (s == 0 && !word.compare_exchange_weak(s, 2, std::memory_order_relaxed)) continue;
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, 2, nullptr,
              nullptr, 0);
    }
  }
};

struct FutexWakeEverySetPair {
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
void BM_Latency_FutexWakeEverySet(benchmark::State& s) { ping_pong<FutexWakeEverySetPair>(s); }
void BM_Throughput_Event(benchmark::State& s) { set_then_take<EventPair>(s); }
void BM_Throughput_Futex(benchmark::State& s) { set_then_take<FutexPair>(s); }
void BM_Throughput_Condvar(benchmark::State& s) { set_then_take<CondvarPair>(s); }
void BM_Throughput_FutexWakeEverySet(benchmark::State& s) { set_then_take<FutexWakeEverySetPair>(s); }

BENCHMARK(BM_Latency_Event)->UseRealTime();
BENCHMARK(BM_Latency_Futex)->UseRealTime();
BENCHMARK(BM_Latency_Condvar)->UseRealTime();
BENCHMARK(BM_Latency_FutexWakeEverySet)->UseRealTime();
BENCHMARK(BM_Throughput_Event);
BENCHMARK(BM_Throughput_Futex);
BENCHMARK(BM_Throughput_Condvar);
BENCHMARK(BM_Throughput_FutexWakeEverySet);

// Collects real time per iteration of each run (the median when repeated)
// and prints the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0 && medians_.count(r.run_name.str()) == 0)
        times_[r.run_name.str()] = r.GetAdjustedRealTime();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times_[r.run_name.str()] = r.GetAdjustedRealTime();
        medians_.insert(r.run_name.str());
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* kind : {"Latency", "Throughput"}) {
      std::string suffix = std::string(kind) == "Latency" ? "/real_time" : "";
      auto time = [&](const char* primitive) { return exact(std::string("BM_") + kind + "_" + primitive + suffix); };
      double event = time("Event"), futex = time("Futex"), condvar = time("Condvar"),
             every = time("FutexWakeEverySet");
      if (event > 0 && futex > 0)
        std::printf("%s: event/futex = %.2f (fast-path futex event)\n", kind, event / futex);
      if (event > 0 && every > 0)
        std::printf("%s: event/futex waking on every set = %.2f\n", kind, event / every);
      if (event > 0 && condvar > 0)
        std::printf("%s: event/condition_variable = %.2f\n", kind, event / condvar);
    }
  }

 private:
  double exact(const std::string& name) {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
