// What a stop counts as threads that may want a processor while it runs:
// those it meets running Lisp or native code called from Lisp, and the
// controller; not a requester already waiting for it, nor a thread that never
// entered Lisp. A spin whose waiters the count leaves out needs a processor
// to spare beyond it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "../stop/stop_fixture.h"
#include "kernel/threads/brief_spin.h"

using namespace stw;

namespace {

std::atomic<int> counted{-1};
void note_count(uint64_t) { counted = brief_spin::contenders().load(); }

TEST(StopContenders, AStopCountsTheThreadsItMeetsRunningAndTheController) {
  setup_process_registry();
  static const gc_collector_hooks hooks{note_count, nullptr, nullptr, nullptr, nullptr, nullptr};
  set_gc_collector_hooks(&hooks);
  struct Case {
    int lisping, native, never_entered;
  };
  const Case cases[] = {{0, 0, 0}, {1, 0, 0}, {3, 0, 2}, {0, 2, 1}, {2, 2, 2}};
  for (const Case& c : cases) {
    std::atomic<bool> done{false};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < c.lisping; ++i)
      threads.emplace_back([&] {
        mutator t;
        t.enter();
        ready++;
        while (!done) t.poll();
        t.leave();
      });
    for (int i = 0; i < c.native; ++i)
      threads.emplace_back([&] {
        mutator t;
        t.enter();
        t.native([&] {
          ready++;
          while (!done) std::this_thread::yield();
        });
        t.leave();
      });
    // Registered, never in Lisp: no call chain.
    std::vector<threadctl*> idle;
    grab_registry_mutex();
    for (int i = 0; i < c.never_entered; ++i) idle.push_back(allocate_threadctl());
    release_registry_mutex();
    while (ready < c.lisping + c.native) std::this_thread::yield();
    counted = -1;
    request_from_new_thread(2);
    EXPECT_EQ(counted.load(), c.lisping + c.native + 1)
        << c.lisping << " lisping, " << c.native << " in native code, " << c.never_entered << " never in Lisp";
    done = true;
    for (auto& t : threads) t.join();
    grab_registry_mutex();
    for (threadctl* r : idle) {
      r->run_state = RUN_STATE_FREE;
      free_threadctl_c(r);
    }
    release_registry_mutex();
  }
  set_gc_collector_hooks(nullptr);
  EXPECT_EQ(threadctl_chains_error(nullptr), -1);
}

}  // namespace
