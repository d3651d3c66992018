// The stop-the-world protocol against mutators that behave as Lisp threads
// do: every collection hook must find the world stopped, every request must
// come back lisping with its errno, and no wake-up may be lost or doubled.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

#include "kernel/diagnostics/event_log.h"
#include "stop_fixture.h"

using namespace stw;

namespace {

struct hook_log {
  std::atomic<int> scavenges{0};
  std::atomic<int> bad_state{0};
  std::atomic<int> bad_sum{0};
  std::atomic<int> data_moved{0};
  std::atomic<int> globals{0};
  std::atomic<uint64_t> last_sum{0};
  std::vector<std::atomic<uint64_t>>* shared = nullptr;
} log_;

// In a stopped world: every record that entered Lisp is stopped, and the
// data that only lisping threads write stay as they are.
void check_world() {
  for (threadctl* r = threadctl_active; r; r = r->registry_link) {
    int64_t clink = std::atomic_ref<int64_t>(r->clink).load();
    if (clink == 0 || clink == -1) continue;
    int64_t s = state(r).load();
    if (s != GCSTATE_BLOCKED_BY_GC && s != GCSTATE_BESIDE_GC) log_.bad_state++;
  }
  if (log_.shared) {
    std::vector<uint64_t> before;
    for (auto& w : *log_.shared) before.push_back(w.load());
    for (int i = 0; i < 200; ++i) std::this_thread::yield();
    for (size_t i = 0; i < before.size(); ++i)
      if ((*log_.shared)[i].load() != before[i]) log_.data_moved++;
  }
}

void scavenge_double(uint64_t bytes) {
  check_world();
  uint64_t sum = 0;
  for (threadctl* r = threadctl_active; r; r = r->registry_link)
    if (std::atomic_ref<int64_t>(r->clink).load() != 0 && r->gc_request_code == 1) sum += r->gc_request_args[0];
  if (sum != bytes) log_.bad_sum++;
  log_.last_sum = bytes;
  log_.scavenges++;
}

void global_double(int) {
  check_world();
  log_.globals++;
}

class StopTheWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    setup_process_registry();
    static const gc_collector_hooks hooks{scavenge_double, global_double, nullptr, nullptr, nullptr, nullptr};
    set_gc_collector_hooks(&hooks);
    log_.scavenges = log_.bad_state = log_.bad_sum = log_.data_moved = log_.globals = 0;
    log_.shared = nullptr;
  }
  void TearDown() override {
    EXPECT_EQ(threadctl_chains_error(nullptr), -1);
    set_gc_collector_hooks(nullptr);
  }
};

