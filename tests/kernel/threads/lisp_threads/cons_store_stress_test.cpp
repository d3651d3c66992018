// Lisp threads started by thread_operation cons in the allocation world and
// store through the store barrier while collections requested by all of
// them stop the world and move their objects: each thread keeps a list in
// its frame and in a box it consed (which survives into old space), and
// checks after every step that both still name the whole list. The main
// thread starts them from Lisp meanwhile, as a registered thread every stop
// holds. In a binary of its own: the allocation world replaces the world's
// allocator.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "../stop/stop_fixture.h"
#include "kernel/gc/scavenger/gc_request.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "kernel/threads/thread_cells.h"
#include "platform/catch_guard.h"
#include "tools/testworld/alloc_world.h"
#include "tools/testworld/testworld.h"

extern "C" {
extern const uint8_t tw_cons_store_loop[], tw_cons_store_loop_end[];
}

using namespace lisp;
using namespace stw;

namespace {

std::atomic<int> joined{0}, requests{0}, native_calls{0};
std::atomic<int> bad_state{0}, lisping{0};

// Joins the allocation world's threads (nil) or leaves them (t).
lisp_obj join_or_leave(lisp_obj how, uint64_t block) {
  tw::AllocWorld& aw = tw::AllocWorld::get();
  if (how == nilval) {
    aw.adopt_thread(block);
    joined++;
  } else {
    aw.detach_thread(block);
  }
  return nilval;
}

// A collection request as the allocator makes one, with the heap held.
lisp_obj ask_collection(lisp_obj, uint64_t block) {
  requests++;
  gs_request_collection(block, 16);
  return nilval;
}

lisp_obj native_step(lisp_obj, uint64_t) {
  if (++native_calls % 4 == 0) std::this_thread::yield();
  return nilval;
}

// After every collection: each thread that entered Lisp is stopped.
void check_stopped() {
  for (threadctl* r = threadctl_active; r; r = r->registry_link) {
    int64_t clink = std::atomic_ref<int64_t>(r->clink).load();
    if (clink == 0 || clink == -1) continue;
    int64_t s = state(r).load();
    if (s == GCSTATE_LISPING) lisping++;
    else if (s != GCSTATE_BLOCKED_BY_GC && s != GCSTATE_BESIDE_GC) bad_state++;
  }
}

// The scavenge hook: checks the stop, then lets the allocation world's
// collector serve the first requester, as the controller does without a hook.
std::atomic<int> scavenges{0};
void scavenge_checking(uint64_t) {
  scavenges++;
  check_stopped();
  for (threadctl* r = threadctl_active; r; r = r->registry_link) {
    uint64_t code = std::atomic_ref<uint64_t>(r->gc_request_code).load();
    if (std::atomic_ref<int64_t>(r->clink).load() != 0 && (code == 1 || code == 2)) {
      current_gc_request_collector()(thread_block_of(r));
      return;
    }
  }
}

// The main thread is in Lisp, in a native call that keeps the heap, when
// another thread asks for a collection: the stop must wait for it (it gives
// the heap back at the end of its call) and collect with it stopped, never
// beside it.
std::atomic<int> collections_seen{0};
std::atomic<int64_t> main_state_in_collection{-1};
threadctl* main_record = nullptr;
void scavenge_noting_main(uint64_t) {
  collections_seen++;
  main_state_in_collection = state(main_record).load();
  for (threadctl* r = threadctl_active; r; r = r->registry_link) {
    if (std::atomic_ref<uint64_t>(r->gc_request_code).load() == 1) {
      current_gc_request_collector()(thread_block_of(r));
      return;
    }
  }
}

std::atomic<bool> collected_while_in_lisp{false};
std::atomic<bool> asked_to_stop{false};
std::thread asker;
lisp_obj ask_from_another_thread(lisp_obj, uint64_t) {
  asker = std::thread([] {
    mutator m;
    m.enter();
    m.request(1, 16);
    m.leave();
  });
  // Either the stop reaches this thread (right) or the collection runs
  // while it is still in Lisp (wrong).
  eventually([] { return state(main_record).load() == GCSTATE_BLOCKING_GC || collections_seen.load() > 0; });
  asked_to_stop = state(main_record).load() == GCSTATE_BLOCKING_GC;
  collected_while_in_lisp = collections_seen.load() > 0;
  return nilval;
}

TEST(ConsStoreStress, AStopWaitsForTheMainThreadInLispAndCollectsWithItStopped) {
  tw::World& w = tw::World::get();
  tw::AllocWorld& aw = tw::AllocWorld::get();
  setup_process_registry(false);
  const uint64_t block = main_thread_runs_lisp_as_first_thread();
  aw.adopt_thread(block);
  main_record = threadctl_from_block(block);
  // Noted afresh in each run in the process.
  collections_seen = 0;
  main_state_in_collection = -1;
  collected_while_in_lisp = asked_to_stop = false;
  static const gc_collector_hooks hooks{scavenge_noting_main, nullptr, nullptr, nullptr, nullptr, nullptr};
  set_gc_collector_hooks(&hooks);
  tw::scavenges_only scavenges_only;
  const uint64_t collections = aw.collections();
  tw::call1(w.native_relay(ask_from_another_thread, false), {w.nil()});
  asker.join();
  EXPECT_FALSE(collected_while_in_lisp.load());
  EXPECT_TRUE(asked_to_stop.load());
  ASSERT_TRUE(eventually([] { return collections_seen.load() == 1; }));
  EXPECT_EQ(main_state_in_collection.load(), GCSTATE_BESIDE_GC);
  ASSERT_TRUE(eventually([&] { return aw.collections() == collections + 1; }));
  set_gc_collector_hooks(nullptr);
}

uint64_t fixnum_address(lisp_obj (*fn)(lisp_obj, uint64_t)) {
  return make_fixnum(int64_t(reinterpret_cast<uint64_t>(fn)));
}

TEST(ConsStoreStress, LispThreadsConsAndStoreThroughTheBarrierWhileCollectionsMoveTheirObjects) {
  tw::World& w = tw::World::get();
  tw::AllocWorld& aw = tw::AllocWorld::get();
  setup_process_registry(false);
  // This thread starts the Lisp threads from Lisp while they collect.
  aw.adopt_thread(main_thread_runs_lisp_as_first_thread());
  static const gc_collector_hooks hooks{scavenge_checking, nullptr, nullptr, nullptr, nullptr, nullptr};
  set_gc_collector_hooks(&hooks);
  w.cell(GC_INTERRUPT_FUNCTION_SYMBOL) = w.symbol(w.native_relay(native_step, true));
  w.cell(GC_INTERRUPT_DEFERRAL_SYMBOL) = w.symbol();
  // Objects the test built in the world's heap are reached only from C++.
  tw::scavenges_only scavenges_only;
  aw.set_budget_cap(64 << 10);
  // Survivors move to old space at once: the boxes are old when the threads
  // store into them, so only the barrier's card keeps their lists alive.
  const int64_t tenure_limit = GsTenureLimit;
  GsTenureLimit = 0xffff;

  constexpr int kThreads = 8, kSteps = 1000, kRounds = 3;
  alignas(16) static int64_t counts[2];  // progress, failures
  // Counted afresh in each run in the process; faults earlier cases had.
  counts[0] = counts[1] = 0;
  joined = requests = native_calls = bad_state = lisping = scavenges = 0;
  const long caught = platform_guard_catches();
  lisp_obj loop = w.function(TW_RANGE(tw_cons_store_loop),
                             {make_fixnum(kSteps), reinterpret_cast<uint64_t>(counts), fixnum_address(join_or_leave), fixnum_address(ask_collection),
                              fixnum_address(native_step)});
  w.cell(GC_THREAD_START_SYMBOL) = w.symbol(loop);
  lisp_obj op = w.entry_relay(213);
  const uint64_t collections = aw.collections();
  for (int round = 0; round < kRounds; ++round) {
    std::vector<threadctl*> threads;
    for (int i = 0; i < kThreads; ++i) {
      lisp_obj th = tw::call1(op, {w.nil(), make_fixnum(11), w.nil()});
      tw::call1(op, {th, make_fixnum(42), w.nil()});
      ASSERT_EQ(tw::call1(op, {th, make_fixnum(0), w.nil()}), w.nil());
      threads.push_back(threadctl_from_object(th));
    }
    for (threadctl* r : threads) {
      std::atomic_ref<int64_t> rs(r->run_state);
      ASSERT_TRUE(eventually([&] { return rs.load() == RUN_STATE_FREE; }));
    }
    ASSERT_EQ(std::atomic_ref<int64_t>(counts[1]).load(), 0) << "a thread's list was lost or changed";
    ASSERT_EQ(std::atomic_ref<int64_t>(counts[0]).load(), int64_t(make_fixnum((round + 1) * kThreads * kSteps)));
  }
  EXPECT_EQ(joined.load(), kThreads * kRounds);
  EXPECT_EQ(requests.load(), kThreads * kRounds * (kSteps / 16));
  EXPECT_GT(aw.collections() - collections, uint64_t(kThreads * kRounds));
  EXPECT_GT(scavenges.load(), 0);
  EXPECT_EQ(bad_state.load(), 0);
  EXPECT_EQ(lisping.load(), 0);
  EXPECT_TRUE(aw.walk_new_space().ok);
  EXPECT_EQ(platform_guard_catches(), caught);
  aw.set_budget_cap(0);
  GsTenureLimit = tenure_limit;
  set_gc_collector_hooks(nullptr);
}

}  // namespace
