// The kernel's clocks and CPU times.
//
// Invariants:
// - Every time of day comes from one wall-clock source (the host's real-time
//   clock unless a test injected another), in 100-ns units since 1601;
//   seconds since 2032 are floored, so the sub-second part is never negative.
// - CPU times come from the platform's GetProcessTimes and GetThreadTimes,
//   looked up in "kernel32.dll" once per binder; only when that fails does
//   the process's clock() stand in (user time, system time 0).
// - The collector's accumulated times (gcusec ...) are written by the
//   collectors only; these functions read them.
#include "kernel/os/clocks.h"

#include <time.h>

#include <atomic>
#include <ctime>

#include "global_table.h"
#include "lisp_object.h"
#include "platform/win32_cpu_times.h"
#include "platform/win32_modules.h"
#include "platform/win32_threads.h"

extern "C" {
int64_t s_utime = 0, s_stime = 0, s_secs = 0, s_days = 0;
int64_t gcusec = 0, gcuusec = 0, gcssec = 0, gcsusec = 0;
int64_t s_usec = 0, s_uusec = 0, s_ssec = 0, s_susec = 0, s_gcusec = 0, s_gcuusec = 0, s_gcssec = 0, s_gcsusec = 0;
uint64_t s_pfmajor = 0, s_pfminor = 0, s_gcpfmajor = 0, s_gcpfminor = 0;
int64_t (*zyl_process_clock)(void) = [] { return int64_t(clock()); };
}

namespace {

uint64_t host_wall_clock() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return filetime_value(now);
}

std::atomic<wall_clock_source> source{host_wall_clock};

// 100-ns units since 2032.
int64_t since_2032() { return int64_t(source.load(std::memory_order_relaxed)()) - kEpoch2032Filetime; }

// Floored seconds and the sub-second part in units of `per_second`.
void split(int64_t d, int64_t per_second, int64_t* seconds, int64_t* part) {
  int64_t s = d / 10000000, p = (d / (10000000 / per_second)) % per_second;
  if (p < 0) p += per_second, s -= 1;
  *seconds = s;
  *part = p;
}

int64_t cached_day_start = 1, cached_day_end = 0;  // empty: refreshed at once

// The day number and seconds of the day for seconds since 2032.
void day_of(int64_t seconds, int64_t* day_seconds, int64_t* day_number) {
  int64_t unix_seconds = seconds + kEpoch2032Unix;
  int64_t days = unix_seconds / 86400;
  *day_number = days - kDayNumberOrigin;
  *day_seconds = unix_seconds - days * 86400;
}

time_usage_binder process_binder{0, nullptr, "GetProcessTimes"};
time_usage_binder thread_binder{0, nullptr, "GetThreadTimes"};

using times_fn = BOOL (*)(HANDLE, FILETIME*, FILETIME*, FILETIME*, FILETIME*);

int clock_fallback(int32_t* record) {
  int64_t c = zyl_process_clock();
  int64_t ms = c * 1000 / CLOCKS_PER_SEC;
  record[0] = int32_t(ms);
  record[1] = 0;
  record[2] = int32_t(ms / 1000);
  record[3] = int32_t(ms % 1000 * 1000);
  record[4] = record[5] = 0;
  return 0;
}

// User and system seconds and microseconds of the process.
void process_times(int64_t* us, int64_t* uus, int64_t* ss, int64_t* sus) {
  int32_t r[6];
  windows_getrusage(r);
  *us = r[2], *uus = r[3], *ss = r[4], *sus = r[5];
}

}  // namespace

extern "C" void zyl_set_wall_clock_source(wall_clock_source s) {
  source.store(s ? s : host_wall_clock, std::memory_order_relaxed);
}

extern "C" int64_t mpticks(void) { return since_2032() / 10000; }

extern "C" void sy_time_extra_smp(int64_t* record) { day_of(record[0], &record[2], &record[3]); }

extern "C" int64_t sy_time_smp(int64_t* record) {
  split(since_2032(), 1000, &record[0], &record[1]);
  sy_time_extra_smp(record);
  return record[2];
}

extern "C" int64_t sy_mtime(int64_t* record) {
  split(since_2032(), 1000000, &record[0], &record[1]);
  sy_time_extra_smp(record);
  return record[2];
}

