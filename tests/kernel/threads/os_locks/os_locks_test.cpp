// The OS locks and waits: their edge cases as one table, and the failure
// paths (a failed wait, a pending remote command).
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "kernel/threads/os_locks.h"

namespace {
// Twenty child processes that have not ended, as the process table would add.
std::vector<HANDLE> children;
// Copies of what the last note_signalled_procs call was handed. The array belongs to the caller,
// so its contents are copied rather than its address kept.
std::vector<HANDLE> seen_array;
int seen_first = -1, seen_end = -1;
int remote_commands_pending = 0;
}  // namespace

extern "C" {
// Appends the children after the handles already in the array and returns the new total, not the
// number added.
__attribute__((visibility("default"))) int add_waiting_proc_handles(HANDLE* array, int count, int limit) {
  for (HANDLE h : children) {
    // The limit bounds the whole array, not the children: entering with 11 handles and taking only
    // five of twenty children means stopping at 16.
    if (count >= limit) break;
    array[count++] = h;
  }
  return count;
}
__attribute__((visibility("default"))) void note_signalled_procs(HANDLE* array, int first, int end,
                                                                 int length, DWORD result) {
  (void)result;
  // The length covers the whole array, including the sockets that follow the children; first and
  // end mark only the children's part, end exclusive.
  seen_array.assign(array, array + length);
  seen_first = first;
  seen_end = end;
}
__attribute__((visibility("default"))) int check_pending_remote_command(void) {
  return remote_commands_pending;
}
}

