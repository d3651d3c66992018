// The Lisp alarm.
//
// Invariants:
// - Deadlines are kept twice: as an mpticks value (what c_mpalarmon returns
//   and the record shows, on the wall clock) and on the monotonic clock,
//   which alone decides when the alarm fires. A step of the wall clock
//   neither fires nor delays the alarm.
// - One thread sleeps on a timerfd armed for the next monotonic deadline;
//   there is no periodic tick. The alarm fires once after its interval and
//   then every 1000 ms until it is disarmed or armed again.
// - The record and ignore_timer_ints are changed under one lock, by arming,
//   disarming and the timer thread; the thread calls win_timersig after
//   releasing it.
#include "kernel/os/lisp_alarm.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

#include "kernel/os/clocks.h"
#include "kernel/startup/host_entries.h"
#include "kernel/startup/kernel_entry.h"
#include "platform/win32_threads.h"

extern "C" {
zyl_timer_control_record zyl_timer_control{};
int32_t ignore_timer_ints = 0;
extern int64_t mp_logging;
void mp_log_event(int64_t code, uint64_t argument);
}

namespace {

std::mutex alarm_lock;
int timer_fd = -1;
int64_t monotonic_deadline_ns = 0;

int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void log_event(int64_t code, uint64_t argument) {
  if (mp_logging) mp_log_event(code, argument);
}

// Under the lock: the timerfd at the monotonic deadline, or stopped.
void set_timer(bool on) {
  if (timer_fd < 0) return;
  itimerspec spec{};
  if (on) {
    spec.it_value.tv_sec = monotonic_deadline_ns / 1000000000;
    spec.it_value.tv_nsec = monotonic_deadline_ns % 1000000000;
  }
  timerfd_settime(timer_fd, on ? TFD_TIMER_ABSTIME : 0, &spec, nullptr);
}

// Under the lock.
void kill_timer(int64_t log_code) {
  if (log_code) log_event(log_code, 0);
  if (zyl_timer_control.armed) {
    zyl_timer_control.armed = 0;
    zyl_timer_control.disarm_count += 1;
  }
  set_timer(false);
}

// Under the lock: the fire's bookkeeping; whether to signal.
bool timer_interrupt() {
  log_event(0x102, uint64_t(ignore_timer_ints));
  zyl_timer_control.fires += 1;
  if (!zyl_timer_control.first_fire_pending) zyl_timer_control.repeat_fires += 1;
  zyl_timer_control.first_fire_pending = 0;
  if (ignore_timer_ints) {
    zyl_timer_control.ignored_fires += 1;
    return false;
  }
  return true;
}

void timer_thread() {
  for (;;) {
    uint64_t expiries;
    if (read(timer_fd, &expiries, sizeof expiries) < 0 && errno != EINTR && errno != EAGAIN) return;
    bool signal = false;
    {
      std::lock_guard<std::mutex> hold(alarm_lock);
      int64_t now = monotonic_ns();
      if (!zyl_timer_control.armed || now < monotonic_deadline_ns) continue;
      zyl_timer_control.deadline = mpticks() + 1000;
      monotonic_deadline_ns = now + 1000000000;
      set_timer(true);
      signal = timer_interrupt();
    }
    if (signal) win_timersig();
  }
}

}  // namespace

extern "C" uint64_t c_mpsetupalarm(void) {
  std::lock_guard<std::mutex> hold(alarm_lock);
  if (zyl_timer_control.setup_done) return 8;
  zyl_timer_control.first_fire_pending = zyl_timer_control.armed = zyl_timer_control.spare = 0;
  zyl_timer_control.timer_create_failures = zyl_timer_control.last_error = zyl_timer_control.ignored_fires = 0;
  zyl_timer_control.fires = zyl_timer_control.repeat_fires = 0;
  if (redir != nullptr && redir->lisp_thread_id == 0) redir->lisp_thread_id = GetCurrentThreadId();
  // The monotonic timer has nanosecond resolution: the range is 1 ms.
  zyl_timer_control.period_minimum = zyl_timer_control.period_maximum = 1;
  timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  if (timer_fd >= 0) {
    try {
      std::thread(timer_thread).detach();
    } catch (...) {
      close(timer_fd);
      timer_fd = -1;
      errno = EAGAIN;
    }
  }
  if (timer_fd < 0) {
    zyl_timer_control.timer_create_failures += 1;
    zyl_timer_control.last_error = uint64_t(errno);
    mp_log_event(0x126, zyl_timer_control.last_error);
    return 0;
  }
  zyl_timer_control.timer_queue = reinterpret_cast<HANDLE>(intptr_t(timer_fd));
  zyl_timer_control.setup_done = 1;
  return 8;
}

extern "C" int64_t c_mpalarmon(int64_t seconds, int64_t microseconds) {
  std::lock_guard<std::mutex> hold(alarm_lock);
  kill_timer(0);
  if (seconds > kAlarmMaxSeconds) {
    log_event(0x108, uint64_t(seconds));
    return 0;
  }
  zyl_timer_control.alarm_on_count += 1;
  int64_t ms = seconds * 1000 + microseconds / 1000;
  zyl_timer_control.requested = ms;
  int64_t interval = std::min(ms, kAlarmMaxInterval);
  zyl_timer_control.interval = interval;
  ignore_timer_ints = 0;
  log_event(0x100, uint64_t(interval));
  zyl_timer_control.deadline = mpticks() + interval;
  monotonic_deadline_ns = monotonic_ns() + std::max<int64_t>(interval, 0) * 1000000;
  zyl_timer_control.armed = 1;
  zyl_timer_control.first_fire_pending = 1;
  set_timer(true);
  return zyl_timer_control.deadline;
}

extern "C" void c_mpalarmoff(void) {
  std::lock_guard<std::mutex> hold(alarm_lock);
  ignore_timer_ints = 1;
  zyl_timer_control.first_fire_pending = 0;
  kill_timer(0x101);
}

extern "C" void win_timersig(void) {
  if (redir != nullptr && redir->lisp_thread_id != 0) wake_lisp_thread();
}

extern "C" zyl_timer_control_record zyl_timer_snapshot(void) {
  std::lock_guard<std::mutex> hold(alarm_lock);
  return zyl_timer_control;
}