// The cached day of sy_time (the first Lisp thread's clock only).
extern "C" void sy_time_extra(void) {
  if (s_utime < cached_day_start || s_utime >= cached_day_end) {
    int64_t seconds_of_day, day;
    day_of(s_utime, &seconds_of_day, &day);
    cached_day_start = s_utime - seconds_of_day;
    cached_day_end = cached_day_start + 86400;
    s_days = day;
  }
  s_secs = s_utime - cached_day_start;
}

extern "C" int64_t sy_time(void) {
  split(since_2032(), 1000, &s_utime, &s_stime);
  sy_time_extra();
  return s_secs;
}

extern "C" uint64_t sy_isdst(int64_t seconds) {
  if (seconds <= 0) return lisp::make_fixnum(-1);
  time_t t = time_t(seconds);
  tm local;
  if (localtime_r(&t, &local) == nullptr) return lisp::make_fixnum(-1);
  return lisp::make_fixnum(local.tm_isdst > 0 ? 1 : 0);
}

extern "C" uint64_t sy_tz_mins(void) {
  tzset();
  return lisp::make_fixnum(timezone / 60);
}

extern "C" int windows_get_time_usage(int32_t* record, HANDLE handle, time_usage_binder* binder) {
  if (binder->state == 0) {
    binder->state = 1;
    if (HMODULE k = LoadLibraryA("kernel32.dll")) {
      if (FARPROC f = GetProcAddress(k, binder->name)) {
        binder->function = reinterpret_cast<void*>(f);
        binder->state = 2;
      }
      FreeLibrary(k);
    }
  }
  FILETIME creation, exit, kernel, user;
  if (binder->state != 2 ||
      !reinterpret_cast<times_fn>(binder->function)(handle, &creation, &exit, &kernel, &user)) {
    binder->state = 1;
    return clock_fallback(record);
  }
  uint64_t u = filetime_value(user), k = filetime_value(kernel);
  record[0] = int32_t(u / 10000);
  record[1] = int32_t(k / 10000);
  record[2] = int32_t(u / 10 / 1000000);
  record[3] = int32_t(u / 10 % 1000000);
  record[4] = int32_t(k / 10 / 1000000);
  record[5] = int32_t(k / 10 % 1000000);
  return 1;
}

extern "C" int windows_getrusage(int32_t* record) {
  return windows_get_time_usage(record, GetCurrentProcess(), &process_binder);
}
extern "C" int windows_getrusage_thread(int32_t* record) {
  return windows_get_time_usage(record, GetCurrentThread(), &thread_binder);
}

extern "C" void sy_rtimes_smp(int64_t thread, int64_t* out) {
  int32_t r[6];
  if (thread) windows_getrusage_thread(r);
  else windows_getrusage(r);
  out[0] = r[0];
  out[1] = r[1];
  out[2] = gcusec * 1000 + gcuusec / 1000;
  out[3] = gcssec * 1000 + gcsusec / 1000;
}

extern "C" void sy_mrtimes(void) {
  process_times(&s_usec, &s_uusec, &s_ssec, &s_susec);
  s_gcusec = gcusec, s_gcuusec = gcuusec, s_gcssec = gcssec, s_gcsusec = gcsusec;
  s_pfmajor = s_pfminor = s_gcpfmajor = s_gcpfminor = nilval;
}

extern "C" int64_t sy_mrtimes_smp(uint64_t* out) {
  int64_t t[4];
  process_times(&t[0], &t[1], &t[2], &t[3]);
  for (int i = 0; i < 4; ++i) out[i] = uint64_t(t[i]);
  out[4] = uint64_t(gcusec), out[5] = uint64_t(gcuusec), out[6] = uint64_t(gcssec), out[7] = uint64_t(gcsusec);
  for (int i = 8; i < 12; ++i) out[i] = nilval;
  int32_t r[6];
  windows_getrusage_thread(r);
  out[12] = uint64_t(r[2]), out[13] = uint64_t(r[3]), out[14] = uint64_t(r[4]), out[15] = uint64_t(r[5]);
  return 120;
}

extern "C" void get_gc_resource_usage(int64_t* record) {
  record[0] = record[1] = 0;
  process_times(&record[2], &record[3], &record[4], &record[5]);
}

extern "C" int64_t get_thread_cpu_msecs(void) {
  int32_t r[6];
  windows_getrusage_thread(r);
  return int64_t(r[2] + r[4]) * 1000 + (int64_t(r[3]) + r[5] + 500) / 1000;
}

extern "C" void get_total_process_time(uint64_t* out) {
  FILETIME creation, exit, kernel, user;
  *out = GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user)
             ? filetime_value(kernel) + filetime_value(user)
             : 0;
}
