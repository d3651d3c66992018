// Callbacks on threads Lisp never saw: a std::thread calling a thunk is
// registered as an immigrant and enters Lisp through the thread start
// function and thread operation 26. Eight such threads then run qsort with
// a consing Lisp comparator at once, each callback taking the heap from a
// released native call, while a small nursery makes them request
// collections: the stop-the-world controller stops the others and the
// moving scavenger (verified in the stress tree) collects between
// comparisons.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "global_table.h"
#include "kernel/gc/scavenger/scavenge_cycle.h"
#include "kernel/gc/scavenger/scavenger_roots.h"
#include "kernel/threads/thread_cells.h"
#include "kernel/threads/thread_lifecycle.h"
#include "tests/kernel/calls/foreign/controller_collections.h"
#include "tests/kernel/calls/foreign/foreign_fixture.h"
#include "tools/testworld/alloc_world.h"
#include "type_table.h"

extern "C" {
extern const uint8_t tw_cb_compare[], tw_cb_compare_end[];
extern const uint8_t tw_cb_compare_cons[], tw_cb_compare_cons_end[];
extern const uint8_t tw_cb_native_released[], tw_cb_native_released_end[];
}

namespace {

using namespace lisp;
using namespace foreign_test;

// The thunk of the comparator (index 0); the outer callback (index 1) gets
// a block whose word 0 is the job.
struct sort_job {
  std::vector<int32_t> data;
  uint64_t comparator;
};

extern "C" uint64_t sort_in_callback(uint64_t block, uint64_t) {
  auto* job = reinterpret_cast<sort_job*>(reinterpret_cast<uint64_t*>(block)[0]);
  std::qsort(job->data.data(), job->data.size(), sizeof(int32_t),
             reinterpret_cast<int (*)(const void*, const void*)>(job->comparator));
  return make_fixnum(1);
}

class CallbackThreads : public ForeignWorld {
 protected:
  void SetUp() override {
    set_up({});
    // Collections run on the controller with every registered thread
    // stopped; the scan covers the registry's threads.
    collect_on_controller(*w_);
  }
};

// One foreign thread, two callbacks: it is registered once (the second
// callback finds its record) and each comes back with the Lisp result.
TEST_F(CallbackThreads, AForeignThreadIsRegisteredOnItsFirstCallback) {
  set_callbacks({w_->list({w_->function(TW_RANGE(tw_cb_compare), {}, 0x90), w_->t()})});
  auto compare = reinterpret_cast<int (*)(const int32_t*, const int32_t*)>(thunk(0));
  int32_t registered = zyl_thread_control.immigrant_count;
  std::thread foreign([&] {
    int32_t a = 5, b = 9;
    EXPECT_EQ(compare(&a, &b), -1);
    EXPECT_EQ(compare(&b, &a), 1);
    EXPECT_EQ(compare(&a, &a), 0);
    threadctl* r = threadctl_from_block(get_tls_thread());
    EXPECT_EQ(r->immigrant_p, 1u);
    EXPECT_EQ(r->clink, 0) << "outside its callbacks";
  });
  foreign.join();
  EXPECT_EQ(zyl_thread_control.immigrant_count, registered + 1);
  EXPECT_EQ(w_->internal_error_calls(), 0u);
}

TEST_F(CallbackThreads, EightForeignThreadsSortThroughLispWhileCollecting) {
  set_callbacks({w_->list({w_->function(TW_RANGE(tw_cb_compare_cons), {}, 0x90), w_->t()}),
                 w_->function(TW_RANGE(tw_cb_native_released),
                              {reinterpret_cast<uint64_t>(&sort_in_callback)}, 0x90)});
  uint64_t comparator = thunk(0);
  auto outer = reinterpret_cast<uint64_t (*)(sort_job*)>(thunk(1));
  constexpr int kThreads = 8;
  constexpr size_t kInts = 4000;
  std::vector<sort_job> jobs(kThreads);
  for (int t = 0; t < kThreads; ++t) jobs[t] = {random_ints(kInts, 100 + t), comparator};
  aw_->set_budget_cap(32 << 10);
  uint64_t before = aw_->collections();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      if (outer(&jobs[t]) == make_fixnum(1)) ++ok;
    });
  for (auto& th : threads) th.join();
  uint64_t collections = aw_->collections() - before;
  aw_->set_budget_cap(0);
  EXPECT_EQ(ok.load(), kThreads);
  for (int t = 0; t < kThreads; ++t) {
    std::vector<int32_t> expect = random_ints(kInts, 100 + t);
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(jobs[t].data, expect) << "thread " << t;
  }
  EXPECT_GT(collections, 10u) << "collections between comparisons";
  EXPECT_EQ(w_->internal_error_calls(), 0u);
}

}  // namespace
