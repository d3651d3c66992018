// The profiler's cost: a CPU-bound code-vector loop (the test world's outer
// and inner, run from the heap) on 1 and 4 registered Lisp threads, with
// profiling off and with cpu-time and real-time profiles at 1 kHz. Runs of
// the three kinds alternate, round after round, so load drifts touch all
// alike; the medians give the overhead (on / off - 1, goal under 5%), the
// timer thread's cpu time per sample and the sample file's bytes per sample.
// `perf record -e cpu-clock -F 1000 -g` over the same loop in a child
// process, alternated with the loop alone, is the reference.
//
//   bin/profiler_bench [--rounds=N] [--no-perf]
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/kernel/diagnostics/profiled_thread.h"
#include "../../tests/kernel/threads/stop/stop_fixture.h"
#include "global_table.h"
#include "kernel/diagnostics/profiler.h"

extern "C" {
extern const uint8_t tw_prof_outer[], tw_prof_outer_end[];
extern const uint8_t tw_prof_inner[], tw_prof_inner_end[];
extern uint64_t profiler_threadid;
}

namespace {

int rounds = 7;
bool with_perf = true;
constexpr int64_t kCalls = 40000, kSteps = 2000;  // about 100 ms of work per thread

std::string sample_path() { return "/tmp/profiler_bench_" + std::to_string(getpid()); }

void setup_world() {
  tw::World& w = tw::World::get();
  stw::setup_process_registry(false);
  set_tls_thread(int64_t(w.cell(GC_TLS_OFFSET)), w.thread_block());
}

// The loop two calls below the thread's first function, so that a sample's
// stack is as deep as a small program's (six frames with the entry's).
lisp_obj loop_function(uint64_t hold = 0, int64_t calls = kCalls) {
  using lisp::make_fixnum;
  lisp_obj inner = diag_test::heap_function(TW_RANGE(tw_prof_inner), {make_fixnum(kSteps), hold}, 4);
  lisp_obj loop = diag_test::heap_function(TW_RANGE(tw_prof_outer), {make_fixnum(calls), inner, nilval}, 3);
  lisp_obj mid = diag_test::heap_function(TW_RANGE(tw_prof_outer), {make_fixnum(1), loop, nilval}, 2);
  return diag_test::heap_function(TW_RANGE(tw_prof_outer), {make_fixnum(1), mid, nilval}, 1);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double thread_cpu_seconds(uint64_t tid) {
  if (tid == 0) return 0;
  timespec t{};
  if (clock_gettime(clockid_t((~tid << 3) | 6), &t) != 0) return 0;
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct run_result {
  double seconds = 0, cpu = 0, timer_cpu = 0;
  int64_t samples = 0;
  uint64_t bytes = 0;
};

// One run of the loop on n threads; mode 0 off, 1 cpu time, 3 real time.
run_result run_loop(lisp_obj f, int threads, int mode) {
  run_result out;
  double timer0 = 0;
  if (mode != 0) {
    start_profiler(mode, int64_t(1) << 40, 1, 0, sample_path().c_str(), nullptr, 1);
    start_sampling();
    timer0 = thread_cpu_seconds(profiler_threadid);
  }
  auto t0 = std::chrono::steady_clock::now();
  double cpu0 = process_cpu_seconds();
  std::vector<diag_test::lisp_thread> ts(threads);
  for (auto& t : ts) t.start(f);
  for (auto& t : ts) t.thread.join();
  out.seconds = seconds_since(t0);
  out.cpu = process_cpu_seconds() - cpu0;
  if (mode != 0) {
    out.timer_cpu = thread_cpu_seconds(profiler_threadid) - timer0;
    stop_sampling();
    out.samples = stop_profiler();
    struct stat st {};
    if (stat(sample_path().c_str(), &st) == 0) out.bytes = uint64_t(st.st_size);
    std::remove(sample_path().c_str());
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Off, cpu and real-time runs interleaved (the order rotating each round).
void BM_ProfilerOverhead(benchmark::State& state) {
  setup_world();
  lisp_obj f = loop_function();
  int threads = int(state.range(0));
  const int modes[3] = {0, 1, 3};
  std::vector<double> secs[3], ratio[3], cpu_ratio[3], us_per_sample[3], bytes_per_sample[3];
  for (auto _ : state) {
    run_loop(f, threads, 0);  // warm
    for (int round = 0; round < rounds; ++round) {
      run_result r[3];
      for (int k = 0; k < 3; ++k) {
        int m = (round + k) % 3;
        r[m] = run_loop(f, threads, modes[m]);
      }
      for (int m = 0; m < 3; ++m) {
        secs[m].push_back(r[m].seconds);
        ratio[m].push_back(r[m].seconds / r[0].seconds);
        cpu_ratio[m].push_back(r[m].cpu / r[0].cpu);
        if (r[m].samples > 0) {
          us_per_sample[m].push_back(1e6 * r[m].timer_cpu / double(r[m].samples));
          bytes_per_sample[m].push_back(double(r[m].bytes) / double(r[m].samples));
        }
      }
    }
  }
  state.counters["off_ms"] = 1e3 * median(secs[0]);
  state.counters["cpu_ms"] = 1e3 * median(secs[1]);
  state.counters["real_ms"] = 1e3 * median(secs[2]);
  state.counters["cpu_overhead_pct"] = 100 * (median(ratio[1]) - 1);
  state.counters["real_overhead_pct"] = 100 * (median(ratio[2]) - 1);
  state.counters["cpu_profile_cpu_time_overhead_pct"] = 100 * (median(cpu_ratio[1]) - 1);
  state.counters["real_profile_cpu_time_overhead_pct"] = 100 * (median(cpu_ratio[2]) - 1);
  state.counters["cpu_us_per_sample"] = median(us_per_sample[1]);
  state.counters["real_us_per_sample"] = median(us_per_sample[2]);
  state.counters["bytes_per_sample"] = median(bytes_per_sample[2]);
  const char* names[3] = {"", "cpu-time", "real-time"};
  for (int m = 1; m < 3; ++m)
    std::printf(
        "%d thread(s), %s profile at 1 kHz, median of %d interleaved rounds: overhead %.1f%% in wall time "
        "(%.1f ms against %.1f ms off), %.1f%% in process cpu time (goal under 5%%); the timer thread's cpu "
        "%.1f us and %.1f bytes per sample\n",
        threads, names[m], rounds, 100 * (median(ratio[m]) - 1), 1e3 * median(secs[m]), 1e3 * median(secs[0]),
        100 * (median(cpu_ratio[m]) - 1), median(us_per_sample[m]), median(bytes_per_sample[m]));
}

BENCHMARK(BM_ProfilerOverhead)->Arg(1)->Arg(4)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// One sample's own work (no suspension): a thread held in its loop, six
// frames deep, sampled again and again through its context, as the timer
// samples it (the stack difference finds the cached frames each time).
void BM_SampleOfAHeldThread(benchmark::State& state) {
  setup_world();
  alignas(8) static uint64_t hold = 1;
  hold = 1;
  lisp_obj f = loop_function(reinterpret_cast<uint64_t>(&hold), 1);
  start_profiler(3, int64_t(1) << 40, 1000000, 0, sample_path().c_str(), nullptr, 1);
  start_sampling();
  diag_test::lisp_thread t;
  t.start(f);
  HANDLE h = t.r->thread_handle;
  CONTEXT c{};
  for (int i = 0; i < 100000; ++i) {  // until it holds (past its xorshift)
    SuspendThread(h);
    c.ContextFlags = 0x10000b;
    GetThreadContext(h, &c);
    // At the hold loop: cmp qword ptr [r11], 0 (49 83 3b 00) or its jne (75 fa).
    const uint8_t* at = reinterpret_cast<const uint8_t*>(c.Rip);
    if ((at[0] == 0x49 && at[1] == 0x83 && at[2] == 0x3b) || (at[0] == 0x75 && at[1] == 0xfa) || i == 99999) break;
    ResumeThread(h);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  lisp_obj thread = thread_object_of(t.r);
  for (auto _ : state) time_record_stack_c(0, 0, &c, thread);
  hold = 0;
  ResumeThread(h);
  t.thread.join();
  stop_sampling();
  int64_t samples = stop_profiler();
  struct stat st {};
  stat(sample_path().c_str(), &st);
  std::remove(sample_path().c_str());
  state.counters["bytes_per_sample"] = samples ? double(st.st_size) / double(samples) : 0;
}
BENCHMARK(BM_SampleOfAHeldThread)->Unit(benchmark::kMicrosecond);

// The loop alone in a child process, and the same under perf record,
// alternated; each child reports its loop's own wall time (perf's start-up
// and its writing of the data file after the loop are not counted), and
// the median ratio is perf's overhead.
double timed_child(const std::string& prefix, int threads) {
  std::string self = "/proc/" + std::to_string(getpid()) + "/exe";
  std::string cmd = prefix + self + " --loop-only=" + std::to_string(threads) + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  double seconds = -1;
  if (std::fscanf(p, "loop %lf", &seconds) != 1) seconds = -1;
  return pclose(p) == 0 ? seconds : -1;
}

void perf_reference(int threads) {
  const std::string data = "/tmp/profiler_bench_perf_" + std::to_string(getpid());
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    double alone = timed_child("", threads);
    double perf = timed_child("timeout 120 perf record -e cpu-clock -F 1000 -g -q -o " + data + " -- ", threads);
    std::remove(data.c_str());
    if (alone <= 0 || perf <= 0) {
      std::printf("perf record -e cpu-clock -F 1000 -g: cannot run here\n");
      return;
    }
    ratios.push_back(perf / alone);
  }
  std::printf("perf record -e cpu-clock -F 1000 -g, %d thread(s), median of %d alternated runs: overhead %.1f%% "
              "in the loop's wall time\n",
              threads, rounds, 100 * (median(ratios) - 1));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--loop-only=", 0) == 0) {
      setup_world();
      lisp_obj f = loop_function();
      int threads = std::max(1, std::atoi(a.c_str() + 12));
      run_loop(f, threads, 0);  // warm
      std::vector<double> secs;
      for (int i = 0; i < 3; ++i) secs.push_back(run_loop(f, threads, 0).seconds);
      std::printf("loop %f\n", median(secs));
      return 0;
    }
    if (a == "--no-perf") {
      with_perf = false;
      continue;
    }
    if (a.rfind("--rounds=", 0) == 0) {
      rounds = std::max(1, std::atoi(a.c_str() + 9));
      continue;
    }
    args.push_back(argv[i]);
  }
  int n = int(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (with_perf)
    for (int threads : {1, 4}) perf_reference(threads);
  return 0;
}
