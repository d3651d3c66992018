// Waits on many handles, waits for all, mutex ownership and abandonment,
// and refusal of bad handles.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "platform/win32.h"

namespace {

// The kernel's I/O wait builds arrays of up to 216 handles.
constexpr DWORD kMany = 216;

// Owns a set of unnamed events, all created unset and closed together when the test leaves scope.
// They are auto-reset unless asked otherwise, so a successful wait takes the signal with it;
// threads that use them must be joined before the destructor runs.
struct Events {
  explicit Events(DWORD n, BOOL manual = FALSE) : h(n) {
    for (auto& e : h) e = CreateEventA(nullptr, manual, FALSE, nullptr);
  }
  ~Events() {
    for (auto e : h) CloseHandle(e);
  }
  std::vector<HANDLE> h;
};

TEST(WaitForMultiple, ManyHandlesReportTheLowestSignalledIndex) {
  Events ev(kMany);
  // Set in descending order, so a wait that reported the first event set would return 215 instead
  // of 100.
  for (DWORD i : {215u, 150u, 100u}) SetEvent(ev.h[i]);
  // Each wait takes the lowest signalled event and leaves the others set.
  EXPECT_EQ(WaitForMultipleObjects(kMany, ev.h.data(), FALSE, 0), WAIT_OBJECT_0 + 100);
  EXPECT_EQ(WaitForMultipleObjects(kMany, ev.h.data(), FALSE, 0), WAIT_OBJECT_0 + 150);
  EXPECT_EQ(WaitForMultipleObjects(kMany, ev.h.data(), FALSE, 0), WAIT_OBJECT_0 + 215);
  EXPECT_EQ(WaitForMultipleObjects(kMany, ev.h.data(), FALSE, 0), WAIT_TIMEOUT);
}

TEST(WaitForMultiple, ABlockedWaitOnManyHandlesWakesForAnyOfThem) {
  Events ev(kMany);
  // First, middle and last index. The wake-up consumes the auto-reset event, so each round starts
  // with all events clear again.
  for (DWORD target : {0u, 77u, 215u}) {
    DWORD result = WAIT_FAILED;
    std::thread waiter([&] { result = WaitForMultipleObjects(kMany, ev.h.data(), FALSE, 20000); });
    // Gives the waiter time to block. If it is late the event simply stays set and the result is
    // the same.
    Sleep(10);
    SetEvent(ev.h[target]);
    waiter.join();
    // The plain variable may be read here because the join ordered the waiter's write before it.
    EXPECT_EQ(result, WAIT_OBJECT_0 + target);
  }
}

TEST(WaitForMultiple, MessageWaitOnManyHandlesReportsInputPastTheLast) {
  Events ev(kMany);
  EXPECT_EQ(MsgWaitForMultipleObjects(kMany, ev.h.data(), FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT);
  // With 216 handles, input is reported as index 216, one past the last handle, and the message
  // stays queued for the next wait.
  PostThreadMessageA(GetCurrentThreadId(), WM_USER, 1, 2);
  EXPECT_EQ(MsgWaitForMultipleObjects(kMany, ev.h.data(), FALSE, 0, QS_ALLINPUT),
            WAIT_OBJECT_0 + kMany);
  SetEvent(ev.h[3]);  // a signalled handle comes before input
  EXPECT_EQ(MsgWaitForMultipleObjects(kMany, ev.h.data(), FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0 + 3);
  MSG m;
  // Empties this thread's queue, so a later test on the same thread does not find the message.
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
  }
}

TEST(WaitForMultiple, WaitAllTakesEverythingAtOnceOrNothing) {
  Events ev(kMany);
  // Sets every event but index 215, so the wait-all is one short.
  for (DWORD i = 0; i + 1 < kMany; ++i) SetEvent(ev.h[i]);
  EXPECT_EQ(WaitForMultipleObjects(kMany, ev.h.data(), TRUE, 0), WAIT_TIMEOUT);
  // Nothing was consumed by the failed wait-all.
  EXPECT_EQ(WaitForSingleObject(ev.h[0], 0), WAIT_OBJECT_0);
  // The check above consumed this signal, so it is put back before the wait-all is tried again.
  SetEvent(ev.h[0]);
  DWORD result = WAIT_FAILED;
  std::thread waiter([&] { result = WaitForMultipleObjects(kMany, ev.h.data(), TRUE, 20000); });
  Sleep(10);
  // The last signal completes the set, and the blocked wait must now take all 216 in one step.
  SetEvent(ev.h[kMany - 1]);
  waiter.join();
  EXPECT_EQ(result, WAIT_OBJECT_0);
  // A successful wait-all consumes each auto-reset event, so none may still be set.
  for (DWORD i = 0; i < kMany; ++i) EXPECT_EQ(WaitForSingleObject(ev.h[i], 0), WAIT_TIMEOUT) << i;
}

TEST(WaitForMultiple, WaitAllCompetingWithWaitAnyLosesNoToken) {
  // Two tokens; one thread needs both, three others need either. Neither
  // side may starve the other into a stall, and no token may vanish.
  Events ev(2);
  SetEvent(ev.h[0]);
  SetEvent(ev.h[1]);
  std::atomic<int> stalls{0};
  constexpr int kRounds = 3000;
  // Needs both tokens at the same moment while the other threads keep taking single ones. It
  // returns both after each round, so the number of tokens stays at two.
  std::thread all([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (WaitForMultipleObjects(2, ev.h.data(), TRUE, 20000) != WAIT_OBJECT_0) {
        stalls++;
        return;
      }
      SetEvent(ev.h[0]);
      SetEvent(ev.h[1]);
    }
  });
  std::vector<std::thread> any;
  for (int t = 0; t < 3; ++t)
    any.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        DWORD r = WaitForMultipleObjects(2, ev.h.data(), FALSE, 20000);
        // Only 0 and 1 are valid indices here; a timeout or a failure gives a larger value and
        // ends the thread as a stall.
        if (r > WAIT_OBJECT_0 + 1) {
          stalls++;
          return;
        }
        // Goes back to the event it came from; setting the other one could merge two tokens into
        // one, since an event holds at most one signal.
        SetEvent(ev.h[r]);
      }
    });
  all.join();
  for (auto& t : any) t.join();
  EXPECT_EQ(stalls.load(), 0);
  // With all threads joined both tokens must be home, so a wait-all with no timeout succeeds at
  // once.
  EXPECT_EQ(WaitForMultipleObjects(2, ev.h.data(), TRUE, 0), WAIT_OBJECT_0);
}

