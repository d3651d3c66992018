// Base types, constants and the per-thread last-error word of the platform
// layer. The layer offers the host operations the kernel and launcher call,
// under the names they call them by, implemented on POSIX and Linux. Every
// family header (memory, threads, sync, messages, faults, modules, timers,
// console) includes this one; "platform/win32.h" includes them all.
//
// Invariants:
// - Types have the widths the callers' records rely on (DWORD 32 bits, HANDLE
//   a pointer-sized opaque value); records shared with machine code are
//   standard-layout with asserted offsets in their own header.
// - A failing call sets the calling thread's last-error word to one of the
//   ERROR_* codes below; errno values from Linux are translated at the one
//   boundary, platform_win32_error_from_errno.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

#define ZYL_PLATFORM_API extern "C" __attribute__((visibility("default")))

typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t DWORD64;
typedef unsigned int UINT;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t SIZE_T;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef void* HANDLE;
typedef HANDLE* LPHANDLE;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef DWORD* LPDWORD;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define INFINITE 0xFFFFFFFFu

// Last-error codes (the values Lisp code sees).
enum : DWORD {
  ERROR_SUCCESS = 0,
  ERROR_INVALID_FUNCTION = 1,
  ERROR_FILE_NOT_FOUND = 2,
  ERROR_PATH_NOT_FOUND = 3,
  ERROR_TOO_MANY_OPEN_FILES = 4,
  ERROR_ACCESS_DENIED = 5,
  ERROR_INVALID_HANDLE = 6,
  ERROR_NOT_ENOUGH_MEMORY = 8,
  ERROR_INVALID_DATA = 13,
  ERROR_NO_MORE_FILES = 18,
  ERROR_OUTOFMEMORY = 14,
  ERROR_NOT_SUPPORTED = 50,
  ERROR_FILE_EXISTS = 80,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_BROKEN_PIPE = 109,
  ERROR_INSUFFICIENT_BUFFER = 122,
  ERROR_MOD_NOT_FOUND = 126,
  ERROR_PROC_NOT_FOUND = 127,
  ERROR_BAD_EXE_FORMAT = 193,
  ERROR_MORE_DATA = 234,
  ERROR_ALREADY_EXISTS = 183,
  ERROR_NOT_OWNER = 288,
  ERROR_TOO_MANY_POSTS = 298,
  ERROR_INVALID_ADDRESS = 487,
  ERROR_NOACCESS = 998,
  ERROR_FILE_INVALID = 1006,
  ERROR_INVALID_WINDOW_HANDLE = 1400,
  ERROR_INVALID_THREAD_ID = 1444,
  ERROR_TIMEOUT = 1460,
  ERROR_RESOURCE_DATA_NOT_FOUND = 1812,
  ERROR_RESOURCE_TYPE_NOT_FOUND = 1813,
  ERROR_RESOURCE_NAME_NOT_FOUND = 1814,
  ERROR_IO_PENDING = 997,
};

ZYL_PLATFORM_API DWORD GetLastError(void);
ZYL_PLATFORM_API void SetLastError(DWORD code);
// Translates a Linux errno value into the last-error code above.
ZYL_PLATFORM_API DWORD platform_win32_error_from_errno(int err);
// Sets the last-error word from errno and returns FALSE, for failure paths.
ZYL_PLATFORM_API BOOL platform_fail_errno(int err);
ZYL_PLATFORM_API BOOL platform_fail(DWORD code);
