// The registry mutex and the record lists under many threads: recursion,
// contention, and records allocated and freed concurrently.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "registry_fixture.h"

namespace {

TEST_F(Registry, FastMutexIsRecursiveAndOnlyItsOwnerReleasesIt) {
  fast_mutex m;
  initialize_fast_mutex(&m);
  grab_fast_mutex(&m);
  grab_fast_mutex(&m);
  grab_fast_mutex(&m);
  EXPECT_EQ(m.depth, 3);
  std::atomic<bool> other_has_it{false};
  std::thread other([&] {
    release_fast_mutex(&m);  // not the owner: ignored
    grab_fast_mutex(&m);
    other_has_it = true;
    release_fast_mutex(&m);
  });
  Sleep(20);
  release_fast_mutex(&m);
  release_fast_mutex(&m);
  Sleep(20);
  EXPECT_FALSE(other_has_it) << "two of three releases must not free the lock";
  release_fast_mutex(&m);
  other.join();
  EXPECT_TRUE(other_has_it);
  EXPECT_EQ(m.contenders, 0);
  EXPECT_EQ(m.owner, 0u);
  EXPECT_EQ(m.acquisitions, 2u);
}

TEST_F(Registry, FastMutexExcludesUnderContention) {
  fast_mutex m;
  initialize_fast_mutex(&m);
  constexpr int kThreads = 8, kRounds = 5000;
  uint64_t counter = 0;  // plain: the lock alone guards it
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        grab_fast_mutex(&m);
        grab_fast_mutex(&m);  // recursion inside contention
        counter += 1;
        release_fast_mutex(&m);
        counter += 1;
        release_fast_mutex(&m);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, uint64_t(2 * kThreads * kRounds));
  EXPECT_EQ(m.contenders, 0);
  EXPECT_EQ(m.acquisitions, uint64_t(kThreads * kRounds));
}

TEST_F(Registry, RecordsAllocatedAndFreedFromManyThreads) {
  constexpr int kThreads = 8, kRounds = 300;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      std::vector<threadctl*> mine;
      for (int i = 0; i < kRounds; ++i) {
        threadctl* r = allocate();
        if (!r || r->run_state != RUN_STATE_ALLOCATED) ++failures;
        if (r) mine.push_back(r);
        // Free in bursts so that reuse interleaves with fresh allocation.
        if (mine.size() == 3 || i == kRounds - 1) {
          for (threadctl* x : mine) {
            grab_registry_mutex();
            // As a thread's exit does; lookups read it without the lock.
            std::atomic_ref<int64_t>(x->run_state).store(RUN_STATE_FREE, std::memory_order_relaxed);
            free_threadctl_c(x);
            release_registry_mutex();
          }
          mine.clear();
        }
        // Lock-free lookups run meanwhile.
        if (get_thread(0x10) == reinterpret_cast<threadctl*>(1)) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  grab_registry_mutex();
  EXPECT_EQ(threadctl_chains_error(nullptr), -1);
  // At most three records per thread were live at once, plus the first thread's.
  EXPECT_LE(zyl_thread_control.thread_count, 3 * kThreads + 1);
  int active = 0;
  for (threadctl* r = threadctl_active; r; r = r->registry_link) ++active;
  EXPECT_EQ(active, 1);
  int32_t last = -1;
  for (threadctl* r = threadctl_available; r; r = r->registry_link) {
    EXPECT_GT(r->thread_index, last) << "available list ascends";
    last = int32_t(r->thread_index);
  }
  release_registry_mutex();
}

}  // namespace
