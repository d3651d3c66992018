// Process and thread CPU times and the system time as FILETIMEs (100-ns
// units; the system time counts from 1601-01-01 UTC).
//
// Invariants:
// - Only the calling process (GetCurrentProcess or its own handle) and the
//   calling thread (GetCurrentThread) can be asked; another handle fails
//   with ERROR_INVALID_HANDLE. Creation and exit times are reported as 0.
#pragma once
#include "platform/win32_find_files.h"

ZYL_PLATFORM_API BOOL GetProcessTimes(HANDLE process, FILETIME* creation, FILETIME* exit, FILETIME* kernel,
                                      FILETIME* user);
ZYL_PLATFORM_API BOOL GetThreadTimes(HANDLE thread, FILETIME* creation, FILETIME* exit, FILETIME* kernel,
                                     FILETIME* user);
ZYL_PLATFORM_API void GetSystemTimeAsFileTime(FILETIME* now);

inline uint64_t filetime_value(const FILETIME& t) { return uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime; }
