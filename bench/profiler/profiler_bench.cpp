// The profiler's cost: a cpu-bound loop on 1 and 4 registered threads with
// profiling off, and with cpu-time and real-time profiles at 1 kHz. Reports
// the overhead against the unprofiled run, the microseconds each sample
// costs and the bytes each sample adds to the file. `perf record -F 1000 -g`
// on the same loop is the reference, run beside it when perf is usable.
//
//   bin/profiler_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/kernel/threads/stop/stop_fixture.h"
#include "bench/median_reporter.h"
#include "kernel/diagnostics/profiler.h"

namespace {

constexpr uint64_t kWork = 200'000'000;  // loop steps per thread

uint64_t spin(uint64_t steps, stw::mutator& m) {
  uint64_t x = 88172645463325252ull;
  for (uint64_t i = 0; i < steps; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    if ((i & 0xffff) == 0) m.poll();
  }
  return x;
}

std::string sample_path() { return "/tmp/profiler_bench_" + std::to_string(getpid()); }

// mode 0: off; 1: cpu time; 3: real time.
void BM_Loop(benchmark::State& state) {
  stw::setup_process_registry();
  int threads = int(state.range(0));
  int mode = int(state.range(1));
  int64_t samples = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    if (mode != 0) {
      start_profiler(mode, int64_t(1) << 40, 1, 0, sample_path().c_str(), nullptr, 1);
      start_sampling();
    }
    std::vector<std::thread> ts;
    std::atomic<uint64_t> sink{0};
    for (int t = 0; t < threads; ++t)
      ts.emplace_back([&] {
        stw::mutator m;
        m.enter();
        m.r->thread_handle = OpenThread(THREAD_ALL_ACCESS, FALSE, GetCurrentThreadId());
        volatile uint64_t base = 0;
        m.r->stack_base = reinterpret_cast<uint64_t>(&base) + 64;
        maybe_start_sampling_thread(thread_object_of(m.r));
        sink += spin(kWork, m);
        CloseHandle(m.r->thread_handle);
        m.r->thread_handle = nullptr;
        m.leave();
      });
    for (auto& t : ts) t.join();
    if (mode != 0) {
      stop_sampling();
      samples += stop_profiler();
      struct stat st {};
      if (stat(sample_path().c_str(), &st) == 0) bytes += uint64_t(st.st_size);
    }
    benchmark::DoNotOptimize(sink.load());
  }
  std::remove(sample_path().c_str());
  state.counters["samples"] = benchmark::Counter(double(samples), benchmark::Counter::kAvgIterations);
  if (samples > 0) state.counters["bytes_per_sample"] = double(bytes) / double(samples);
}

BENCHMARK(BM_Loop)
    ->ArgsProduct({{1, 4}, {0, 1, 3}})
    ->ArgNames({"threads", "mode"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// The same loop in a child process under perf record at 1 kHz with call
// graphs, against the same loop alone; the ratio is perf's overhead.
double timed_child(const std::string& prefix) {
  std::string self = "/proc/" + std::to_string(getpid()) + "/exe";
  std::string cmd = prefix + self + " --spin-only >/dev/null 2>&1";
  auto t0 = std::chrono::steady_clock::now();
  int status = std::system(cmd.c_str());
  auto t1 = std::chrono::steady_clock::now();
  return status == 0 ? std::chrono::duration<double>(t1 - t0).count() : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--spin-only") {
    uint64_t x = 88172645463325252ull;
    for (uint64_t i = 0; i < kWork; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
    }
    return int(x & 0);
  }
  MedianReporter reporter;
  int status = reporter.run(argc, argv);
  for (int threads : {1, 4}) {
    double off = reporter.time("BM_Loop/threads:" + std::to_string(threads) + "/mode:0/iterations:1/real_time");
    for (int mode : {1, 3}) {
      double on = reporter.time("BM_Loop/threads:" + std::to_string(threads) + "/mode:" + std::to_string(mode) +
                                "/iterations:1/real_time");
      if (off > 0 && on > 0)
        std::printf("overhead, %d thread(s), %s profile at 1 kHz: %.1f%%\n", threads, mode == 1 ? "cpu" : "real-time",
                    100.0 * (on / off - 1.0));
    }
  }
  double alone = timed_child("");
  double perf = timed_child("timeout 60 perf record -F 1000 -g -o /tmp/profiler_bench_perf.data -q -- ");
  std::remove("/tmp/profiler_bench_perf.data");
  if (alone > 0 && perf > 0)
    std::printf("perf record -F 1000 -g, 1 thread: overhead %.1f%%\n", 100.0 * (perf / alone - 1.0));
  else
    std::printf("perf record -F 1000 -g: not usable here\n");
  return status;
}
