// The Lisp alarm: the one interval timer of a Lisp process, delivering
// signal 14 to the Lisp thread when it expires.
#pragma once
#include <cstdint>

#include "platform/win32_base.h"

// The alarm's record, fields in the system's order.
struct zyl_timer_control_record {
  uint64_t setup_done;
  HANDLE timer_queue;  // the timer's descriptor here (see lisp_alarm.cpp)
  HANDLE timer;
  int64_t deadline;  // mpticks value of the next fire
  uint64_t fires;
  uint64_t repeat_fires;
  int64_t interval;   // ms, at most 900000
  int64_t requested;  // ms asked for
  uint64_t first_fire_pending;
  uint64_t armed;
  uint64_t spare;
  uint64_t timer_create_failures;
  uint64_t last_error;
  uint64_t ignored_fires;
  uint64_t period_minimum, period_maximum;
  uint64_t alarm_on_count;
  uint64_t disarm_count;
};
static_assert(sizeof(zyl_timer_control_record) == 18 * 8);

inline constexpr int64_t kAlarmMaxInterval = 900000;
inline constexpr int64_t kAlarmMaxSeconds = 0xFFFFFF;

extern "C" {
extern zyl_timer_control_record zyl_timer_control;
extern int32_t ignore_timer_ints;
uint64_t c_mpsetupalarm(void);
int64_t c_mpalarmon(int64_t seconds, int64_t microseconds);
void c_mpalarmoff(void);
void win_timersig(void);
// A copy of the record taken under its lock (for tests and reports).
zyl_timer_control_record zyl_timer_snapshot(void);
}
