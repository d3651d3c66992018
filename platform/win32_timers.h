// Timers and clocks: the timer queue (callbacks run on a timer thread) and
// the tick and performance counters.
//
// Invariants:
// - One timer thread per queue runs every callback of that queue, one at a
//   time, in order of due time; a periodic timer is re-armed from its due
//   time, not from the end of its callback, and never runs twice at once.
// - DeleteTimerQueueTimer and DeleteTimerQueueEx with INVALID_HANDLE_VALUE
//   as the event return only after a running callback has ended; with NULL
//   or an event they return at once (DeleteTimerQueueTimer: FALSE with
//   ERROR_IO_PENDING when the callback still runs) and the event is set once
//   no callback runs any more. A callback may delete its own timer and its
//   own queue (never waiting for itself).
// - Handles of queues and timers are this layer's own, not waitable.
// - The clocks are monotonic.
#pragma once
#include "platform/win32_base.h"

typedef void (*WAITORTIMERCALLBACK)(LPVOID parameter, BOOL timer_or_wait_fired);

#define WT_EXECUTEDEFAULT 0x00000000u
#define WT_EXECUTEINTIMERTHREAD 0x00000020u
#define WT_EXECUTELONGFUNCTION 0x00000010u
#define WT_EXECUTEONLYONCE 0x00000008u

union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
typedef LARGE_INTEGER* PLARGE_INTEGER;

// NULL as queue in the calls below means the process's default queue.
ZYL_PLATFORM_API HANDLE CreateTimerQueue(void);
// due and period in milliseconds; period 0 fires once.
ZYL_PLATFORM_API BOOL CreateTimerQueueTimer(HANDLE* timer, HANDLE queue, WAITORTIMERCALLBACK callback,
                                            LPVOID parameter, DWORD due, DWORD period, ULONG flags);
ZYL_PLATFORM_API BOOL ChangeTimerQueueTimer(HANDLE queue, HANDLE timer, ULONG due, ULONG period);
// completion: NULL (do not wait), INVALID_HANDLE_VALUE (wait for a running
// callback), or an event handle set once the timer is gone.
ZYL_PLATFORM_API BOOL DeleteTimerQueueTimer(HANDLE queue, HANDLE timer, HANDLE completion);
ZYL_PLATFORM_API BOOL DeleteTimerQueueEx(HANDLE queue, HANDLE completion);
ZYL_PLATFORM_API BOOL DeleteTimerQueue(HANDLE queue);

// Milliseconds since an arbitrary start (the 32-bit value wraps).
ZYL_PLATFORM_API DWORD GetTickCount(void);
ZYL_PLATFORM_API ULONGLONG GetTickCount64(void);
ZYL_PLATFORM_API BOOL QueryPerformanceCounter(PLARGE_INTEGER count);
ZYL_PLATFORM_API BOOL QueryPerformanceFrequency(PLARGE_INTEGER frequency);

// Timer resolution. The host's timers are already fine-grained, so the
// period is only checked against the range reported here (1 ms upwards).
struct TIMECAPS {
  UINT wPeriodMin;
  UINT wPeriodMax;
};
typedef TIMECAPS* LPTIMECAPS;
typedef UINT MMRESULT;
#define TIMERR_NOERROR 0u
#define TIMERR_NOCANDO 97u

ZYL_PLATFORM_API MMRESULT timeGetDevCaps(LPTIMECAPS caps, UINT size);
ZYL_PLATFORM_API MMRESULT timeBeginPeriod(UINT period);
ZYL_PLATFORM_API MMRESULT timeEndPeriod(UINT period);