// Eight mutators come and go, poll, call native code and request
// collections; thousands of requests in all.
TEST_F(StopTheWorld, EightMutatorsComingAndGoingSeeAStoppedWorldInEveryCollection) {
  constexpr int kMutators = 8, kLives = 6, kSteps = 400;
  std::vector<std::atomic<uint64_t>> shared(kMutators);
  log_.shared = &shared;
  std::atomic<int> requests{0}, bad_return{0};
  std::vector<std::thread> threads;
  for (int m = 0; m < kMutators; ++m) {
    threads.emplace_back([&, m] {
      std::mt19937 rng(m);
      for (int life = 0; life < kLives; ++life) {
        mutator t;
        t.enter();
        for (int step = 0; step < kSteps; ++step) {
          shared[m].fetch_add(1);  // only while lisping
          t.poll();
          switch (rng() % 8) {
            case 0: {
              errno = 1000 + m;
              t.request(1, 16 * (1 + rng() % 64));
              ++requests;
              // Back in Lisp (a new stop may already have marked it), with
              // its errno and no stray release pending.
              int e = errno;
              int64_t s = state(t.r).load();
              if (e != 1000 + m || (s != GCSTATE_LISPING && s != GCSTATE_BLOCKING_GC) ||
                  WaitForSingleObject(t.r->gclockid, 0) != WAIT_TIMEOUT)
                ++bad_return;
              break;
            }
            case 1: t.native([] { std::this_thread::yield(); }); break;
            default: break;
          }
        }
        t.leave();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(requests.load(), 1000);
  EXPECT_GT(log_.scavenges.load(), 0);
  EXPECT_LE(log_.scavenges.load(), requests.load()) << "requests are served together";
  EXPECT_EQ(log_.bad_state.load(), 0);
  EXPECT_EQ(log_.bad_sum.load(), 0);
  EXPECT_EQ(log_.data_moved.load(), 0);
  EXPECT_EQ(bad_return.load(), 0);
  for (threadctl* r = threadctl_active; r; r = r->registry_link) {
    int64_t s = state(r).load();
    EXPECT_TRUE(s == GCSTATE_LISPING || s == GCSTATE_FOREIGN) << s;
  }
}

// Two requests while the controller waits for a thread that is slow to poll
// are summed into one scavenge.
TEST_F(StopTheWorld, RequestsWaitingForOneStopAreSummedIntoOneScavenge) {
  std::atomic<bool> go_poll{false};
  std::atomic<int> ready{0};
  mutator slow_box;
  std::thread slow([&] {
    slow_box.enter();
    ready++;
    while (!go_poll) std::this_thread::yield();
    while (true) {
      slow_box.poll();
      if (log_.scavenges.load() > 0) break;
      std::this_thread::yield();
    }
    slow_box.leave();
  });
  std::atomic<bool> b_go{false};
  std::thread b([&] {
    mutator t;
    t.enter();
    ready++;
    while (!b_go) std::this_thread::yield();  // lisping, not polling
    t.request(1, 0x30);
    t.leave();
  });
  while (ready.load() < 2) std::this_thread::yield();
  std::thread a([] {
    mutator t;
    t.enter();
    t.request(1, 0x100);
    t.leave();
  });
  // The first request is taken; the controller now waits for the slow one.
  while (std::atomic_ref<uint64_t>(slow_box.r->interrupt_word).load() == 0) std::this_thread::yield();
  b_go = true;
  Sleep(50);
  go_poll = true;
  a.join();
  b.join();
  slow.join();
  EXPECT_EQ(log_.scavenges.load(), 1);
  EXPECT_EQ(log_.last_sum.load(), 0x130u);
}

// The release wakes the thread that asked before the threads the stop
// interrupted, wherever its record lies in the list: it is the one whose
// work waits on the collection. The event log's release entries (code 19,
// one per thread that blocked, in the order of the wake-ups) show the order.
TEST_F(StopTheWorld, TheReleaseWakesTheRequesterBeforeTheThreadsItInterrupted) {
  int32_t saved_select[64];
  std::memcpy(saved_select, mplog_event_select, sizeof saved_select);
  std::memset(static_cast<void*>(zyl_mplog), 0, sizeof zyl_mplog);
  mplog_sequence = 0;
  zyl_mplog_last_entry = nullptr;
  const int32_t only_releases[] = {19, 19, -1};
  std::memcpy(mplog_event_select, only_releases, sizeof only_releases);
  std::atomic<bool> stop{false};
  std::atomic<int> entered{0};
  auto loop = [&](mutator& t) {
    t.enter();
    entered++;
    while (!stop) t.poll();
    t.leave();
  };
  // Records made before and after the requester's: it lies inside the list.
  mutator first, last, requester;
  std::thread a([&] { loop(first); });
  while (entered.load() < 1) std::this_thread::yield();
  std::atomic<bool> go{false}, done{false};
  std::thread r([&] {
    requester.enter();
    entered++;
    while (!go) requester.poll();
    std::atomic_ref<int64_t>(mp_logging).store(1);
    requester.request(2, 0);
    done = true;
    requester.leave();
  });
  while (entered.load() < 2) std::this_thread::yield();
  std::thread b([&] { loop(last); });
  while (entered.load() < 3) std::this_thread::yield();
  go = true;
  while (!done) std::this_thread::yield();
  // The loops are released too before the log is read.
  EXPECT_TRUE(eventually([&] {
    return state(first.r).load() != GCSTATE_BLOCKED_BY_GC && state(last.r).load() != GCSTATE_BLOCKED_BY_GC;
  }));
  std::atomic_ref<int64_t>(mp_logging).store(0);
  stop = true;
  a.join();
  b.join();
  r.join();
  std::vector<mp_log_entry> releases;
  for (const mp_log_entry& e : zyl_mplog)
    if (e.code == 19) releases.push_back(e);
  std::sort(releases.begin(), releases.end(),
            [](const mp_log_entry& x, const mp_log_entry& y) { return x.sequence < y.sequence; });
  std::memcpy(mplog_event_select, saved_select, sizeof saved_select);
  // A loop that the controller released while it was still on its way from
  // its poll's post to its wait never blocked: no entry of its own.
  ASSERT_GE(releases.size(), 2u);
  ASSERT_LE(releases.size(), 3u);
  EXPECT_EQ(releases[0].argument, rec(requester.r));
  for (size_t i = 1; i < releases.size(); ++i)
    EXPECT_TRUE(releases[i].argument == rec(first.r) || releases[i].argument == rec(last.r));
  EXPECT_EQ(log_.scavenges.load(), 1);
}

// A thread in native code is only marked beside_gc; the collection runs
// while its call goes on, and it waits on its return.
TEST_F(StopTheWorld, ANativeCallRunsBesideTheCollectionAndWaitsOnItsReturn) {
  std::atomic<int> phase{0};
  mutator n;
  std::thread native([&] {
    n.enter();
    n.native([&] {
      phase = 1;
      while (phase.load() != 2) std::this_thread::yield();
    });
    phase = 3;
    n.leave();
  });
  while (phase.load() != 1) std::this_thread::yield();
  request_from_new_thread(2, 0);  // served while the native call still runs
  EXPECT_EQ(log_.scavenges.load(), 1);
  EXPECT_EQ(phase.load(), 1);
  phase = 2;
  native.join();
  EXPECT_EQ(phase.load(), 3);
}

// Code 3 alone runs a global collection; a stop asked by a Lisp thread walks
// the stopped world itself, may request a collection meanwhile, and keeps the
// others stopped until it restarts them.
TEST_F(StopTheWorld, AWalkerHoldsTheWorldStoppedAcrossItsOwnRequests) {
  std::atomic<bool> stop{false};
  std::vector<std::atomic<uint64_t>> shared(1);
  std::atomic<uint64_t> seen_moving{0};
  std::thread other([&] {
    mutator t;
    t.enter();
    while (!stop) {
      shared[0].fetch_add(1);
      t.poll();
    }
    t.leave();
  });
  mutator w;
  std::thread walker([&] {
    w.enter();
    ASSERT_EQ(zyl_stop_world(w.r), 1);
    EXPECT_EQ(state(w.r).load(), GCSTATE_LISPING);
    uint64_t v = shared[0].load();
    w.request(3, 0);  // the walker's own request, served in the stopped world
    Sleep(20);
    if (shared[0].load() != v) seen_moving++;
    zyl_restart_world(w.r);
    w.leave();
  });
  walker.join();
  stop = true;
  other.join();
  EXPECT_EQ(seen_moving.load(), 0u);
  EXPECT_EQ(log_.globals.load(), 1);
}

// Code 27 keeps the registry mutex across Lisp code. A collection requested
// meanwhile, by the holder or by another thread, is answered at once and
// served after the unlock; nobody hangs.
TEST_F(StopTheWorld, RequestsUnderTheReadyQueueLockAreServedAfterTheUnlock) {
  mutator holder;
  holder.enter();
  std::atomic<bool> locked{false};
  std::atomic<int> entered{0}, other_done{0};
  std::thread other([&] {
    mutator t;
    t.enter();  // before the lock: no record is made while it is held
    entered++;
    while (!locked) t.poll();
    t.request(1, 0x40);
    other_done = 1;
    t.leave();
  });
  while (entered.load() == 0) std::this_thread::yield();
  holder.native([&] { lock_queue_for_lisp(holder.r); });
  locked = true;
  holder.request(1, 0x10);  // returns without a collection
  while (other_done.load() == 0) Sleep(1);
  EXPECT_EQ(log_.scavenges.load(), 0);
  holder.native([] { unlock_queue_for_lisp(); });
  other.join();  // its record goes back once the mutex is free
  // The unlock started the collection that serves the kept words.
  for (int i = 0; i < 2000 && log_.scavenges.load() == 0; ++i) {
    holder.poll();
    Sleep(1);
  }
  EXPECT_EQ(log_.scavenges.load(), 1);
  holder.leave();
}

// With the watchdog off, a thread that does not stop is waited for, and the
// awaited thread is named once.
TEST_F(StopTheWorld, AThreadThatDoesNotStopIsNamedOnceAndWaitedFor) {
  int32_t saved = gcsynch_alarm_time;
  gcsynch_alarm_time = 100;
  std::atomic<bool> go{false};
  mutator late;
  std::atomic<bool> entered{false};
  std::thread slow([&] {
    late.enter();
    entered = true;
    while (!go) std::this_thread::yield();
    late.poll();
    late.leave();
  });
  while (!entered) std::this_thread::yield();
  testing::internal::CaptureStderr();
  std::thread req([] {
    mutator t;
    t.enter();
    t.request(2, 0);
    t.leave();
  });
  Sleep(450);
  go = true;
  req.join();
  slow.join();
  std::string err = testing::internal::GetCapturedStderr();
  gcsynch_alarm_time = saved;
  EXPECT_EQ(log_.scavenges.load(), 1);
  size_t first = err.find("Gc blocked by execution in thread:");
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find("Gc blocked", first + 1), std::string::npos) << "named once: " << err;
}

// With the watchdog on, the process ends after one slice naming the thread.
TEST(StopTheWorldWatchdog, EndsTheProcessNamingTheThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        setup_process_registry();
        gcsynch_alarm_disable = 0;
        std::atomic<bool> in{false};
        std::thread spinner([&] {
          mutator t;
          t.enter();
          in = true;
          for (;;) std::this_thread::yield();  // never polls
        });
        while (!in) std::this_thread::yield();
        mutator t;
        t.enter();
        t.request(2, 0);
      },
      "Gc blocked by execution in thread: [0-9]+\n.*Synchronization failure. GC blocked by 1 thread");
}

// A thread that ends with its request words kept (answered while the
// controller was off) takes them with it: the next thread on its record
// asked for nothing, and the next collection serves only what was asked.
TEST_F(StopTheWorld, RequestWordsOfAnEndedThreadAreNotServedForTheRecordsNextThread) {
  disable_gc();
  while (std::atomic_ref<int64_t>(smp_scavenge_state).load() != 3) Sleep(1);
  threadctl* ended = nullptr;
  std::thread([&] {
    mutator t;
    t.enter();
    ended = t.r;
    t.request(1, 0x40);
    t.leave();
  }).join();
  enable_gc();
  // The record's next thread lisps (polling) while another one asks.
  std::atomic<threadctl*> next{nullptr};
  std::atomic<bool> done{false};
  std::thread lisping([&] {
    mutator t;
    t.enter();
    next = t.r;
    while (!done) t.poll();
    t.leave();
  });
  while (next.load() == nullptr) std::this_thread::yield();
  request_from_new_thread(1, 0x20);
  done = true;
  lisping.join();
  ASSERT_EQ(next.load(), ended) << "the lowest free record is taken again";
  EXPECT_EQ(log_.scavenges.load(), 1);
  EXPECT_EQ(log_.last_sum.load(), 0x20u);
  EXPECT_EQ(log_.bad_sum.load(), 0);
}

// Requests after disable_gc are answered without a collection and without
// blocking; enable_gc starts a new controller. disable_gc on the controller
// thread itself does nothing (the controller never calls it here).
TEST_F(StopTheWorld, DisabledControllerAnswersAtOnceAndEnableRestartsIt) {
  disable_gc();
  while (std::atomic_ref<int64_t>(smp_scavenge_state).load() != 3) Sleep(1);
  std::thread req([] {
    mutator t;
    t.enter();
    t.request(1, 0x20);
    EXPECT_EQ(t.r->gc_request_code, 1u) << "the words stay for the next collection";
    t.r->gc_request_code = 0;
    t.leave();
  });
  req.join();
  EXPECT_EQ(log_.scavenges.load(), 0);
  enable_gc();
  request_from_new_thread(1, 0x20);
  EXPECT_EQ(log_.scavenges.load(), 1);
}

}  // namespace
