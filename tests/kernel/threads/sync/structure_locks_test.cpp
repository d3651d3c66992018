// Structure locks between real threads: exclusion, hand-over in arrival
// order, the chain the hand-over leaves, the owner query, unlocks by others,
// and a waiter diverted by an interrupt that queues again as the newest.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "kernel/threads/structure_locks.h"
#include "sync_fixture.h"

using namespace sync_test;

namespace {

// Runs the structure lock routines on a four-word structure with real threads, and reads the lock
// word and the waiters' links directly. A free lock word is nil, a held one without waiters is the
// owner's thread object + 1, and a contended one is the newest waiter's thread object; each
// waiter's lock_link leads to the next older one, the oldest's to the owner + 1. Sleeping,
// interrupts and safepoints reach the lock code through kWaiting. The tests fix the arrival order
// by polling with until before the next step; until gives up silently, so assertions follow it.
struct fake_structure {
  uint64_t words[4];
  fake_structure() { words[0] = 0x38f, words[1] = words[2] = words[3] = nilval; }
  lisp_obj object() { return reinterpret_cast<uint64_t>(&words[0]) + 0x12; }
  uint64_t lock_word() { return std::atomic_ref<uint64_t>(words[3]).load(); }
};

// Shared by the whole file, so SetUp zeroes it; the diversion test waits for exactly one passage.
std::atomic<int> safepoints{0};
std::atomic<uint64_t> divert_once{0};  // thread object to divert once

// A post that arrives before the sleep makes it return at once, so a hand-over made between
// queueing and sleeping is not lost.
bool sleep_on_event(lisp_obj, lisp_obj me) {
  smp_thread_get(me);
  return false;
}
uint64_t word_of(lisp_obj me) {
  return std::atomic_ref<uint64_t>(threadctl_from_object(me)->interrupt_word).load();
}
void no_messages() {}
// Clears the interrupt word, which word_of would otherwise still report once the waiter has queued
// again.
void safepoint(lisp_obj me) {
  safepoints++;
  std::atomic_ref<uint64_t>(threadctl_from_object(me)->interrupt_word).store(0);
}
constexpr structure_lock_waiting kWaiting{sleep_on_event, word_of, no_messages, safepoint};

// The object t lies 0x7e below nil; the lock routines return it for success.
lisp_obj t_() { return nilval - 0x7e; }
uint64_t link_of(const waiter_record& w) { return std::atomic_ref<uint64_t>(w.r->lock_link).load(); }

class StructureLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    setup_process_registry();
    safepoints = 0;
  }
};

TEST_F(StructureLocks, TryLockTakesAFreeLockOnly) {
  fake_structure s;
  waiter_record a, b;
  EXPECT_EQ(structure_lock_try(s.object(), a.thread()), t_());
  EXPECT_EQ(s.lock_word(), a.thread() + 1);
  EXPECT_EQ(structure_lock_try(s.object(), b.thread()), nilval);
  EXPECT_EQ(s.lock_word(), a.thread() + 1) << "unchanged";
  EXPECT_EQ(structure_locker(s.object(), b.thread()), a.thread());
  // Nil here means refused, yet a successful hand-over to a waiter returns nil too, so the lock
  // word is checked as well to tell them apart.
  EXPECT_EQ(structure_unlock(s.object(), b.thread(), smp_thread_post), nilval) << "not the owner";
  EXPECT_EQ(s.lock_word(), a.thread() + 1);
  EXPECT_EQ(structure_unlock(s.object(), a.thread(), smp_thread_post), t_());
  EXPECT_EQ(s.lock_word(), nilval);
  EXPECT_EQ(structure_locker(s.object(), a.thread()), nilval);
}