namespace {

// Owns its handles and frees them when it goes out of scope, so it must outlive each wait that
// uses them. Pass it by reference: a copy would free the same handles twice.
struct Events {
  std::vector<HANDLE> h;
  Events(int n, int flag) {
    // Flag 1 gives an event that starts unset, flag 0 a lock that starts free, so that its first
    // wait succeeds.
    for (int i = 0; i < n; ++i) h.push_back(allocate_os_lock(flag));
  }
  ~Events() {
    for (HANDLE x : h) free_os_lock(x);
  }
};

TEST(OsLocks, EdgeCases) {
  struct Case {
    const char* what;
    std::function<void()> run;
  } cases[] = {
      {"md_itchy_lock_wait on an event set before the call returns 0 at once",
       [] {
         Events e(1, 1);
         zyl_open_lock(e.h[0]);
         EXPECT_EQ(md_itchy_lock_wait(e.h[0]), 0);
         // A wait with timeout 0 only probes: a timeout here means the event was already consumed
         // by the wait above.
         EXPECT_EQ(WaitForSingleObject(e.h[0], 0), WAIT_TIMEOUT) << "the wait took the event";
       }},
      {"md_itchy_lock_wait with no event and a posted message returns 1, message kept",
       [] {
         Events e(1, 1);
         // Message queues belong to a thread, so a thread of its own keeps the posted message away
         // from the other cases.
         std::thread([&] {
           MSG none;
           PeekMessageA(&none, nullptr, 0, 0, PM_NOREMOVE);  // the thread has a queue
           ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), WM_USER + 5, 1, 2));
           EXPECT_EQ(md_itchy_lock_wait(e.h[0]), 1);
           MSG msg;
           ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
           EXPECT_EQ(msg.message, WM_USER + 5);
         }).join();
       }},
      {"10 watched events and 20 children: lockid, 10 events, 5 children, then sockets",
       [] {
         auto block = std::make_unique<thread_control_block>();
         threadctl* r = &block->record;
         Events lock(1, 1), watched(10, 1), kids(20, 1), sockets(3, 1);
         r->lockid = lock.h[0];
         r->event_watch_count = 10;
         for (int i = 0; i < 10; ++i) r->event_watch_list[i] = watched.h[i];
         r->socket_event_count = 3;
         for (int i = 0; i < 3; ++i) r->socket_event_list[i] = sockets.h[i];
         // Copies the handle values only; kids still owns them.
         children = kids.h;
         zyl_open_lock(r->lockid);  // so that the wait ends at once
         md_io_wait(r);
         // The list is global: left filled, it would hand freed handles to the next test's wait.
         children.clear();
         ASSERT_EQ(seen_array.size(), 1u + 10 + 5 + 3);
         EXPECT_EQ(seen_array[0], lock.h[0]);
         for (int i = 0; i < 10; ++i) EXPECT_EQ(seen_array[1 + i], watched.h[i]);
         for (int i = 0; i < 5; ++i) EXPECT_EQ(seen_array[11 + i], kids.h[i]);
         for (int i = 0; i < 3; ++i) EXPECT_EQ(seen_array[16 + i], sockets.h[i]);
         // The children start after the lockid and ten watched events, 1 + 10 = 11, and end before
         // 11 + 5 = 16, where the sockets begin.
         EXPECT_EQ(seen_first, 11);
         EXPECT_EQ(seen_end, 16);
         EXPECT_EQ(r->run_state, RUN_STATE_RUNNING);
         EXPECT_EQ(r->io_wait_marker, 2u);
       }},
      {"thread_wait_any_os_event with the second of three events set returns 1",
       [] {
         Events e(3, 1);
         SetEvent(e.h[1]);
         EXPECT_EQ(thread_wait_any_os_event(3, e.h.data()), 1);
       }},
      {"smp_conditional_update_nat with a wrong old value returns 0, word unchanged",
       [] {
         uint64_t word = 5;
         // The new value comes before the expected old one: 4 does not match 5, so 9 is not
         // stored; the second call expects 5 and stores it.
         EXPECT_EQ(smp_conditional_update_nat(&word, 9, 4), 0);
         EXPECT_EQ(word, 5u);
         EXPECT_EQ(smp_conditional_update_nat(&word, 9, 5), 1);
         EXPECT_EQ(word, 9u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.run();
  }
}

TEST(OsLocks, CorruptListCountsNeverReadPastTheLists) {
  auto block = std::make_unique<thread_control_block>();
  threadctl* r = &block->record;
  Events lock(1, 1);
  r->lockid = lock.h[0];
  r->event_watch_count = 1000;   // corrupt: clamped to 10
  r->socket_event_count = -7;    // corrupt: clamped to 0
  Events kids(1, 1);
  children = kids.h;
  zyl_open_lock(r->lockid);
  md_io_wait(r);
  children.clear();
  // The lockid, ten watch entries, no sockets and one child make 12.
  EXPECT_EQ(seen_array.size(), 1u + 10 + 1);
}

TEST(OsLocks, AFailedWaitIsReportedNotRetried) {
  HANDLE bogus[2] = {reinterpret_cast<HANDLE>(0x7777), reinterpret_cast<HANDLE>(0x7778)};
  EXPECT_EQ(thread_wait_any_os_event(2, bogus), -1) << "must not spin on a failing wait";
  // Zero equals WAIT_OBJECT_0, so a result left unwritten would fail the check below.
  DWORD result = 0;
  EXPECT_EQ(wait_but_watch_for_messages_ex(2, bogus, 0, &result, 0), 0);
  EXPECT_EQ(result, WAIT_FAILED);
}

TEST(OsLocks, APendingRemoteCommandBreaksTheWaitBeforeItStarts) {
  Events e(1, 1);  // never set: a real wait would not end
  remote_commands_pending = 1;
  DWORD r = breakable_lock_wait(1, e.h.data());
  // Reset before the check, so that later waits do not see a pending command.
  remote_commands_pending = 0;
  EXPECT_EQ(r, WAIT_TIMEOUT) << "a result that names no handle";
}

TEST(OsLocks, OneOpenSatisfiesExactlyOneWait) {
  Events e(1, 1);
  zyl_open_lock(e.h[0]);
  md_lock_wait(e.h[0]);
  EXPECT_EQ(WaitForSingleObject(e.h[0], 0), WAIT_TIMEOUT);
  Events free_lock(1, 0);
  // This probe also takes the lock, which is why the next one times out.
  EXPECT_EQ(WaitForSingleObject(free_lock.h[0], 0), WAIT_OBJECT_0) << "a free lock starts taken-able";
  EXPECT_EQ(WaitForSingleObject(free_lock.h[0], 0), WAIT_TIMEOUT);
}

TEST(OsLocks, CommitMutexSerialises) {
  initialize_zylcommit_mutex();
  // Plain, not atomic: an increment lost to a missing lock would leave the total below 4 * 2000 =
  // 8000.
  uint64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        grab_zylcommit_mutex();
        ++counter;
        release_zylcommit_mutex();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000u);
}

}  // namespace
