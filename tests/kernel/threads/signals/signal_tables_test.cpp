// Tables of the signal machinery that need no Lisp thread: the overseer's
// turns on an injected clock, the urgent warning's text, the signals Lisp may
// not take over, descriptor readiness over real pipes, the event log filter.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kernel/threads/signals.h"
#include "platform/win32_threads.h"

extern "C" {
void init_signals(void);
int lsignal_is_empty(void);
int64_t overseer_new_next_turn_at_usec(int64_t next, int64_t current, int64_t estimated);
void lisp_add_sigio_fd(int fd);
void lisp_remove_sigio_fd(int fd);
void filter_sigios(void);
extern int32_t checkfds_max;
extern int32_t readyarray[65];
extern int64_t mp_logging;
extern uint64_t mplog_sequence;
extern int32_t mplog_event_select[64];
void mp_log_event(int64_t code, uint64_t argument);
extern int64_t mp_log_alarm_code;
}

namespace {

class Overseer : public ::testing::Test {
 protected:
  void SetUp() override {
    init_signals();
    lsignal_empty();
    overseer_estimated_wait_usec = 10000;
    overseer_current_wait_usec = 0;
    overseer_next_turn_at_usec = 0;
    overseer_previous_lsignal_count = 0;
    last_thread_to_enqueue_a_signal = nullptr;
  }
  void TearDown() override { lsignal_empty(); }
};

// Nobody takes a queued signal: each turn comes when the wait reaches the
// next turn, which doubles up to the first value above 2 s, then grows by
// 1 s; 64-bit words carry on past 35 minutes of waiting.
TEST_F(Overseer, BacksOffGeometricallyThenLinearlyWhileNobodyTakes) {
  lsignal_enqueue(14);  // as the timer thread does: no Lisp thread queued it
  std::vector<int64_t> next;
  for (int turn = 0; turn < 12; ++turn) {
    oversee_signal_dispatch_one_turn();
    next.push_back(overseer_next_turn_at_usec);
    overseer_current_wait_usec = overseer_next_turn_at_usec;  // the wait ran out
  }
  const std::vector<int64_t> want = {10000,   20000,   40000,   80000,   160000,  320000,
                                     640000,  1280000, 2560000, 3560000, 4560000, 5560000};
  EXPECT_EQ(next, want);
  struct step {
    int64_t next, current, estimated, want;
  };
  for (step s : {step{0, 0, 123, 123}, step{5000, 4999, 10, 5000}, step{5000, 5000, 10, 10000},
                 step{2000000, 2000000, 10, 4000000}, step{2000001, 2000001, 10, 3000001},
                 step{int64_t(3) << 32, int64_t(3) << 32, 10, (int64_t(3) << 32) + 1000000}})
    EXPECT_EQ(overseer_new_next_turn_at_usec(s.next, s.current, s.estimated), s.want)
        << s.next << " " << s.current;
}

// A shrinking queue folds the time waited into the estimate (0.95 old +
// 0.05 new) and restarts the wait; an empty queue stops the turns.
TEST_F(Overseer, TakenSignalsAdaptTheEstimate) {
  for (int n : {2, 2, 2}) lsignal_enqueue(n);
  oversee_signal_dispatch_one_turn();
  overseer_current_wait_usec = 30000;
  EXPECT_EQ(lsignal_dequeue(), 2);
  oversee_signal_dispatch_one_turn();
  EXPECT_EQ(overseer_estimated_wait_usec, 11000);
  EXPECT_EQ(overseer_current_wait_usec, 0);
  EXPECT_EQ(overseer_next_turn_at_usec, 11000);
  lsignal_empty();
  oversee_signal_dispatch_one_turn();
  EXPECT_EQ(overseer_next_turn_at_usec, 0);
  EXPECT_EQ(overseer_previous_lsignal_count, 0);
}

// The first signal a Lisp thread queues into an empty queue waits one turn
// before anybody is asked; later turns ask as usual.
TEST_F(Overseer, ALispThreadsOwnSignalWaitsOneTurn) {
  alignas(16) static uint8_t fake[sizeof(threadctl)];
  lsignal_enqueue(5);
  last_thread_to_enqueue_a_signal = reinterpret_cast<threadctl*>(fake);
  overseer_next_thread = reinterpret_cast<threadctl*>(fake);  // asking would move it
  oversee_signal_dispatch_one_turn();
  EXPECT_EQ(overseer_next_thread, reinterpret_cast<threadctl*>(fake)) << "nobody asked yet";
  EXPECT_EQ(overseer_next_turn_at_usec, 10000);
  overseer_current_wait_usec = 10000;
  oversee_signal_dispatch_one_turn();
  EXPECT_NE(overseer_next_thread, reinterpret_cast<threadctl*>(fake)) << "asked on the second turn";
}

// The warning for the third and fourth console interrupt, word for word,
// written straight to descriptor 2.
TEST(UrgentWarning, TextForThreeAndFour) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(2);
  dup2(fds[1], 2);
  urgentwarn(3);
  urgentwarn(4);
  dup2(saved, 2);
  close(saved);
  close(fds[1]);
  char buf[512] = {};
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf),
            "Warning: lisp has received 3 interrupts to which it cannot yet respond.\n"
            "Receipt of 2 more interrupts will cause a non-continuable error.\n"
            "Warning: lisp has received 4 interrupts to which it cannot yet respond.\n"
            "Receipt of 1 more interrupt will cause a non-continuable error.\n");
}

