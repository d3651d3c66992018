// Tick and performance counters on the host's monotonic clock.
//
// Invariants: the counters never go backwards; the performance counter
// counts nanoseconds (frequency 10^9); the tick count is milliseconds and its
// 32-bit form wraps as the host's does.
#include <time.h>

#include "platform/win32_timers.h"

namespace {

uint64_t monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

ZYL_PLATFORM_API ULONGLONG GetTickCount64(void) { return monotonic_ns() / 1000000u; }

ZYL_PLATFORM_API DWORD GetTickCount(void) { return static_cast<DWORD>(GetTickCount64()); }

ZYL_PLATFORM_API BOOL QueryPerformanceCounter(PLARGE_INTEGER count) {
  if (count == nullptr) return platform_fail(ERROR_INVALID_PARAMETER);
  count->QuadPart = static_cast<LONGLONG>(monotonic_ns());
  return TRUE;
}

ZYL_PLATFORM_API BOOL QueryPerformanceFrequency(PLARGE_INTEGER frequency) {
  if (frequency == nullptr) return platform_fail(ERROR_INVALID_PARAMETER);
  frequency->QuadPart = 1000000000;
  return TRUE;
}

namespace {
constexpr UINT kPeriodMin = 1;
constexpr UINT kPeriodMax = 1000000;
}  // namespace

ZYL_PLATFORM_API MMRESULT timeGetDevCaps(LPTIMECAPS caps, UINT size) {
  if (caps == nullptr || size < sizeof(TIMECAPS)) return TIMERR_NOCANDO;
  caps->wPeriodMin = kPeriodMin;
  caps->wPeriodMax = kPeriodMax;
  return TIMERR_NOERROR;
}

ZYL_PLATFORM_API MMRESULT timeBeginPeriod(UINT period) {
  return period >= kPeriodMin && period <= kPeriodMax ? TIMERR_NOERROR : TIMERR_NOCANDO;
}

ZYL_PLATFORM_API MMRESULT timeEndPeriod(UINT period) { return timeBeginPeriod(period); }
