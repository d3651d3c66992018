// Suspension of another thread with its registers read and edited, on a
// thread spinning in an assembly loop that checks its registers
// (spin_loop.S). Corruption anywhere in capture or write-back (a register,
// a flag, an xmm value) makes the loop stop with the number of the pair.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "platform/win32.h"

extern "C" {
uint64_t zyl_spin_registers(void);
void zyl_spin_landing(void);
void zyl_spin_registers_end(void);
extern volatile uint64_t zyl_spin_stop;
extern volatile uint64_t zyl_spin_count;
extern volatile uint64_t zyl_spin_landed;
}

namespace {

#define SKIP_UNDER_TSAN()                                                                 \
  do {                                                                                    \
    if (kUnderTsan)                                                                       \
      GTEST_SKIP() << "ThreadSanitizer defers signals to its own safe points, so a thread " \
                      "cannot be stopped inside a loop that makes no calls";              \
  } while (0)

#if defined(ZYL_SANITIZE_thread)
constexpr bool kUnderTsan = true;
#else
constexpr bool kUnderTsan = false;
#endif

std::atomic<uint64_t> spin_result{~uint64_t{0}};

DWORD spin_thread(LPVOID) {
  spin_result = zyl_spin_registers();
  return 0;
}

struct Spinner {
  Spinner() {
    zyl_spin_stop = 0;
    zyl_spin_count = 0;
    zyl_spin_landed = 0;
    spin_result = ~uint64_t{0};
    handle = CreateThread(nullptr, 0, spin_thread, nullptr, 0, nullptr);
    while (zyl_spin_count < 1000) std::this_thread::yield();
  }
  ~Spinner() {
    zyl_spin_stop = 1;
    WaitForSingleObject(handle, 10000);
    CloseHandle(handle);
  }
  // Waits for the loop to advance, proving it runs.
  bool advances() {
    uint64_t start = zyl_spin_count;
    for (int i = 0; i < 2000; ++i) {
      if (zyl_spin_count != start) return true;
      Sleep(1);
    }
    return false;
  }
  HANDLE handle;
};

uint64_t rip_of_loop_lo() { return reinterpret_cast<uint64_t>(&zyl_spin_registers); }
uint64_t rip_of_loop_hi() { return reinterpret_cast<uint64_t>(&zyl_spin_registers_end); }

double low_double(const M128A& m) {
  double d;
  std::memcpy(&d, &m.Low, sizeof d);
  return d;
}

void set_low_double(M128A& m, double d) { std::memcpy(&m.Low, &d, sizeof d); }

TEST(Suspension, ThousandsOfReadEditResumeCyclesCorruptNothing) {
  SKIP_UNDER_TSAN();
  Spinner s;
  std::mt19937_64 random(12345);
  uint64_t pairs[6] = {0x1111111111111111, 0x2222222222222222, 0x3333333333333333,
                       0x4444444444444444, 0x5555555555555555, 0x6666666666666666};
  double xmm[2] = {0.0, 0.0};
  constexpr int kCycles = 5000;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    ASSERT_EQ(SuspendThread(s.handle), 0u);
    uint64_t count = zyl_spin_count;
    CONTEXT c;
    std::memset(&c, 0, sizeof c);
    c.ContextFlags = CONTEXT_FULL;
    ASSERT_TRUE(GetThreadContext(s.handle, &c)) << GetLastError();
    // What we read is exactly what we last wrote (or the loop's own values).
    uint64_t regs[6][2] = {{c.Rbx, c.Rbp}, {c.R12, c.R13}, {c.R14, c.R15},
                           {c.Rsi, c.Rdi}, {c.R8, c.R9},   {c.R10, c.R11}};
    for (int p = 0; p < 6; ++p) {
      ASSERT_EQ(regs[p][0], pairs[p]) << "cycle " << cycle << " pair " << p;
      ASSERT_EQ(regs[p][1], pairs[p]) << "cycle " << cycle << " pair " << p;
    }
    ASSERT_EQ(low_double(c.FltSave.XmmRegisters[0]), xmm[0]);
    ASSERT_EQ(low_double(c.FltSave.XmmRegisters[1]), xmm[0]);
    ASSERT_EQ(low_double(c.FltSave.XmmRegisters[2]), xmm[1]);
    ASSERT_EQ(low_double(c.FltSave.XmmRegisters[3]), xmm[1]);
    ASSERT_GE(c.Rip, rip_of_loop_lo());
    ASSERT_LT(c.Rip, rip_of_loop_hi());
    // Stopped means stopped.
    ASSERT_EQ(zyl_spin_count, count);
    // New values for every pair, equal within the pair.
    for (auto& p : pairs) p = random();
    xmm[0] = static_cast<double>(random() >> 12) / 7.0;
    xmm[1] = -static_cast<double>(random() >> 12) / 3.0;
    c.Rbx = c.Rbp = pairs[0];
    c.R12 = c.R13 = pairs[1];
    c.R14 = c.R15 = pairs[2];
    c.Rsi = c.Rdi = pairs[3];
    c.R8 = c.R9 = pairs[4];
    c.R10 = c.R11 = pairs[5];
    set_low_double(c.FltSave.XmmRegisters[0], xmm[0]);
    set_low_double(c.FltSave.XmmRegisters[1], xmm[0]);
    set_low_double(c.FltSave.XmmRegisters[2], xmm[1]);
    set_low_double(c.FltSave.XmmRegisters[3], xmm[1]);
    ASSERT_TRUE(SetThreadContext(s.handle, &c));
    ASSERT_EQ(ResumeThread(s.handle), 1u);
    ASSERT_EQ(spin_result.load(), ~uint64_t{0}) << "the loop saw an unequal pair";
  }
  ASSERT_TRUE(s.advances());
  zyl_spin_stop = 1;
  ASSERT_EQ(WaitForSingleObject(s.handle, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(spin_result.load(), 0u) << "pair " << spin_result.load() << " was corrupted";
}

TEST(Suspension, ARedirectedThreadArrivesWhereItsContextSays) {
  SKIP_UNDER_TSAN();
  Spinner s;
  constexpr uint64_t kMarker = 0x0123456789abcdefULL;
  ASSERT_EQ(SuspendThread(s.handle), 0u);
  CONTEXT c;
  std::memset(&c, 0, sizeof c);
  c.ContextFlags = CONTEXT_FULL;
  ASSERT_TRUE(GetThreadContext(s.handle, &c));
  c.Rip = reinterpret_cast<DWORD64>(&zyl_spin_landing);
  c.R12 = c.R13 = kMarker;
  ASSERT_TRUE(SetThreadContext(s.handle, &c));
  EXPECT_EQ(zyl_spin_landed, 0u);
  ASSERT_EQ(ResumeThread(s.handle), 1u);
  for (int i = 0; i < 5000 && zyl_spin_landed != kMarker; ++i) Sleep(1);
  EXPECT_EQ(zyl_spin_landed, kMarker);
  ASSERT_TRUE(s.advances());  // and it spins on from there, intact
  zyl_spin_stop = 1;
  ASSERT_EQ(WaitForSingleObject(s.handle, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(spin_result.load(), 0u);
}

// Suspended again straight after its resumption, with both threads on one
// processor, the thread has mostly not left its handler yet: it stays
// stopped there, and its context is the one it was given, not yet written
// back; once it did run, it went where that context said.
TEST(Suspension, AThreadSuspendedAgainBeforeItRanKeepsTheContextItWasGiven) {
  SKIP_UNDER_TSAN();
  cpu_set_t before;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof before, &before), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
  {
    Spinner s;
    ASSERT_EQ(sched_setaffinity(static_cast<pid_t>(GetThreadId(s.handle)), sizeof one, &one), 0);
    int not_yet_run = 0;
    for (uint64_t round = 1; round <= 300; ++round) {
      const uint64_t marker = 0x5a5a000000000000ULL + round;
      ASSERT_EQ(SuspendThread(s.handle), 0u);
      CONTEXT c;
      std::memset(&c, 0, sizeof c);
      c.ContextFlags = CONTEXT_FULL;
      ASSERT_TRUE(GetThreadContext(s.handle, &c));
      c.Rip = reinterpret_cast<DWORD64>(&zyl_spin_landing);
      c.R12 = c.R13 = marker;
      ASSERT_TRUE(SetThreadContext(s.handle, &c));
      ASSERT_EQ(ResumeThread(s.handle), 1u);
      ASSERT_EQ(SuspendThread(s.handle), 0u);
      uint64_t count = zyl_spin_count;
      std::memset(&c, 0, sizeof c);
      c.ContextFlags = CONTEXT_FULL;
      ASSERT_TRUE(GetThreadContext(s.handle, &c));
      if (zyl_spin_landed != marker) {
        ++not_yet_run;
        EXPECT_EQ(c.Rip, reinterpret_cast<DWORD64>(&zyl_spin_landing)) << "round " << round;
        EXPECT_EQ(c.R12, marker) << "round " << round;
      }
      Sleep(1);
      EXPECT_EQ(zyl_spin_count, count) << "round " << round << ": stopped means stopped";
      ASSERT_EQ(ResumeThread(s.handle), 1u);
      for (int i = 0; i < 5000 && zyl_spin_landed != marker; ++i) Sleep(1);
      ASSERT_EQ(zyl_spin_landed, marker) << "round " << round;
    }
    EXPECT_GT(not_yet_run, 0) << "the thread always ran between its resumption and the next suspension";
    ASSERT_TRUE(s.advances());
    zyl_spin_stop = 1;
    ASSERT_EQ(WaitForSingleObject(s.handle, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(spin_result.load(), 0u);
  }
  pthread_setaffinity_np(pthread_self(), sizeof before, &before);
}

TEST(Suspension, CountsNestAndTheThreadRunsOnlyAtZero) {
  SKIP_UNDER_TSAN();
  Spinner s;
  EXPECT_EQ(SuspendThread(s.handle), 0u);
  EXPECT_EQ(SuspendThread(s.handle), 1u);
  EXPECT_EQ(SuspendThread(s.handle), 2u);
  EXPECT_EQ(ResumeThread(s.handle), 3u);
  EXPECT_EQ(ResumeThread(s.handle), 2u);
  uint64_t count = zyl_spin_count;
  Sleep(20);
  EXPECT_EQ(zyl_spin_count, count);
  CONTEXT c;
  c.ContextFlags = CONTEXT_CONTROL;
  EXPECT_TRUE(GetThreadContext(s.handle, &c));  // still suspended
  EXPECT_EQ(ResumeThread(s.handle), 1u);
  EXPECT_TRUE(s.advances());
  EXPECT_EQ(ResumeThread(s.handle), 0u);
  EXPECT_FALSE(GetThreadContext(s.handle, &c));  // running: nothing captured
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

std::atomic<DWORD> foreign_tid{0};

TEST(Suspension, ThreadsTheLayerDidNotStartCanBeSuspendedById) {
  SKIP_UNDER_TSAN();
  zyl_spin_stop = 0;
  zyl_spin_count = 0;
  std::atomic<uint64_t> result{~uint64_t{0}};
  std::thread t([&] {
    foreign_tid = static_cast<DWORD>(gettid());  // never calls into the layer
    result = zyl_spin_registers();
  });
  while (zyl_spin_count < 1000) std::this_thread::yield();
  HANDLE h = OpenThread(THREAD_ALL_ACCESS, FALSE, foreign_tid);
  ASSERT_NE(h, nullptr);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(SuspendThread(h), 0u);
    CONTEXT c;
    c.ContextFlags = CONTEXT_FULL;
    ASSERT_TRUE(GetThreadContext(h, &c));
    EXPECT_EQ(c.Rbx, c.Rbp);
    c.R14 = c.R15 = 0x77 + i;
    ASSERT_TRUE(SetThreadContext(h, &c));
    ASSERT_EQ(ResumeThread(h), 1u);
  }
  zyl_spin_stop = 1;
  t.join();
  EXPECT_EQ(result.load(), 0u);
  CloseHandle(h);
}

TEST(Suspension, AThreadThatEndedCannotBeSuspended) {
  Spinner* s = new Spinner;
  HANDLE h;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), s->handle, GetCurrentProcess(), &h, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  delete s;  // stops and joins
  EXPECT_EQ(SuspendThread(h), static_cast<DWORD>(-1));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(h);
}

DWORD suspend_self(LPVOID flag) {
  SuspendThread(GetCurrentThread());
  static_cast<std::atomic<int>*>(flag)->store(1);
  return 0;
}

TEST(Suspension, AThreadMaySuspendItselfUntilAnotherResumesIt) {
  SKIP_UNDER_TSAN();
  std::atomic<int> after{0};
  HANDLE h = CreateThread(nullptr, 0, suspend_self, &after, 0, nullptr);
  Sleep(30);
  EXPECT_EQ(after.load(), 0);
  EXPECT_EQ(ResumeThread(h), 1u);
  EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(after.load(), 1);
  CloseHandle(h);
}

TEST(Suspension, ASuspendedThreadHoldsNoLockOfTheLayer) {
  SKIP_UNDER_TSAN();
  // A thread hammering one event (and so mostly inside its lock) is
  // suspended again and again; each time the suspender then uses the same
  // event and the handle table, which would hang if the target had been
  // stopped while holding their locks.
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<DWORD> tid{0};
  std::thread t([&] {
    tid = GetCurrentThreadId();
    while (!stop.load()) {
      SetEvent(e);
      WaitForSingleObject(e, 0);
    }
  });
  while (tid.load() == 0) std::this_thread::yield();
  HANDLE h = OpenThread(THREAD_ALL_ACCESS, FALSE, tid);
  ASSERT_NE(h, nullptr);
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(SuspendThread(h), 0u);
    SetEvent(e);
    WaitForSingleObject(e, 0);
    HANDLE extra = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(extra);
    ASSERT_EQ(ResumeThread(h), 1u);
  }
  stop = true;
  t.join();
  CloseHandle(h);
  CloseHandle(e);
}

std::atomic<uint64_t> masked_count{0};
std::atomic<int> masked_phase{0};  // 0 blocked, 1 unblock now, 2 unblocked

DWORD spin_with_signal_blocked(LPVOID) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, PLATFORM_SUSPEND_SIGNAL);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  while (masked_phase.load() == 0) masked_count++;
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // the withdrawn request arrives now
  masked_phase = 2;
  while (masked_phase.load() != 3) masked_count++;
  return 0;
}

TEST(Suspension, AThreadThatBlocksTheSignalFailsTheSuspensionInsteadOfHangingIt) {
  SKIP_UNDER_TSAN();
  // Regression: SuspendThread polled for ever for a target that blocks the
  // suspend signal.
  masked_phase = 0;
  masked_count = 0;
  HANDLE h = CreateThread(nullptr, 0, spin_with_signal_blocked, nullptr, 0, nullptr);
  // Only once the signal is blocked: on a loaded machine the thread may not
  // have got that far yet, and would then be suspended for real.
  while (masked_count.load() == 0) Sleep(1);
  std::atomic<bool> returned{false};
  DWORD result = 0, error = 0;
  std::thread suspender([&] {
    result = SuspendThread(h);
    error = GetLastError();
    returned = true;
  });
  for (int i = 0; i < 2000 && !returned.load(); ++i) Sleep(10);
  if (!returned.load()) {
    std::fprintf(stderr, "SuspendThread still waits for a target that blocks its signal\n");
    std::abort();
  }
  suspender.join();
  EXPECT_EQ(result, static_cast<DWORD>(-1));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_TIMEOUT));
  // The late signal is stale: the thread goes on, and can be suspended now.
  masked_phase = 1;
  while (masked_phase.load() != 2) Sleep(1);
  uint64_t before = masked_count.load();
  Sleep(20);
  EXPECT_NE(masked_count.load(), before);
  ASSERT_EQ(SuspendThread(h), 0u);
  before = masked_count.load();
  Sleep(20);
  EXPECT_EQ(masked_count.load(), before);
  ASSERT_EQ(ResumeThread(h), 1u);
  masked_phase = 3;
  EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  CloseHandle(h);
}

