// SIGINT and SIGTERM reach the console-control handlers as events, on a
// thread of their own; an event nobody takes ends the process.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "platform/win32.h"

namespace {

using namespace std::chrono_literals;

std::atomic<int> seen_event{-1};
std::atomic<DWORD> seen_thread{0};
std::atomic<int> declined{0};

BOOL taker(DWORD event) {
  seen_thread = GetCurrentThreadId();
  seen_event = static_cast<int>(event);
  return TRUE;
}

BOOL decliner(DWORD) {
  declined.fetch_add(1);
  return FALSE;
}

bool wait_for_event() {
  for (int i = 0; i < 1000 && seen_event < 0; ++i) std::this_thread::sleep_for(5ms);
  return seen_event >= 0;
}

TEST(PlatformConsole, SignalsArriveAsEventsOnAnotherThreadNewestHandlerFirst) {
  ASSERT_TRUE(SetConsoleCtrlHandler(taker, TRUE));
  ASSERT_TRUE(SetConsoleCtrlHandler(decliner, TRUE));  // asked first, declines
  struct Case {
    int sig;
    int event;
  } table[] = {{SIGINT, CTRL_C_EVENT}, {SIGTERM, CTRL_CLOSE_EVENT}};
  for (const Case& c : table) {
    seen_event = -1;
    declined = 0;
    ASSERT_EQ(kill(getpid(), c.sig), 0);
    ASSERT_TRUE(wait_for_event());
    EXPECT_EQ(seen_event, c.event);
    EXPECT_EQ(declined, 1);
    EXPECT_NE(seen_thread, GetCurrentThreadId());
  }
  // Ignoring Ctrl-C: no handler runs and the process goes on.
  ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, TRUE));
  seen_event = -1;
  kill(getpid(), SIGINT);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seen_event, -1);
  ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, FALSE));
  EXPECT_TRUE(SetConsoleCtrlHandler(decliner, FALSE));
  EXPECT_TRUE(SetConsoleCtrlHandler(taker, FALSE));
  EXPECT_FALSE(SetConsoleCtrlHandler(taker, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

std::atomic<bool> hold_dispatcher{false};
std::atomic<bool> dispatcher_held{false};

std::atomic<long> held_events{0};

BOOL holder(DWORD) {
  held_events.fetch_add(1);
  dispatcher_held = true;
  while (hold_dispatcher.load()) std::this_thread::sleep_for(1ms);
  return TRUE;
}

TEST(PlatformConsole, ABurstBeyondThePipeIsDroppedAndCountedNotBlockedOn) {
  // Regression: the handler wrote to a blocking pipe, so with the dispatch
  // thread busy, the 65537th signal blocked the interrupted thread inside its
  // signal handler for good.
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 2000 && !done.load(); ++i) std::this_thread::sleep_for(10ms);
    if (!done.load()) {
      std::fprintf(stderr, "the signal handler blocked on the event pipe\n");
      std::abort();
    }
  });
  ASSERT_TRUE(SetConsoleCtrlHandler(holder, TRUE));
  hold_dispatcher = true;
  unsigned long before = platform_console_events_dropped();
  raise(SIGINT);
  while (!dispatcher_held.load()) std::this_thread::sleep_for(1ms);
  constexpr int kBurst = 70000;  // more than a pipe holds (64 KB)
  for (int i = 0; i < kBurst; ++i) raise(SIGINT);
  done = true;
  watchdog.join();
  EXPECT_GE(platform_console_events_dropped() - before, static_cast<unsigned long>(kBurst - 65536));
  hold_dispatcher = false;  // stays registered while the queued events need a taker
  // The queue drained (no event for a while), the holder goes: the next
  // cases (and runs) see their own events only.
  for (long seen = -1; seen != held_events.load();) {
    seen = held_events.load();
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_TRUE(SetConsoleCtrlHandler(holder, FALSE));
}

TEST(PlatformConsoleDeathTest, AnEventNobodyTakesEndsTheProcessByItsSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetConsoleCtrlHandler(decliner, TRUE);
        kill(getpid(), SIGTERM);
        for (;;) pause();
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

TEST(PlatformHost, ComputerNameFitsOrReportsTheSizeNeeded) {
  char name[256];
  DWORD size = sizeof name;
  ASSERT_TRUE(GetComputerNameExA(ComputerNamePhysicalDnsFullyQualified, name, &size));
  EXPECT_EQ(size, std::strlen(name));
  EXPECT_GT(size, 0u);
  DWORD small = 2;
  EXPECT_FALSE(GetComputerNameExA(ComputerNamePhysicalDnsFullyQualified, name, &small));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(small, size + 1);
}

}  // namespace
