// Stopping the world and starting threads, beside their peers.
//
// Stop: one C++ requester asks for collections (request code 2, an empty
// collector hook) while N = 0, 1, 2, 4, 7 Lisp threads of the test world
// loop in a code vector that polls; each iteration is one whole stop and
// release. phases/zyl cuts a stop at the collector hook (request to all
// stopped, stopped to the requester running again) and counts the waits
// whose spin was in vain or skipped. Peers: SBCL's (sb-ext:gc) with N
// threads spinning in compiled code (sbcl-stop.lisp, one process serving
// rounds), and a floor: pthread_kill to each of N spinning threads, whose
// handler posts a semaphore the sender waits for. The ratio table after the
// runs measures both sides alike, round by round interleaved: a batch of
// stops with the N threads less a batch without; per N the median of each
// side and the median and worst ratio over several runs. fresh/zyl shows
// the stops right after fresh loops start, by place, with the time each
// thread of the stop spent runnable without a processor.
//
// Create and exit: codes 11, 42 and 0 start a thread whose start function
// returns at once, until its record is freed, against pthread_create and
// pthread_join of an empty function.
#include <benchmark/benchmark.h>

#include "bench/median_reporter.h"
#include <pthread.h>
#include <semaphore.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/kernel/threads/stop/stop_fixture.h"
#include "gcthread_registry.h"
#include "kernel/threads/brief_spin.h"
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
// When the world is stopped: set by the collector hook (the controller).
std::atomic<int64_t> stopped_at_ns{0};
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
// The loops' poll counts, a line each: a loop stores its count at every
// poll, and a shared line would slow every loop down (SBCL's spinners keep
// theirs in a register).
struct alignas(64) word {
  int64_t count;
};
word progress[8];
// The counts when the world was stopped, for the loops' restart.
int64_t count_when_stopped[8];
int64_t count_of(int i) { return std::atomic_ref<int64_t>(progress[i].count).load(std::memory_order_relaxed); }
void empty_scavenge(uint64_t) {
  for (int i = 0; i < 8; ++i) count_when_stopped[i] = count_of(i);
  stopped_at_ns.store(now_ns(), std::memory_order_release);
}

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

// n Lisp threads looping in a polling code vector, each running when this
// returns.
std::vector<threadctl*> start_loops(int n) {
  tw::World& w = tw::World::get();
  std::vector<threadctl*> loops;
  for (int i = 0; i < n; ++i) {
    std::atomic_ref<int64_t>(progress[i].count).store(0);
    loops.push_back(start_thread(w.function(
        TW_RANGE(tw_poll_loop), {make_fixnum(int64_t(1) << 50), reinterpret_cast<uint64_t>(&progress[i].count)})));
    while (std::atomic_ref<int64_t>(progress[i].count).load() == 0) std::this_thread::yield();
  }
  return loops;
}

void end_loops(const std::vector<threadctl*>& loops) {
  for (threadctl* r : loops) {
    kill_os_thread(thread_object_of(r));
    smp_interrupt_thread(thread_object_of(r), 0);
  }
  for (threadctl* r : loops) wait_freed(r);
}

// Runs body(mutator&) on a fresh requester thread that holds a record.
template <class Body>
void as_requester(Body body) {
  std::thread requester([&] {
    mutator t;
    t.enter();
    body(t);
    t.leave();
  });
  requester.join();
}

void BM_StopLispThreads(benchmark::State& state) {
  setup();
  std::vector<threadctl*> loops = start_loops(int(state.range(0)));
  as_requester([&](mutator& t) {
    for (auto _ : state) t.request(2, 0);
  });
  end_loops(loops);
}
BENCHMARK(BM_StopLispThreads)->Name("stop/zyl")->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Arg(7)->UseRealTime();