DWORD ring_member(LPVOID p);

struct Ring {
  HANDLE token = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  std::atomic<int> holders{0}, taken{0}, doubles{0}, stalls{0};
  std::atomic<bool> stop{false};
};

DWORD ring_member(LPVOID p) {
  auto* r = static_cast<Ring*>(p);
  while (!r->stop.load()) {
    if (WaitForSingleObject(r->token, 20000) != WAIT_OBJECT_0) {
      r->stalls++;
      return 1;
    }
    if (r->holders.fetch_add(1) != 0) r->doubles++;
    r->taken++;
    r->holders.fetch_sub(1);
    SetEvent(r->token);
    SwitchToThread();  // let the others take it, and wait
  }
  return 0;
}

TEST(Suspension, StoppingThreadsInTheMiddleOfTheirWaitsLosesNoWakeUp) {
  SKIP_UNDER_TSAN();
  // Threads pass a token through an auto-reset event while another thread
  // keeps stopping them (inside waits, sets and internal locks), reading
  // their registers and letting them go, as a collector stopping the world
  // would.
  Ring ring;
  HANDLE members[4];
  for (auto& m : members) m = CreateThread(nullptr, 0, ring_member, &ring, 0, nullptr);
  for (int stops = 0; stops < 1000; ++stops) {
    for (HANDLE m : members) {
      ASSERT_EQ(SuspendThread(m), 0u);
      CONTEXT c;
      c.ContextFlags = CONTEXT_FULL;
      EXPECT_TRUE(GetThreadContext(m, &c));
      ASSERT_EQ(ResumeThread(m), 1u);
    }
  }
  int taken = ring.taken.load();
  ring.stop = true;
  EXPECT_EQ(WaitForMultipleObjects(4, members, TRUE, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(ring.doubles.load(), 0);
  EXPECT_EQ(ring.stalls.load(), 0);
  EXPECT_GT(taken, 1000);
  for (HANDLE m : members) CloseHandle(m);
  CloseHandle(ring.token);
}

}  // namespace
