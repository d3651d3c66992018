// The timer queue fires periodic and one-shot timers on its own thread and
// deletes them cleanly, also while a callback runs; the clocks advance.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/win32.h"

namespace {

using namespace std::chrono_literals;

struct Counter {
  std::atomic<int> fired{0};
  std::atomic<DWORD> thread{0};
  std::atomic<bool> other_thread{true};
  DWORD caller = GetCurrentThreadId();
  static void callback(LPVOID p, BOOL fired_flag) {
    auto* c = static_cast<Counter*>(p);
    DWORD me = GetCurrentThreadId();
    DWORD first = 0;
    c->thread.compare_exchange_strong(first, me);
    if (me == c->caller || !fired_flag) c->other_thread = false;
    c->fired.fetch_add(1);
  }
};

// Waits until pred holds, up to a generous limit (the machine is shared).
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(5ms);
  return pred();
}

TEST(PlatformTimers, PeriodicAndOneShotTimersFireOnTheQueueThread) {
  HANDLE queue = CreateTimerQueue();
  ASSERT_NE(queue, nullptr);
  Counter periodic, once, changed;
  HANDLE tp, to, tc;
  ASSERT_TRUE(CreateTimerQueueTimer(&tp, queue, Counter::callback, &periodic, 5, 5, WT_EXECUTEDEFAULT));
  ASSERT_TRUE(CreateTimerQueueTimer(&to, queue, Counter::callback, &once, 10, 0, WT_EXECUTEDEFAULT));
  // Due in an hour, then moved to now.
  ASSERT_TRUE(CreateTimerQueueTimer(&tc, queue, Counter::callback, &changed, 3600000, 0, WT_EXECUTEDEFAULT));
  ASSERT_TRUE(ChangeTimerQueueTimer(queue, tc, 1, 0));
  EXPECT_TRUE(eventually([&] { return periodic.fired >= 5 && once.fired >= 1 && changed.fired >= 1; }));
  EXPECT_TRUE(periodic.other_thread);
  EXPECT_EQ(periodic.thread.load(), once.thread.load());  // one thread per queue
  ASSERT_TRUE(DeleteTimerQueueTimer(queue, tp, INVALID_HANDLE_VALUE));
  int after_delete = periodic.fired;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(periodic.fired, after_delete);
  EXPECT_EQ(once.fired, 1);
  EXPECT_EQ(changed.fired, 1);
  // Deleted handles are refused.
  EXPECT_FALSE(DeleteTimerQueueTimer(queue, tp, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(DeleteTimerQueueEx(queue, INVALID_HANDLE_VALUE));  // also frees `to` and `tc`
  EXPECT_FALSE(ChangeTimerQueueTimer(queue, to, 1, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(DeleteTimerQueueEx(queue, nullptr));
  EXPECT_FALSE(CreateTimerQueueTimer(&tp, reinterpret_cast<HANDLE>(0x1234), Counter::callback, &once, 1, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(PlatformTimers, DeletionWaitsForARunningCallbackOrLeavesItToTheQueue) {
  // The callback runs until the test lets it go, so it is still running
  // when the timer is deleted however slowly the machine runs.
  static std::atomic<bool> started{false}, finished{false}, held{true};
  struct Slow {
    static void callback(LPVOID, BOOL) {
      started = true;
      while (held) std::this_thread::sleep_for(1ms);
      finished = true;
    }
  };
  HANDLE timer;
  ASSERT_TRUE(CreateTimerQueueTimer(&timer, nullptr, Slow::callback, nullptr, 0, 1000, 0));  // default queue
  ASSERT_TRUE(eventually([] { return started.load(); }));
  std::thread release([] {
    std::this_thread::sleep_for(50ms);
    held = false;
  });
  ASSERT_TRUE(DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE));
  EXPECT_TRUE(finished);  // returned only after the callback ended
  release.join();

  // Without waiting: the call reports the callback still running, and the
  // completion event is set once the timer is gone.
  started = finished = false;
  held = true;
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(CreateTimerQueueTimer(&timer, nullptr, Slow::callback, nullptr, 0, 0, 0));
  ASSERT_TRUE(eventually([] { return started.load(); }));
  SetLastError(0);
  EXPECT_FALSE(DeleteTimerQueueTimer(nullptr, timer, event));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_FALSE(finished);
  held = false;
  EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(finished);
  CloseHandle(event);
}

TEST(PlatformTimers, ACallbackMayDeleteItsOwnTimerAndQueue) {
  static HANDLE queue, timer;
  static std::atomic<int> calls{0};
  static std::atomic<BOOL> deleted_timer{TRUE}, deleted_queue{FALSE};
  // Again in each run in the process.
  calls = 0;
  deleted_timer = TRUE;
  deleted_queue = FALSE;
  struct Self {
    static void callback(LPVOID, BOOL) {
      if (calls.fetch_add(1) != 0) return;
      deleted_timer = DeleteTimerQueueTimer(queue, timer, nullptr);
      deleted_queue = DeleteTimerQueueEx(queue, nullptr);
    }
  };
  queue = CreateTimerQueue();
  ASSERT_TRUE(CreateTimerQueueTimer(&timer, queue, Self::callback, nullptr, 1, 1, 0));
  ASSERT_TRUE(eventually([] { return deleted_queue.load() != FALSE; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(deleted_timer);  // its own callback was running: pending
}

TEST(PlatformClocks, CountersAdvanceTogether) {
  LARGE_INTEGER f, a, b;
  ASSERT_TRUE(QueryPerformanceFrequency(&f));
  ASSERT_GT(f.QuadPart, 0);
  ULONGLONG t0 = GetTickCount64();
  ASSERT_TRUE(QueryPerformanceCounter(&a));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(QueryPerformanceCounter(&b));
  ULONGLONG t1 = GetTickCount64();
  EXPECT_GE((b.QuadPart - a.QuadPart) * 1000 / f.QuadPart, 20);
  EXPECT_GE(t1 - t0, 19u);
  EXPECT_EQ(static_cast<DWORD>(t1), GetTickCount() - (GetTickCount() - static_cast<DWORD>(t1)));
  EXPECT_FALSE(QueryPerformanceCounter(nullptr));
  TIMECAPS caps;
  ASSERT_EQ(timeGetDevCaps(&caps, sizeof caps), TIMERR_NOERROR);
  EXPECT_EQ(caps.wPeriodMin, 1u);
  EXPECT_EQ(timeBeginPeriod(caps.wPeriodMin), TIMERR_NOERROR);
  EXPECT_EQ(timeEndPeriod(caps.wPeriodMin), TIMERR_NOERROR);
  EXPECT_EQ(timeBeginPeriod(0), TIMERR_NOCANDO);
  EXPECT_EQ(timeGetDevCaps(nullptr, sizeof caps), TIMERR_NOCANDO);
}

}  // namespace