// One stop cut in three: from the request until every thread is stopped
// (the collector hook runs), from there until the requester runs again, and
// until every loop has polled again; the quantiles over the iterations, and
// how often a wait's spin was in vain or skipped.
void BM_StopPhases(benchmark::State& state) {
  setup();
  int n = int(state.range(0));
  std::vector<threadctl*> loops = start_loops(n);
  std::vector<double> stop, release, all_running;
  uint64_t vain0 = brief_spin::vain_spins.load(), skipped0 = brief_spin::skipped_spins.load();
  auto per_site = [] {
    std::map<std::string, std::pair<uint64_t, uint64_t>> m;
    for (auto& slot : brief_spin::listed_sites)
      if (brief_spin::site* at = slot.load()) m[at->name] = {at->vain.load(), at->skipped.load()};
    return m;
  };
  auto sites0 = per_site();
  as_requester([&](mutator& t) {
    for (auto _ : state) {
      int64_t t0 = now_ns();
      t.request(2, 0);
      int64_t t2 = now_ns(), t1 = stopped_at_ns.load(std::memory_order_acquire);
      for (int i = 0; i < n; ++i)
        while (count_of(i) == count_when_stopped[i]) __builtin_ia32_pause();
      int64_t t3 = now_ns();
      stop.push_back(double(t1 - t0));
      release.push_back(double(t2 - t1));
      all_running.push_back(double(t3 - t1));
    }
  });
  end_loops(loops);
  auto q = [](std::vector<double>& v, double f) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[size_t(f * double(v.size() - 1))];
  };
  state.counters["stop_p50"] = q(stop, 0.5);
  state.counters["stop_p90"] = q(stop, 0.9);
  state.counters["stop_max"] = q(stop, 1.0);
  state.counters["rel_p50"] = q(release, 0.5);
  state.counters["rel_p90"] = q(release, 0.9);
  state.counters["rel_max"] = q(release, 1.0);
  state.counters["run_p50"] = q(all_running, 0.5);
  state.counters["run_p90"] = q(all_running, 0.9);
  double stops = double(state.iterations());
  state.counters["vain"] = double(brief_spin::vain_spins.load() - vain0) / stops;
  state.counters["skipped"] = double(brief_spin::skipped_spins.load() - skipped0) / stops;
  state.counters["crowded"] = brief_spin::crowded();
  // Per place, spins in vain / waits blocked at once per stop.
  std::string label;
  for (auto& [name, counts] : per_site()) {
    auto before = sites0[name];
    char text[160];
    std::snprintf(text, sizeof text, "%s%s %.2f/%.2f", label.empty() ? "" : "; ", name.c_str(),
                  double(counts.first - before.first) / stops, double(counts.second - before.second) / stops);
    label += text;
  }
  state.SetLabel(label);
}
BENCHMARK(BM_StopPhases)->Name("phases/zyl")->Arg(1)->Arg(2)->Arg(4)->Arg(7)->UseRealTime();

// How long a thread has run and how long it has been runnable without a
// processor, in ns (/proc schedstat's first two fields; 0 where they cannot
// be read).
struct sched_times {
  int64_t ran = 0, waited = 0;
};
sched_times sched_times_of(uint64_t os_thread_id) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%llu/schedstat", static_cast<unsigned long long>(os_thread_id));
  FILE* f = std::fopen(path, "r");
  if (!f) return {};
  long long ran = 0, waited = 0;
  if (std::fscanf(f, "%lld %lld", &ran, &waited) != 2) ran = waited = 0;
  std::fclose(f);
  return {ran, waited};
}

// The stops right after N fresh loops start, by their place in the round
// (the ratio table's rounds are batches of 100 after 5 unmeasured): per
// span of places, the median and mean stop (request to requester running
// again) and its first part (request to all stopped), and how long the
// loops (summed), the controller and the requester were runnable without a
// processor during the stop, and how long each ran. Printed to stderr; it tells a stop's own cost
// from the scheduler's.
void BM_FreshStops(benchmark::State& state) {
  setup();
  int n = int(state.range(0));
  constexpr int kPlaces = 200;
  enum { kWhole, kStop, kLoopsWaited, kControllerWaited, kRequesterWaited, kLoopsRan, kControllerRan,
         kRequesterRan, kFigures };
  std::vector<double> at[kPlaces][kFigures];
  for (auto _ : state) {
    std::vector<threadctl*> loops = start_loops(n);
    as_requester([&](mutator& t) {
      uint64_t controller = std::atomic_ref<uint64_t>(gcthread_registry[0].os_thread_id).load();
      auto waited = [&] {
        sched_times sum;
        for (threadctl* r : loops) {
          sched_times l = sched_times_of(r->os_thread_id);
          sum.ran += l.ran;
          sum.waited += l.waited;
        }
        sched_times c = sched_times_of(controller), q = sched_times_of(t.r->os_thread_id);
        return std::array<int64_t, 6>{sum.waited, c.waited, q.waited, sum.ran, c.ran, q.ran};
      };
      for (int i = 0; i < kPlaces; ++i) {
        auto w0 = waited();
        int64_t t0 = now_ns();
        t.request(2, 0);
        int64_t t1 = now_ns();
        auto w1 = waited();
        at[i][kWhole].push_back(double(t1 - t0));
        at[i][kStop].push_back(double(stopped_at_ns.load(std::memory_order_acquire) - t0));
        for (int k = 0; k < 6; ++k) at[i][kLoopsWaited + k].push_back(double(w1[k] - w0[k]));
      }
    });
    end_loops(loops);
  }
  const int spans[] = {0, 1, 2, 5, 10, 20, 50, 100, kPlaces};
  std::fprintf(stderr,
               "fresh/zyl/%d, medians/means in us: stops  whole  to-all-stopped  waited-for-a-processor: loops "
               "controller requester  ran: loops controller requester\n",
               n);
  for (size_t c = 0; c + 1 < std::size(spans); ++c) {
    std::fprintf(stderr, "  %3d-%3d", spans[c], spans[c + 1] - 1);
    for (int k = 0; k < kFigures; ++k) {
      std::vector<double> v;
      for (int i = spans[c]; i < spans[c + 1]; ++i) v.insert(v.end(), at[i][k].begin(), at[i][k].end());
      std::sort(v.begin(), v.end());
      double sum = 0;
      for (double x : v) sum += x;
      std::fprintf(stderr, " %9.1f/%-9.1f", v[v.size() / 2] / 1e3, sum / double(v.size()) / 1e3);
    }
    std::fputs("\n", stderr);
  }
}
BENCHMARK(BM_FreshStops)->Name("fresh/zyl")->Arg(1)->Arg(7)->Iterations(20)->UseRealTime();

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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The mean time of one stop over a batch of rounds, after a few unmeasured.
double zyl_batch_ns(int rounds) {
  double ns = 0;
  as_requester([&](mutator& t) {
    for (int i = 0; i < 5; ++i) t.request(2, 0);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) t.request(2, 0);
    ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / rounds;
  });
  return ns;
}

