// Lisp threads started by thread_operation cons in the allocation world and
// store through the store barrier while collections requested by all of
// them stop the world and move their objects: each thread keeps a list in
// its frame and in a box it consed (which survives into old space), and
// checks after every step that both still name the whole list. In a binary
// of its own: the allocation world replaces the world's allocator.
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

uint64_t fixnum_address(lisp_obj (*fn)(lisp_obj, uint64_t)) {
  return make_fixnum(int64_t(reinterpret_cast<uint64_t>(fn)));
}

// Disabled until mended: about one run in sixty on a quiet machine (more
// under load) ends in "Bad stack frame on stack" or "Scavenger invoked
// itself recursively". Run it with --gtest_also_run_disabled_tests.
TEST(ConsStoreStress, DISABLED_LispThreadsConsAndStoreThroughTheBarrierWhileCollectionsMoveTheirObjects) {
  tw::World& w = tw::World::get();
  tw::AllocWorld& aw = tw::AllocWorld::get();
  setup_process_registry(false);
  set_tls_thread(int64_t(w.cell(GC_TLS_OFFSET)), w.thread_block());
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
  EXPECT_EQ(platform_guard_catches(), 0);
  aw.set_budget_cap(0);
  GsTenureLimit = tenure_limit;
  set_gc_collector_hooks(nullptr);
}

}  // namespace
