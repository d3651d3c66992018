// The profiler's timer thread against registered threads: a real-time
// profile suspends and samples every live, profiled thread at every tick,
// never one whose don't-profile bit is set, and stopping wakes and parks
// the timer; a cpu-time profile of an idle process stops at once.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "kernel/diagnostics/event_log.h"
#include "kernel/diagnostics/profiler.h"
#include "sample_listing.h"
#include "tests/kernel/threads/stop/stop_fixture.h"

extern "C" int64_t zyl_dummy_entry(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t);

namespace {

struct sampled_mutator {
  stw::mutator m;
  std::thread thread;
  std::atomic<bool> ready{false};
};

// The record's handle, stack base and flags are set and cleared under the
// registry mutex, as a real thread's start and exit do: the timer reads them
// under that mutex, and a handle closed between its suspend and its resume
// would leave the thread stopped.
void open_sampled(threadctl* r, volatile uint64_t* base_marker, uint64_t flags = 0) {
  grab_registry_mutex();
  r->thread_handle = OpenThread(THREAD_ALL_ACCESS, FALSE, GetCurrentThreadId());
  r->stack_base = reinterpret_cast<uint64_t>(base_marker) + 64;
  if (flags) r->profile_flags = flags;
  release_registry_mutex();
}
void close_sampled(threadctl* r) {
  grab_registry_mutex();
  HANDLE h = r->thread_handle;
  r->thread_handle = nullptr;
  release_registry_mutex();
  CloseHandle(h);
}

// The event log as another thread writes it: each word read atomically.
uint64_t log_sequence() { return std::atomic_ref<uint64_t>(mplog_sequence).load(); }
uint32_t log_code(uint64_t q) { return std::atomic_ref<uint32_t>(zyl_mplog[q & (kMpLogSize - 1)].code).load(); }
uint64_t log_argument(uint64_t q) {
  return std::atomic_ref<uint64_t>(zyl_mplog[q & (kMpLogSize - 1)].argument).load();
}

class ProfilerTimer : public ::testing::Test {
 protected:
  void SetUp() override {
    stw::setup_process_registry();
    path_ = testing::TempDir() + "timer_profile_" + std::to_string(getpid());
  }
  void TearDown() override { std::remove(path_.c_str()); }
  std::vector<uint8_t> file() {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Threads registered as Lisp threads, spinning at safepoints until told.
  void start(std::vector<std::unique_ptr<sampled_mutator>>& ms, int n, std::atomic<bool>& stop) {
    for (int i = 0; i < n; ++i) {
      ms.push_back(std::make_unique<sampled_mutator>());
      sampled_mutator* s = ms.back().get();
      s->thread = std::thread([s, i, &stop] {
        volatile uint64_t base_marker = 0;
        s->m.enter();
        open_sampled(s->m.r, &base_marker, i == 0 ? 8 : 0);  // thread 0 never profiled
        s->ready = true;
        while (!stop.load()) s->m.poll();
        close_sampled(s->m.r);
        s->m.leave();
      });
      while (!ms.back()->ready.load()) std::this_thread::yield();
    }
  }
  std::string path_;
};

TEST_F(ProfilerTimer, RealTimeSamplesEveryProfiledThreadAtEachTick) {
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<sampled_mutator>> ms;
  start(ms, 3, stop);
  ASSERT_EQ(start_profiler(3, 1000000, 1, 0, path_.c_str(), nullptr, 1), 1);
  uint64_t first = log_sequence();
  mp_logging = 1;  // the built-in selection admits the profiler's codes
  ASSERT_EQ(start_sampling(), 0);
  // At least 300 ms and 10 ticks (event 85 ends each): a loaded machine
  // may give the timer thread fewer ticks than milliseconds. Bounded.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto ticks = [&] {
    int n = 0;
    uint64_t last = log_sequence();
    for (uint64_t q = last > first + kMpLogSize ? last - kMpLogSize : first; q < last; ++q)
      if (log_code(q) == 85) ++n;
    return n;
  };
  for (int i = 0; i < 200 && ticks() < 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stop_sampling(), 0);
  mp_logging = 0;
  EXPECT_EQ(profiler_timer_active, 0);  // parked
  int64_t samples = stop_profiler();
  stop = true;
  for (auto& s : ms) s->thread.join();