// Owner P1, waiters P2 then P3: P1's unlock hands the lock to P2, not P3;
// the chain is then lock word = P3, P3's link = P2 + 1.
TEST_F(StructureLocks, TheOldestWaiterGetsTheLock) {
  fake_structure s;
  waiter_record p1;
  ASSERT_EQ(structure_lock_try(s.object(), p1.thread()), t_());
  std::atomic<int> got2{0}, got3{0};
  std::atomic<waiter_record*> r2{nullptr}, r3{nullptr};
  // Each helper holds the lock, and keeps its stack-allocated record alive, until its flag is set.
  // Do not dereference r2 after release2, nor r3 after release3.
  std::atomic<bool> release2{false}, release3{false};
  std::thread t2([&] {
    waiter_record w;
    // Published before queueing, so r2 is set by the time the lock word has changed.
    r2 = &w;
    EXPECT_EQ(structure_lock_wait(s.object(), w.thread(), kWaiting), t_());
    got2 = 1;
    while (!release2) Sleep(1);
    structure_unlock(s.object(), w.thread(), smp_thread_post);
  });
  // P3 may start only once P2 is in the chain, or the arrival order would be left to the
  // scheduler.
  until([&] { return s.lock_word() != p1.thread() + 1; });
  std::thread t3([&] {
    waiter_record w;
    r3 = &w;
    EXPECT_EQ(structure_lock_wait(s.object(), w.thread(), kWaiting), t_());
    got3 = 1;
    while (!release3) Sleep(1);
    structure_unlock(s.object(), w.thread(), smp_thread_post);
  });
  until([&] { return r3.load() && s.lock_word() == r3.load()->thread(); });
  ASSERT_EQ(link_of(*r3.load()), r2.load()->thread());
  ASSERT_EQ(link_of(*r2.load()), p1.thread() + 1);
  // With waiters queued the lock word no longer names the owner: the answer lies at the end of the
  // chain, P3 to P2 to P1 + 1.
  EXPECT_EQ(structure_locker(s.object(), p1.thread()), p1.thread());
  EXPECT_EQ(structure_unlock(s.object(), p1.thread(), smp_thread_post), nilval) << "hand-over path";
  until([&] { return got2.load() == 1; });
  EXPECT_EQ(got2.load(), 1);
  EXPECT_EQ(got3.load(), 0);
  EXPECT_EQ(s.lock_word(), r3.load()->thread());
  EXPECT_EQ(link_of(*r3.load()), r2.load()->thread() + 1);
  // As the owner, P2 is no longer a waiter, so its own link is cleared.
  EXPECT_EQ(link_of(*r2.load()), nilval);
  release2 = true;
  until([&] { return got3.load() == 1; });
  EXPECT_EQ(got3.load(), 1);
  release3 = true;
  t2.join();
  t3.join();
  EXPECT_EQ(s.lock_word(), nilval);
}

// A waiter diverted by an interrupt leaves the chain, passes the safepoint
// and queues again as the newest waiter.
TEST_F(StructureLocks, ADivertedWaiterRequeuesAsTheNewest) {
  fake_structure s;
  waiter_record p1;
  ASSERT_EQ(structure_lock_try(s.object(), p1.thread()), t_());
  std::atomic<waiter_record*> r2{nullptr}, r3{nullptr};
  std::atomic<int> done{0};
  // Both records stay valid until P1 unlocks, since their threads are blocked in the wait until
  // then; the main thread reads them only before that.
  auto waiter = [&](std::atomic<waiter_record*>* slot) {
    waiter_record w;
    *slot = &w;
    EXPECT_EQ(structure_lock_wait(s.object(), w.thread(), kWaiting), t_());
    structure_unlock(s.object(), w.thread(), smp_thread_post);
    done++;
  };
  std::thread t2(waiter, &r2);
  until([&] { return r2.load() && s.lock_word() == r2.load()->thread(); });
  std::thread t3(waiter, &r3);
  until([&] { return r3.load() && s.lock_word() == r3.load()->thread(); });
  // Interrupt P2 (the older waiter): it leaves and comes back as the newest.
  std::atomic_ref<uint64_t>(r2.load()->r->interrupt_word).store(~uint64_t{0});
  // Wakes P2 without giving it the lock. The interrupt word has to be set first, or P2 could wake,
  // read zero and go back to sleep.
  smp_thread_post(r2.load()->thread());
  // The count rises before P2 is back in the chain, so the lock word is tested too.
  until([&] { return safepoints.load() == 1 && s.lock_word() == r2.load()->thread(); });
  EXPECT_EQ(safepoints.load(), 1);
  EXPECT_EQ(s.lock_word(), r2.load()->thread());
  EXPECT_EQ(link_of(*r2.load()), r3.load()->thread());
  EXPECT_EQ(link_of(*r3.load()), p1.thread() + 1) << "P3 is now the oldest";
  // One unlock drains the queue: P3 gets the lock, its unlock hands it to P2, and P2's leaves nil.
  structure_unlock(s.object(), p1.thread(), smp_thread_post);
  t2.join();
  t3.join();
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(s.lock_word(), nilval);
}

// Exclusion: many threads increment a plain counter under the lock.
TEST_F(StructureLocks, ExcludesUnderContention) {
  fake_structure s;
  constexpr int kThreads = 6, kRounds = 2000;
  int64_t counter = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&] {
      waiter_record w;
      for (int k = 0; k < kRounds; ++k) {
        structure_lock_wait(s.object(), w.thread(), kWaiting);
        // Read and write are kept apart, with a yield between them in 32 of each thread's 2000
        // rounds, so that a second holder would read the same value and lose an increment; the
        // total would then miss 12000.
        int64_t v = counter;
        if (k % 64 == 0) std::this_thread::yield();
        counter = v + 1;
        structure_unlock(s.object(), w.thread(), smp_thread_post);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, kThreads * kRounds);
  EXPECT_EQ(s.lock_word(), nilval);
}

}  // namespace
