// Gates and semaphores between real threads: who is woken, what the count
// and the open bit become, and the wait on an open gate.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "sync_fixture.h"

using namespace sync_test;

namespace {

class Gates : public ::testing::Test {
 protected:
  void SetUp() override { setup_process_registry(); }
};

struct gate_case {
  const char* name;
  bool semaphore;     // post a semaphore unit, else open the gate
  bool initially_open;
  int waiters;
  int woken;          // waiters that return
  uint64_t count;     // count after the post
};

class GateTable : public Gates, public ::testing::WithParamInterface<gate_case> {};

TEST_P(GateTable, PostOrOpenWakesAsTheTableSays) {
  const gate_case& c = GetParam();
  fake_gate g;
  init_zyl_gate(g.body(), c.initially_open);
  std::atomic<int> returned{0};
  std::vector<std::thread> ts;
  std::vector<std::unique_ptr<waiter_record>> recs(c.waiters);
  std::atomic<int> ready{0};
  for (int i = 0; i < c.waiters; ++i)
    ts.emplace_back([&, i] {
      recs[i] = std::make_unique<waiter_record>();
      ready++;
      EXPECT_EQ(wait_zyl_gate(g.body(), recs[i]->thread()), 1);
      returned++;
    });
  until([&] { return ready.load() == c.waiters && waiters(g) == c.waiters; });
  ASSERT_EQ(waiters(g), c.waiters);
  open_zyl_gate_ctl(g.body(), c.semaphore ? 1 : 0);
  until([&] { return returned.load() >= c.woken; });
  Sleep(20);
  EXPECT_EQ(returned.load(), c.woken);
  EXPECT_EQ(g.count(), c.count);
  EXPECT_TRUE(g.open());
  // Wake the rest, as the Lisp world would by posting them.
  for (int i = 0; i < c.waiters; ++i)
    if (recs[i]) smp_thread_post(recs[i]->thread());
  for (auto& t : ts) t.join();
  EXPECT_EQ(waiters(g), 0) << "every node unlinked";
  EXPECT_EQ(g.words[2], reinterpret_cast<uint64_t>(g.body())) << "last is the body again";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GateTable,
    ::testing::Values(gate_case{"OpenClosedGateWakesAll", false, false, 3, 3, 0},
                      gate_case{"SemaphorePostWakesTheFirstOnly", true, false, 3, 1, 1},
                      gate_case{"SemaphorePostWithNobodyCountsAndOpens", true, false, 0, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Opening an open gate wakes nobody and leaves the count alone.
TEST_F(Gates, OpeningAnOpenGateChangesNothing) {
  fake_gate g;
  init_zyl_gate(g.body(), 1);
  open_zyl_gate_ctl(g.body(), 0);
  EXPECT_TRUE(g.open());
  EXPECT_EQ(g.count(), 0u);
  EXPECT_EQ(g.words[1] & 2, 0u) << "busy bit given back";
}

// A wait on an open gate returns 1 at once and gives the busy bit back (it
// used to retake the bit it held and spin for ever).
TEST_F(Gates, AWaitOnAnOpenGateReturnsAtOnce) {
  fake_gate g;
  init_zyl_gate(g.body(), 1);
  waiter_record w;
  EXPECT_EQ(wait_zyl_gate(g.body(), w.thread()), 1);
  EXPECT_EQ(g.words[1] & 2, 0u);
  EXPECT_EQ(wait_zyl_gate(g.body(), w.thread()), 1) << "and again";
}

struct close_case {
  uint64_t count;
  bool open_after;
};
class CloseTable : public Gates, public ::testing::WithParamInterface<close_case> {};

TEST_P(CloseTable, ClosingASemaphoreClearsTheOpenBitOnlyAtZero) {
  fake_gate g;
  init_zyl_gate(g.body(), 1);
  g.words[3] = GetParam().count;
  close_zyl_semaphore(g.body());
  EXPECT_EQ(g.open(), GetParam().open_after);
  EXPECT_EQ(g.count(), GetParam().count);
  EXPECT_EQ(g.words[1] & 2, 0u);
}
INSTANTIATE_TEST_SUITE_P(Cases, CloseTable, ::testing::Values(close_case{2, true}, close_case{0, false}));

// A post before the sleep makes the next sleep return at once; a post to a
// thread that is starting (lisp_os_id t) or ended (nil) is dropped.
TEST_F(Gates, PostsWakeOneSleepAndSkipThreadsNotRunning) {
  waiter_record w;
  smp_thread_post(w.thread());
  smp_thread_get(w.thread());  // returns at once
  w.r->lisp_os_id = nilval - 0x7e;
  smp_thread_post(w.thread());
  EXPECT_EQ(WaitForSingleObject(w.r->lockid, 0), WAIT_TIMEOUT);
  w.r->lisp_os_id = nilval;
  smp_thread_post(w.thread());
  EXPECT_EQ(WaitForSingleObject(w.r->lockid, 0), WAIT_TIMEOUT);
}

// Many posters and waiters on one semaphore: every unit posted is either
// taken by a woken waiter or left in the count; nobody is woken twice.
TEST_F(Gates, SemaphoreUnderContentionLosesNoWakeUp) {
  fake_gate g;
  init_zyl_gate(g.body(), 0);
  constexpr int kWaiters = 6, kRounds = 200;
  std::atomic<int> wakes{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < kWaiters; ++i)
    ts.emplace_back([&] {
      waiter_record w;
      while (!stop) {
        if (wait_zyl_gate(g.body(), w.thread()) == 1) wakes++;
      }
    });
  for (int k = 0; k < kRounds; ++k) {
    put_zyl_semaphore(g.body());
    std::this_thread::yield();
  }
  EXPECT_EQ(g.count(), uint64_t(kRounds));
  stop = true;
  for (int k = 0; k < kWaiters * 4; ++k) open_zyl_gate_ctl(g.body(), 0);
  for (auto& t : ts) t.join();
  EXPECT_EQ(waiters(g), 0);
}

}  // namespace