TEST(WaitForMultiple, TimeoutIsHonoured) {
  Events ev(3);
  EXPECT_EQ(WaitForMultipleObjects(3, ev.h.data(), FALSE, 30), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForMultipleObjects(3, ev.h.data(), TRUE, 30), WAIT_TIMEOUT);
  // The timed-out waits must not have changed the events.
  EXPECT_EQ(WaitForSingleObject(ev.h[0], 0), WAIT_TIMEOUT);
}

TEST(Mutex, OwnershipIsRecursiveAndOnlyTheOwnerReleases) {
  HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
  // The owner may wait again without blocking; two successful waits need two releases.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  DWORD other = WAIT_FAILED, other_error = 0;
  BOOL other_release = TRUE;
  std::thread t([&] {
    // A zero timeout lets the second thread report that the mutex is held instead of blocking. Its
    // error is read inside the thread because the last error is kept per thread.
    other = WaitForSingleObject(m, 0);
    other_release = ReleaseMutex(m);
    other_error = GetLastError();
  });
  t.join();
  EXPECT_EQ(other, WAIT_TIMEOUT);
  EXPECT_FALSE(other_release);
  EXPECT_EQ(other_error, ERROR_NOT_OWNER);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  // The count is back at zero after two releases, so the caller is no longer the owner and a third
  // is refused.
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  CloseHandle(m);
}

TEST(Mutex, AnOwnerThatEndsLeavesItAbandoned) {
  HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // The thread ends without releasing the mutex, which is what abandons it.
  std::thread owner([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); });
  owner.join();
  // The waiter is told, by index, that it got the mutex from a dead owner.
  HANDLE both[2] = {e, m};
  // The event at index 0 is never set, so the mutex at index 1 satisfies the wait and the result
  // is WAIT_ABANDONED_0 + 1. The caller now owns the mutex and must release it.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 5000), WAIT_ABANDONED_0 + 1);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // only reported once
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
  CloseHandle(e);
}

TEST(Mutex, ABlockedWaiterGetsTheAbandonedMutex) {
  HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
  HANDLE taken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread owner([&] {
    WaitForSingleObject(m, INFINITE);
    SetEvent(taken);
    WaitForSingleObject(go, INFINITE);
  });
  // The waiter may start only once the owner holds the mutex, or it could take it first and never
  // see it abandoned.
  WaitForSingleObject(taken, INFINITE);
  DWORD result = WAIT_FAILED;
  std::thread waiter([&] {
    result = WaitForSingleObject(m, 20000);
    // An abandoned result still grants ownership, so this thread has to release the mutex before
    // it ends.
    if (result == WAIT_ABANDONED_0) ReleaseMutex(m);
  });
  Sleep(10);
  // Lets the owner run to its end while still holding the mutex; the waiter should be blocked on
  // it by now.
  SetEvent(go);
  owner.join();
  waiter.join();
  EXPECT_EQ(result, WAIT_ABANDONED_0);
  for (HANDLE h : {m, taken, go}) CloseHandle(h);
}

