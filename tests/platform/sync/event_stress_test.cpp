// Stress of the wait mechanism: auto-reset events and semaphores used as
// tokens by many threads. A token that two waiters both took (double
// consumption) shows up as two holders at once; a set that satisfied nobody
// while threads waited (a lost wake-up) stalls the ring, which the bounded
// waits report instead of hanging.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/win32.h"

namespace {

constexpr DWORD kStallMs = 20000;

#if defined(ZYL_SANITIZE_thread)
constexpr int kRounds = 4000;
#else
constexpr int kRounds = 40000;
#endif

TEST(AutoResetEventStress, OneSetSatisfiesExactlyOneWaitAndNoneIsLost) {
  // One token passed around eight threads through one auto-reset event.
  HANDLE e = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  ASSERT_NE(e, nullptr);
  std::atomic<int> holders{0}, taken{0}, doubles{0}, stalls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (taken.load() < kRounds) {
        DWORD r = WaitForSingleObject(e, kStallMs);
        if (r != WAIT_OBJECT_0) {
          stalls++;
          return;
        }
        if (holders.fetch_add(1) != 0) doubles++;
        taken++;
        holders.fetch_sub(1);
        SetEvent(e);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(doubles.load(), 0);
  EXPECT_EQ(stalls.load(), 0);
  EXPECT_GE(taken.load(), kRounds);
  EXPECT_TRUE(CloseHandle(e));
}

TEST(AutoResetEventStress, TokensInManyEventsThroughWaitForAny) {
  // Four events, each holding one token; six threads take whichever token is
  // free with one wait over all four, and give it back to the same event.
  constexpr int kEvents = 4;
  HANDLE events[kEvents];
  std::atomic<int> holders[kEvents] = {};
  for (auto& e : events) e = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  std::atomic<int> taken{0}, doubles{0}, stalls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      while (taken.load() < kRounds) {
        DWORD r = WaitForMultipleObjects(kEvents, events, FALSE, kStallMs);
        if (r >= WAIT_OBJECT_0 + kEvents) {
          stalls++;
          return;
        }
        if (holders[r].fetch_add(1) != 0) doubles++;
        taken++;
        holders[r].fetch_sub(1);
        SetEvent(events[r]);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(doubles.load(), 0);
  EXPECT_EQ(stalls.load(), 0);
  // Every token is still there: four waits succeed at once, a fifth does not.
  for (int i = 0; i < kEvents; ++i)
    EXPECT_LT(WaitForMultipleObjects(kEvents, events, FALSE, 0), WAIT_OBJECT_0 + kEvents);
  EXPECT_EQ(WaitForMultipleObjects(kEvents, events, FALSE, 0), WAIT_TIMEOUT);
  for (auto& e : events) CloseHandle(e);
}

TEST(AutoResetEventStress, SetsFromOutsideAreEachConsumedOnce) {
  // A producer sets the event only after the previous set was consumed, so
  // every set must wake exactly one of the waiting consumers.
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE consumed = CreateSemaphoreA(nullptr, 0, 1 << 30, nullptr);
  constexpr int kSets = kRounds / 4;
  std::atomic<int> wakes{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> consumers;
  for (int t = 0; t < 6; ++t) {
    consumers.emplace_back([&] {
      for (;;) {
        if (WaitForSingleObject(e, 50) == WAIT_OBJECT_0) {
          wakes++;
          ReleaseSemaphore(consumed, 1, nullptr);
        } else if (done.load()) {
          return;
        }
      }
    });
  }
  int stalls = 0;
  for (int i = 0; i < kSets; ++i) {
    SetEvent(e);
    if (WaitForSingleObject(consumed, kStallMs) != WAIT_OBJECT_0) {
      stalls++;
      break;
    }
  }
  done = true;
  for (auto& t : consumers) t.join();
  EXPECT_EQ(stalls, 0);
  EXPECT_EQ(wakes.load(), kSets);
  CloseHandle(e);
  CloseHandle(consumed);
}

TEST(SemaphoreStress, UnitsAreNeverHandedOutTwice) {
  constexpr LONG kUnits = 3;
  HANDLE s = CreateSemaphoreA(nullptr, kUnits, kUnits, nullptr);
  std::atomic<int> inside{0}, over{0}, taken{0}, stalls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (taken.load() < kRounds) {
        if (WaitForSingleObject(s, kStallMs) != WAIT_OBJECT_0) {
          stalls++;
          return;
        }
        if (inside.fetch_add(1) >= kUnits) over++;
        taken++;
        inside.fetch_sub(1);
        ReleaseSemaphore(s, 1, nullptr);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(over.load(), 0);
  EXPECT_EQ(stalls.load(), 0);
  LONG previous = -1;
  EXPECT_FALSE(ReleaseSemaphore(s, 1, &previous));  // all units are back
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  CloseHandle(s);
}

TEST(ManualResetEvent, OneSetReleasesEveryWaiterUntilReset) {
  HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> released{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      if (WaitForSingleObject(e, kStallMs) == WAIT_OBJECT_0) released++;
    });
  Sleep(20);
  SetEvent(e);
  for (auto& t : threads) t.join();
  EXPECT_EQ(released.load(), 8);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);  // still set
  ResetEvent(e);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  CloseHandle(e);
}

}  // namespace
