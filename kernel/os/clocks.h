// The kernel's clocks (counted from 2032-01-01 00:00:00 UTC) and CPU times.
#pragma once
#include <cstdint>

#include "platform/win32_base.h"

// 2032-01-01 00:00:00 UTC in 100-ns units since 1601 and in Unix seconds.
inline constexpr int64_t kEpoch2032Filetime = 0x1E3346391934000;
inline constexpr int64_t kEpoch2032Unix = 1956528000;
// Day numbers count from 2017-03-14 (Unix day 17239).
inline constexpr int64_t kDayNumberOrigin = 17239;

// The wall clock as 100-ns units since 1601; tests inject their own.
using wall_clock_source = uint64_t (*)(void);

struct time_usage_binder {
  int32_t state;  // 0 not yet looked up, 1 unavailable, 2 bound
  void* function;
  const char* name;
};

extern "C" {
// Null restores the host's real-time clock.
void zyl_set_wall_clock_source(wall_clock_source source);
int64_t mpticks(void);
int64_t sy_time(void);
int64_t sy_time_smp(int64_t* record);
int64_t sy_mtime(int64_t* record);
void sy_time_extra(void);
void sy_time_extra_smp(int64_t* record);
uint64_t sy_isdst(int64_t seconds);
uint64_t sy_tz_mins(void);

int windows_get_time_usage(int32_t* record, HANDLE handle, time_usage_binder* binder);
int windows_getrusage(int32_t* record);
int windows_getrusage_thread(int32_t* record);
void sy_rtimes_smp(int64_t thread, int64_t* out);
void sy_mrtimes(void);
int64_t sy_mrtimes_smp(uint64_t* out);
void get_gc_resource_usage(int64_t* record);
int64_t get_thread_cpu_msecs(void);
void get_total_process_time(uint64_t* out);
// The process's clock(): a seam so that tests can see the fallback.
extern int64_t (*zyl_process_clock)(void);

extern int64_t s_utime, s_stime, s_secs, s_days;
extern int64_t gcusec, gcuusec, gcssec, gcsusec;
extern int64_t s_usec, s_uusec, s_ssec, s_susec, s_gcusec, s_gcuusec, s_gcssec, s_gcsusec;
extern uint64_t s_pfmajor, s_pfminor, s_gcpfmajor, s_gcpfminor;
}