  sample_file::failure why;
  bool ok = false;
  std::string listing = diag_test::sample_listing(file(), &why, &ok);
  ASSERT_TRUE(ok) << why.byte << ": " << why.reason;
  auto threads = diag_test::samples_by_thread(listing);
  // Two profiled threads sampled many times, in equal measure within a
  // tick; the thread with the don't-profile bit never.
  std::vector<size_t> counts;
  size_t total = 0;
  for (auto& [id, list] : threads) {
    if (list.empty()) continue;
    counts.push_back(list.size());
    total += list.size();
    EXPECT_NE(list[0].find("depth 1:\n  1:-:"), std::string::npos) << list[0];  // the raw pc of C++ code
  }
  ASSERT_EQ(counts.size(), 2u) << listing.substr(0, 300);
  EXPECT_GE(counts[0], 3u);
  EXPECT_LE(counts[0] > counts[1] ? counts[0] - counts[1] : counts[1] - counts[0], 1u);
  EXPECT_EQ(int64_t(total), samples);
}

TEST_F(ProfilerTimer, CpuProfileSamplesOnlyThreadsThatUsedTheirInterval) {
  // Thread 0 is not profiled; thread 1 spins; thread 2 sleeps, so after its
  // first sample its cpu time never grows by an interval again.
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<sampled_mutator>> ms;
  start(ms, 2, stop);
  sampled_mutator sleeper;
  std::atomic<bool> wake{false};
  sleeper.thread = std::thread([&] {
    volatile uint64_t base_marker = 0;
    sleeper.m.enter();
    open_sampled(sleeper.m.r, &base_marker);
    sleeper.ready = true;
    while (!wake.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    close_sampled(sleeper.m.r);
    sleeper.m.leave();
  });
  while (!sleeper.ready.load()) std::this_thread::yield();
  ASSERT_EQ(start_profiler(1, 1000000, 1, 0, path_.c_str(), nullptr, 1), 1);
  auto cpu_ms = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
  };
  double cpu_before = cpu_ms();
  ASSERT_EQ(start_sampling(), 0);
  // At least 300 ms, then until the spinning threads have used 400 ms of
  // cpu time: a loaded machine gives them, and the sampling thread that
  // wakes once per interval, less of each wall-clock interval. Bounded.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 100 && cpu_ms() - cpu_before < 400; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop_sampling();
  stop_profiler();
  stop = true;
  wake = true;
  for (auto& s : ms) s->thread.join();
  sleeper.thread.join();
  sample_file::failure why;
  bool ok = false;
  auto threads = diag_test::samples_by_thread(diag_test::sample_listing(file(), &why, &ok));
  ASSERT_TRUE(ok) << why.reason;
  std::vector<size_t> counts;
  for (auto& [id, list] : threads)
    if (!list.empty()) counts.push_back(list.size());
  std::sort(counts.begin(), counts.end());
  // The spinner and the sleeper. Each suspension runs a little of the
  // sleeper's code (the suspension's own handler), so it is charged now and
  // then, but far less often than the spinner.
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_GE(counts[1], 10u);
  EXPECT_LT(counts[0] * 4, counts[1]) << counts[0] << " vs " << counts[1];
}

TEST_F(ProfilerTimer, NoSampleOfAThreadACollectionHolds) {
  // A thread stopped for a collection (blocked by gc) is never sampled: the
  // sample is dropped with event 84, reason 5.
  std::atomic<bool> stop{false};
  sampled_mutator s;
  s.thread = std::thread([&] {
    volatile uint64_t base_marker = 0;
    s.m.enter();
    open_sampled(s.m.r, &base_marker);
    stw::state(s.m.r).store(GCSTATE_BLOCKED_BY_GC);  // as a collection leaves it
    s.ready = true;
    while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stw::state(s.m.r).store(GCSTATE_LISPING);
    close_sampled(s.m.r);
    s.m.leave();
  });
  while (!s.ready.load()) std::this_thread::yield();
  uint64_t first = log_sequence();
  mp_logging = 1;  // the built-in selection admits the profiler's codes
  ASSERT_EQ(start_profiler(3, 1000000, 1, 0, path_.c_str(), nullptr, 1), 1);
  ASSERT_EQ(start_sampling(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop_sampling();
  int64_t samples = stop_profiler();
  mp_logging = 0;
  stop = true;
  s.thread.join();
  EXPECT_EQ(samples, 0);
  int dropped = 0;
  uint64_t last = log_sequence();
  for (uint64_t q = last > first + kMpLogSize ? last - kMpLogSize : first; q < last; ++q) {
    if (log_code(q) == 84 && log_argument(q) == 5) ++dropped;
  }
  EXPECT_GT(dropped, 0);
}

TEST_F(ProfilerTimer, StoppingACpuProfileOfAnIdleProcessReturns) {
  // The timer sleeps on the process's cpu time, which an idle process does
  // not use: stopping must wake it rather than wait for that time.
  ASSERT_EQ(start_profiler(1, 1000, 1000, 0, path_.c_str(), nullptr, 1), 1000);
  ASSERT_EQ(start_sampling(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(stop_sampling(), 0);
  stop_profiler();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

TEST_F(ProfilerTimer, AStopRightAfterAStartReturnsWithTheTimerParked) {
  // A stop that follows a start at once must wait for the timer it woke:
  // the timer has not yet run, and its word still says parked from before.
  ASSERT_EQ(start_profiler(3, 1000000, 1, 0, path_.c_str(), nullptr, 1), 1);
  int running = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(start_sampling(), 0);
    ASSERT_EQ(stop_sampling(), 0);
    // A timer the stop did not wait for wakes now and runs for a tick.
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
    while (std::chrono::steady_clock::now() < until)
      if (std::atomic_ref<int64_t>(profiler_timer_active).load() != 0) {
        ++running;
        break;
      }
  }
  stop_profiler();
  EXPECT_EQ(running, 0) << "stops that returned with the timer still running";
}

TEST_F(ProfilerTimer, WaitsAndSocketReadsOfASampledThreadAreUnharmed) {
  // Each suspension at 1 kHz interrupts the thread's system call: a sleep, a
  // timed wait and the kernel's sleeping entry still last their whole time,
  // and blocking socket reads are restarted (never EINTR) until every byte
  // sent in two parts has come.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  using ms = std::chrono::milliseconds;
  auto since = [](std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - t0).count();
  };
  int64_t slept = 0, waited = 0, dummy = 0;
  DWORD wait_result = 0;
  ssize_t got = 0;
  char buffer[8] = {};
  sampled_mutator s;
  ASSERT_EQ(start_profiler(3, 1000000, 1, 0, path_.c_str(), nullptr, 1), 1);
  ASSERT_EQ(start_sampling(), 0);
  s.thread = std::thread([&] {
    volatile uint64_t base_marker = 0;
    s.m.enter();
    open_sampled(s.m.r, &base_marker);
    maybe_start_sampling_thread(thread_object_of(s.m.r));
    s.ready = true;
    s.m.native([&] {
      auto t0 = std::chrono::steady_clock::now();
      Sleep(150);
      slept = since(t0);
      t0 = std::chrono::steady_clock::now();
      wait_result = WaitForSingleObject(event, 150);
      waited = since(t0);
      t0 = std::chrono::steady_clock::now();
      zyl_dummy_entry(0, 150, 0, 0, 0, 0, 0);
      dummy = since(t0);
      // Blocking reads are restarted, never failed with EINTR.
      while (got < 5) {
        ssize_t n = recv(sv[0], buffer + got, size_t(5 - got), 0);
        if (n <= 0) {
          got = n < 0 ? -errno : got;
          break;
        }
        got += n;
      }
    });
    close_sampled(s.m.r);
    s.m.leave();
  });
  while (!s.ready.load()) std::this_thread::yield();
  std::this_thread::sleep_for(ms(550));
  ASSERT_EQ(send(sv[1], "hel", 3, 0), 3);
  std::this_thread::sleep_for(ms(100));
  ASSERT_EQ(send(sv[1], "lo", 2, 0), 2);
  s.thread.join();
  stop_sampling();
  int64_t samples = stop_profiler();
  close(sv[0]);
  close(sv[1]);
  CloseHandle(event);
  EXPECT_GE(slept, 150);
  EXPECT_EQ(wait_result, WAIT_TIMEOUT);
  EXPECT_GE(waited, 150);
  EXPECT_GE(dummy, 150);
  EXPECT_EQ(got, 5);
  EXPECT_STREQ(buffer, "hello");
  // It was sampled all along (a loaded machine gives the timer fewer ticks).
  EXPECT_GE(samples, 50);
}

TEST_F(ProfilerTimer, TheCallingThreadSamplesItselfAndInterruptsTheProfiledOthers) {
  // Thread 0 is not profiled, thread 1 is; the caller, a Lisp thread too,
  // takes a time sample of itself (its pc alone: no Lisp frame there) and
  // asks the profiled others to run their interrupts.
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<sampled_mutator>> ms;
  start(ms, 2, stop);
  ASSERT_EQ(start_profiler(3, 1000000, 1000000, 0, path_.c_str(), nullptr, 1), 1000000);
  ASSERT_EQ(start_sampling(), 0);
  uint64_t pc = reinterpret_cast<uint64_t>(&getpid) + 1;
  sampled_mutator caller;
  caller.thread = std::thread([&] {
    volatile uint64_t base_marker = 0;
    caller.m.enter();
    caller.m.r->stack_base = reinterpret_cast<uint64_t>(&base_marker) + 64;
    maybe_start_sampling_thread(thread_object_of(caller.m.r));
    CONTEXT c{};
    c.Rip = pc;
    c.Rsp = reinterpret_cast<uint64_t>(&c) & ~uint64_t(15);
    time_record_stack(0, 0, &c);
    request_set_tramp_in_profiled_threads();
    EXPECT_EQ(caller.m.r->interrupt_word, 0u);
    caller.m.leave();
  });
  caller.thread.join();
  // The interrupted thread polls all the time: it takes the word as soon as
  // it runs, however late a loaded machine lets it.
  EXPECT_TRUE(stw::eventually([&] {
    return (std::atomic_ref<uint64_t>(ms[1]->m.r->interrupt_word).load() & 0xff) == 0;
  }));
  stop_sampling();
  stop_profiler();
  stop = true;
  for (auto& s : ms) s->thread.join();
  EXPECT_GT(ms[1]->m.polls_taken, 0u);
  EXPECT_EQ(ms[0]->m.polls_taken, 0u);
  sample_file::failure why;
  bool ok = false;
  std::string listing = diag_test::sample_listing(file(), &why, &ok);
  ASSERT_TRUE(ok) << why.reason;
  char want[64];
  std::snprintf(want, sizeof want, "depth 1:\n  1:-:%lx\n", static_cast<unsigned long>(pc));
  EXPECT_NE(listing.find(want), std::string::npos) << listing;
}

}  // namespace