TEST(Mutex, CreatedOwnedByTheCaller) {
  HANDLE m = CreateMutexA(nullptr, TRUE, nullptr);
  DWORD other = WAIT_FAILED;
  // Another thread has to try, since the creator could take its own mutex again without blocking.
  std::thread t([&] { other = WaitForSingleObject(m, 0); });
  t.join();
  EXPECT_EQ(other, WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}

TEST(NamedObjects, ASecondCreateOpensTheSameObject) {
  HANDLE a = CreateEventA(nullptr, FALSE, FALSE, "zyl-test-named-event");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE b = CreateEventA(nullptr, FALSE, FALSE, "zyl-test-named-event");
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  ASSERT_NE(b, nullptr);
  // The handles differ but lead to one object, so a set through the first is seen through the
  // second.
  EXPECT_NE(a, b);
  SetEvent(a);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  // A name held by an event is no mutex.
  EXPECT_EQ(CreateMutexA(nullptr, FALSE, "zyl-test-named-event"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(a);
  CloseHandle(b);
  // Once every handle is closed the name is free again.
  HANDLE c = CreateMutexA(nullptr, TRUE, "zyl-test-named-event");
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  ReleaseMutex(c);
  CloseHandle(c);
}

TEST(BadHandles, AreRefusedWithALastErrorNeverACrash) {
  HANDLE closed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(closed));
  HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  // Created set, so a wait-any that stopped at the first signalled handle would succeed. The mixed
  // array below puts the bad handle after it to show that every handle is checked first.
  HANDLE good = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  const HANDLE bogus[] = {
      nullptr,
      closed,
      reinterpret_cast<HANDLE>(0x1234),
      reinterpret_cast<HANDLE>(0x10),
      reinterpret_cast<HANDLE>(uintptr_t{0xdeadbeef0000}),
      reinterpret_cast<HANDLE>(LONG_PTR{-7}),
      reinterpret_cast<HANDLE>(&closed),
  };
  for (HANDLE h : bogus) {
    SCOPED_TRACE(reinterpret_cast<uintptr_t>(h));
    // Cleared before each call, so an error left by the previous one cannot pass for this one.
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(SetEvent(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    HANDLE mixed[3] = {good, h, good};
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(3, mixed, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_EQ(MsgWaitForMultipleObjects(3, mixed, FALSE, 0, QS_ALLINPUT), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Failure is all bits set, because 0 is a valid earlier suspend count.
    EXPECT_EQ(SuspendThread(h), static_cast<DWORD>(-1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  // A handle of the wrong kind, and bad arguments.
  HANDLE twice[2] = {good, good};
  // Each case wraps one call and turns its own way of failing, such as false, null or WAIT_FAILED,
  // into true, so one loop can check them all.
  struct Case {
    const char* what;
    std::function<bool()> call;  // true when the call failed
    DWORD error;
  } cases[] = {
      {"SetEvent on a mutex", [&] { return !SetEvent(mutex); }, ERROR_INVALID_HANDLE},
      {"ReleaseSemaphore on an event", [&] { return !ReleaseSemaphore(good, 1, nullptr); },
       ERROR_INVALID_HANDLE},
      {"ReleaseMutex on an event", [&] { return !ReleaseMutex(good); }, ERROR_INVALID_HANDLE},
      {"wait on no handles",
       [&] { return WaitForMultipleObjects(0, &good, FALSE, 0) == WAIT_FAILED; },
       ERROR_INVALID_PARAMETER},
      {"a count no caller can mean",
       [&] { return WaitForMultipleObjects(0x80000000u, &good, FALSE, 0) == WAIT_FAILED; },
       ERROR_INVALID_PARAMETER},
      {"wait-all on one handle twice",
       [&] { return WaitForMultipleObjects(2, twice, TRUE, 0) == WAIT_FAILED; },
       ERROR_INVALID_PARAMETER},
      {"semaphore above its maximum",
       [&] { return CreateSemaphoreA(nullptr, 2, 1, nullptr) == nullptr; }, ERROR_INVALID_PARAMETER},
      {"thread context of a running thread",
       [&] {
         CONTEXT c{};
         c.ContextFlags = CONTEXT_FULL;
         // The calling thread is running by definition, so its context is refused even though the
         // handle itself is valid.
         return !GetThreadContext(GetCurrentThread(), &c);
       },
       ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    EXPECT_TRUE(c.call());
    EXPECT_EQ(GetLastError(), c.error);
  }
  CloseHandle(mutex);
  CloseHandle(good);
}

TEST(BadHandles, ClosingWhileAnotherThreadWaitsDoesNotCrash) {
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  DWORD result = WAIT_FAILED;
  std::atomic<bool> known{false};
  std::thread waiter([&] {
    // The flag is raised only after this first wait, and the main thread closes the handle only
    // after seeing the flag.
    WaitForSingleObject(e, 0);  // its record made, so the wait below starts at once
    known = true;
    result = WaitForSingleObject(e, 200);
  });
  while (!known.load()) Sleep(1);
  // Gives the waiter time to enter its 200 ms wait, so the close happens while it is blocked.
  Sleep(20);
  EXPECT_TRUE(CloseHandle(e));
  waiter.join();
  EXPECT_EQ(result, WAIT_TIMEOUT);  // the wait kept the object alive
  // The handle value died with the close, even though the object lasted until the wait was over.
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED);
}

}  // namespace
