// CPU times of the process and the calling thread from getrusage, and the
// system time from the real-time clock (see win32_cpu_times.h).
#include <sys/resource.h>

#include <cerrno>
#include <time.h>

#include "platform/win32_cpu_times.h"
#include "platform/win32_threads.h"

namespace {

// 100-ns units from 1601-01-01 to 1970-01-01.
constexpr uint64_t kUnixEpochAsFiletime = 116444736000000000ull;

// A null target is skipped, so a caller can pass null for a time it does not need.
void set(FILETIME* t, uint64_t v) {
  if (t == nullptr) return;
  t->dwLowDateTime = static_cast<DWORD>(v);
  t->dwHighDateTime = static_cast<DWORD>(v >> 32);
}

// Converts to 100-ns units: 2 s and 500000 us give 20000000 + 5000000 = 25000000. The casts come
// first so that the products are computed in 64 bits.
uint64_t units(const timeval& tv) { return uint64_t(tv.tv_sec) * 10000000u + uint64_t(tv.tv_usec) * 10u; }

// Creation and exit times are not measured: both are written as 0. If getrusage fails, no output
// is touched.
BOOL report(int who, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user) {
  rusage ru;
  if (getrusage(who, &ru) != 0) return platform_fail_errno(errno);
  set(creation, 0);
  set(exit, 0);
  set(kernel, units(ru.ru_stime));
  set(user, units(ru.ru_utime));
  return TRUE;
}

}  // namespace

ZYL_PLATFORM_API BOOL GetProcessTimes(HANDLE process, FILETIME* creation, FILETIME* exit, FILETIME* kernel,
                                      FILETIME* user) {
  // Only the value GetCurrentProcess returns is accepted, since RUSAGE_SELF can measure no other
  // process.
  if (process != GetCurrentProcess()) return platform_fail(ERROR_INVALID_HANDLE);
  return report(RUSAGE_SELF, creation, exit, kernel, user);
}

ZYL_PLATFORM_API BOOL GetThreadTimes(HANDLE thread, FILETIME* creation, FILETIME* exit, FILETIME* kernel,
                                     FILETIME* user) {
  if (thread != GetCurrentThread()) return platform_fail(ERROR_INVALID_HANDLE);
  return report(RUSAGE_THREAD, creation, exit, kernel, user);
}

// Nanoseconds are cut down to whole 100-ns units, so 199 ns counts as 1.
ZYL_PLATFORM_API void GetSystemTimeAsFileTime(FILETIME* now) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  set(now, kUnixEpochAsFiletime + uint64_t(ts.tv_sec) * 10000000u + uint64_t(ts.tv_nsec) / 100u);
}