// Signals the platform lives on, and numbers that are no Lisp signal, are
// refused and their handlers left alone; another one is delivered by the
// signal thread into the queue, never handled inside the POSIX handler.
TEST(SigioSetup, RefusesThePlatformsSignalsAndQueuesTheRest) {
  init_signals();
  lsignal_empty();
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGINT, SIGTERM, int(PLATFORM_SUSPEND_SIGNAL), 0, 23,
                  SIGRTMIN + 1}) {
    struct sigaction before {}, after {};
    sigaction(sig > 0 ? sig : SIGSEGV, nullptr, &before);
    EXPECT_EQ(lisp_sigio_setupsig(sig), -1) << sig;
    sigaction(sig > 0 ? sig : SIGSEGV, nullptr, &after);
    EXPECT_EQ(std::memcmp(&before.sa_handler, &after.sa_handler, sizeof before.sa_handler), 0) << sig;
  }
  ASSERT_EQ(lisp_sigio_setupsig(SIGUSR1), SIGUSR1);
  raise(SIGUSR1);
  for (int i = 0; i < 5000 && lsignal_get_signal_count(SIGUSR1) == 0; ++i) Sleep(1);
  EXPECT_EQ(lsignal_get_signal_count(SIGUSR1), 1);
  EXPECT_EQ(lsignal_dequeue(), SIGUSR1);
}

// The readiness set over real pipes: adds, removals and checkfds_max as the
// bookkeeping says, and a poll lists exactly the readable descriptors.
TEST(DescriptorReadiness, ListsReadableDescriptorsAndKeepsItsMaximum) {
  int a[2], b[2];
  ASSERT_EQ(pipe(a), 0);
  ASSERT_EQ(pipe(b), 0);
  ASSERT_LT(b[1], 64);
  lisp_add_sigio_fd(a[0]);
  lisp_add_sigio_fd(b[0]);
  lisp_add_sigio_fd(b[0]);  // listed once
  EXPECT_EQ(checkfds_max, std::max(a[0], b[0]) + 2);
  ASSERT_EQ(write(b[1], "x", 1), 1);
  filter_sigios();
  EXPECT_EQ(readyarray[0], b[0]);
  EXPECT_EQ(readyarray[1], 0);
  lisp_remove_sigio_fd(b[0]);
  EXPECT_EQ(checkfds_max, a[0] + 2);
  lisp_remove_sigio_fd(a[0]);
  EXPECT_EQ(checkfds_max, a[0] + 2) << "removing the only one leaves the maximum";
  lisp_add_sigio_fd(64);  // reported, nothing listed
  for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}

// The event log stores what the filter admits: off, selected codes, socket
// codes behind bit 3, everything with bit 18; code 25's argument is kept
// even while logging is off.
TEST(EventLog, StoresOnlyWhatTheFilterAdmits) {
  struct item {
    int64_t flags;
    int code;
    bool stored;
  };
  const item table[] = {
      {0, 80, false},       {1, 80, true},        {1, 87, true},        {1, 0, true},
      {1, 259, false},      {0x40000, 259, true}, {0x40000, 600, false}, {0x40008, 600, true},
      {8, 600, false},      {1, 88, false},
  };
  for (const item& it : table) {
    mp_logging = it.flags;
    uint64_t before = mplog_sequence;
    mp_log_event(it.code, 7);
    EXPECT_EQ(mplog_sequence - before, it.stored ? 1u : 0u) << it.flags << " " << it.code;
  }
  mp_logging = 0;
  mp_log_event(25, 1234);
  EXPECT_EQ(mp_log_alarm_code, 1234);
}

}  // namespace

namespace {

// Ctrl-C arrives on the platform's console-control thread, which hands it
// to signal_lisp(2); with no Lisp thread to freeze it is queued.
TEST(ConsoleInterrupt, CtrlCReachesTheQueueThroughTheConsoleControlThread) {
  setupsigs();
  lsignal_empty();
  raise(SIGINT);
  for (int i = 0; i < 5000 && lsignal_get_signal_count(2) == 0; ++i) Sleep(1);
  EXPECT_EQ(lsignal_get_signal_count(2), 1);
  lsignal_empty();
}

}  // namespace

namespace {

// Start-up's init_signals may run while another thread already queues a
// signal and the overseer counts the queue: the buffer is swapped under the
// queue's lock, and no count is lost or read from freed memory.
TEST(SignalQueue, ReinitialisingBesideQueueingThreadsLosesNothing) {
  init_signals();
  lsignal_empty();
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  std::atomic<long> bad_counts{0};
  std::thread queuer([&] {
    running++;
    while (!stop.load()) {
      lsignal_enqueue(5);
      lsignal_dequeue();
    }
  });
  std::thread counter([&] {
    running++;
    while (!stop.load()) {
      int n = lsignal_count(), k = lsignal_get_signal_count(5);
      if (n < 0 || n > 1 || k < 0 || k > 1 || lsignal_is_empty() > 1) bad_counts++;
    }
  });
  while (running.load() < 2) std::this_thread::yield();
  for (int i = 0; i < 200; ++i) init_signals();
  stop = true;
  queuer.join();
  counter.join();
  lsignal_empty();
  for (int i = 0; i < 10; ++i) lsignal_enqueue(5);
  lsignal_enqueue(5);  // beyond the limit of 10: dropped
  EXPECT_EQ(lsignal_get_signal_count(5), 10);
  EXPECT_EQ(lsignal_count(), 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(lsignal_dequeue(), 5);
  EXPECT_EQ(lsignal_dequeue(), 0);
  EXPECT_EQ(bad_counts.load(), 0);
}

}  // namespace