// One SBCL process that answers rounds on request (sbcl-stop.lisp serve):
// "N ROUNDS" in, "ns <what N spinners added to a collection>" out, so its
// rounds interleave with ours. Not running when SBCL is not installed.
class SbclRounds {
 public:
  SbclRounds() {
    if (access("/usr/bin/sbcl", X_OK) != 0) return;
    int in[2], out[2];
    if (pipe(in) != 0) return;
    if (pipe(out) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 2);
      for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
      execl("/usr/bin/sbcl", "sbcl", "--non-interactive", "--load", ZYL_SBCL_STOP_SCRIPT, "serve",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~SbclRounds() {
    if (to_) std::fclose(to_);  // end of input ends the process
    if (from_) std::fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool running() const { return to_ && from_; }
  // One round: what n spinners add to a collection (n = 0: a collection), in
  // ns; -1 when the process is gone.
  double round_ns(int n, int rounds) {
    if (!running()) return -1;
    std::fprintf(to_, "%d %d\n", n, rounds);
    std::fflush(to_);
    char line[256];
    double ns;
    while (std::fgets(line, sizeof line, from_))
      if (std::sscanf(line, "ns %lf", &ns) == 1) return ns;
    return -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// What n looping Lisp threads add to a stop, in ns, in one round measured as
// SBCL's: a batch of stops with the loops less a batch without them.
double zyl_round_ns(int n, int rounds) {
  std::vector<threadctl*> loops = start_loops(n);
  double with = zyl_batch_ns(rounds);
  end_loops(loops);
  return with - zyl_batch_ns(rounds);
}

class RatioReporter : public MedianReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto t = [&](const std::string& k) { return time(k); };
    double c = t("create/zyl/real_time"), p = t("create/pthread/real_time");
    if (c > 0 && p > 0)
      std::printf("create and exit: zyl %.0f ns, pthread_create+join %.0f ns, ratio %.2f\n", c, p, c / p);
    if (t("stop/zyl/0/real_time") < 0) return;  // the stop benchmarks were filtered out
    // Per N, kRuns runs of kRounds rounds, each round ours then SBCL's, both
    // a batch of 100 stops with N loops less a batch without (fresh threads
    // each round); a run's ratio is the median of its rounds over the median
    // of SBCL's. Printed: both sides' medians over all rounds, the median
    // run's ratio and the worst run's.
    constexpr int kRuns = 5, kRounds = 7, kStops = 100;
    setup();
    SbclRounds sbcl;
    std::vector<double> alone;
    for (int b = 0; b < 9; ++b) alone.push_back(zyl_batch_ns(kStops));
    double ours0 = median(alone), sbcl0 = sbcl.round_ns(0, kStops);
    std::printf("\nstop of N threads looping in Lisp (time with none subtracted; %d runs of %d interleaved rounds):\n",
                kRuns, kRounds);
    std::printf("%3s %10s %10s %10s %10s %10s %10s\n", "N", "zyl ns", "sbcl ns", "floor ns", "zyl/floor",
                "zyl/sbcl", "worst run");
    for (int n : {1, 2, 4, 7}) {
      std::vector<double> ours_all, sbcl_all, ratios;
      for (int run = 0; run < kRuns; ++run) {
        std::vector<double> ours, theirs;
        for (int r = 0; r < kRounds; ++r) {
          ours.push_back(zyl_round_ns(n, kStops));
          if (sbcl.running()) theirs.push_back(sbcl.round_ns(n, kStops));
        }
        ours_all.insert(ours_all.end(), ours.begin(), ours.end());
        sbcl_all.insert(sbcl_all.end(), theirs.begin(), theirs.end());
        if (!theirs.empty() && median(theirs) > 0) ratios.push_back(median(ours) / median(theirs));
      }
      double fl = t("stop/floor/" + std::to_string(n) + "/real_time");
      double ours = median(ours_all), theirs = sbcl_all.empty() ? -1 : median(sbcl_all);
      std::printf("%3d %10.0f %10.0f %10.0f %10.2f %10.2f %10.2f\n", n, ours, theirs, fl, fl > 0 ? ours / fl : -1.0,
                  ratios.empty() ? -1.0 : median(ratios),
                  ratios.empty() ? -1.0 : *std::max_element(ratios.begin(), ratios.end()));
      std::fflush(stdout);
    }
    std::printf("zyl stop with no other thread: %.0f ns; sbcl gc with none: %.0f ns\n", ours0, sbcl0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return reporter.run(argc, argv);
}
