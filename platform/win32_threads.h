// Threads, handles and thread-local slots of the platform layer.
//
// Invariants:
// - Every handle this layer gives out names one object in the handle table
//   (platform/handle_table.cpp); a closed or made-up handle is refused with
//   ERROR_INVALID_HANDLE and never dereferenced.
// - GetCurrentThread() and GetCurrentProcess() are pseudo-handles valid only
//   in the calling thread; DuplicateHandle turns the first into a real one.
// - A thread handle is signalled once its thread has ended; its exit code is
//   STILL_ACTIVE until then. Threads this layer did not create (the main
//   thread, plain pthreads) get a record on first use, so they too can be
//   opened by id, waited on and suspended. (A thread opened by id that never
//   calls into the layer can be suspended, but its end is not seen.)
// - Suspend counts nest: a thread runs only while its count is 0.
//   SuspendThread of another thread returns once that thread has stopped;
//   one inside the layer's own internal locks stops just after leaving them.
#pragma once
#include "platform/win32_base.h"
#include "platform/win32_context.h"
#include "platform/win32_faults.h"  // platform_thread_attach, run by every thread started here
#include "platform/win32_memory.h"  // SECURITY_ATTRIBUTES
#include <signal.h>

typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID parameter);

#define CREATE_SUSPENDED 0x00000004u
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u
#define STILL_ACTIVE 259u

// Access rights are accepted and ignored: every handle has full access.
#define SYNCHRONIZE 0x00100000u
#define THREAD_TERMINATE 0x0001u
#define THREAD_SUSPEND_RESUME 0x0002u
#define THREAD_GET_CONTEXT 0x0008u
#define THREAD_SET_CONTEXT 0x0010u
#define THREAD_QUERY_INFORMATION 0x0040u
#define THREAD_ALL_ACCESS 0x001FFFFFu

#define DUPLICATE_CLOSE_SOURCE 0x00000001u
#define DUPLICATE_SAME_ACCESS 0x00000002u

#define PLATFORM_SUSPEND_SIGNAL (__libc_current_sigrtmin() + 3)
#define TLS_OUT_OF_INDEXES 0xFFFFFFFFu
// Number of thread-local slots (indices 0 .. TLS_SLOT_COUNT-1).
#define TLS_SLOT_COUNT 1088u

ZYL_PLATFORM_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size,
                                     LPTHREAD_START_ROUTINE start, LPVOID parameter,
                                     DWORD creation_flags, LPDWORD thread_id);
// Both return the previous suspend count, or (DWORD)-1 with the last error set.
ZYL_PLATFORM_API DWORD ResumeThread(HANDLE thread);
ZYL_PLATFORM_API DWORD SuspendThread(HANDLE thread);
// Valid while another thread is suspended by SuspendThread (otherwise they
// fail with ERROR_INVALID_PARAMETER). ContextFlags selects the groups read or
// written; edits take effect when the thread is resumed, which continues at
// the edited Rip. Suspension uses the real-time signal
// PLATFORM_SUSPEND_SIGNAL; a thread that blocks it cannot be suspended.
ZYL_PLATFORM_API BOOL GetThreadContext(HANDLE thread, CONTEXT* context);
ZYL_PLATFORM_API BOOL SetThreadContext(HANDLE thread, const CONTEXT* context);
// TRUE when a thread the caller holds suspended stopped inside a wait of this
// layer: its context must not be redirected (the wait's waiter stays linked).
ZYL_PLATFORM_API BOOL platform_suspended_in_wait(HANDLE thread);

#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_ERROR_RETURN 0x7fffffff
// Priorities -2 to 2, -15 (idle) and 15 (time critical). The value is kept
// for GetThreadPriority and given to the thread as its nice value (negated)
// as far as the process may: lowering always, raising with the right to.
ZYL_PLATFORM_API BOOL SetThreadPriority(HANDLE thread, int priority);
ZYL_PLATFORM_API int GetThreadPriority(HANDLE thread);

ZYL_PLATFORM_API HANDLE GetCurrentThread(void);
ZYL_PLATFORM_API DWORD GetCurrentThreadId(void);
ZYL_PLATFORM_API HANDLE GetCurrentProcess(void);
ZYL_PLATFORM_API DWORD GetCurrentProcessId(void);
ZYL_PLATFORM_API DWORD GetThreadId(HANDLE thread);
ZYL_PLATFORM_API HANDLE OpenThread(DWORD desired_access, BOOL inherit, DWORD thread_id);
ZYL_PLATFORM_API BOOL DuplicateHandle(HANDLE source_process, HANDLE source,
                                      HANDLE target_process, LPHANDLE target,
                                      DWORD desired_access, BOOL inherit, DWORD options);
ZYL_PLATFORM_API __attribute__((noreturn)) void ExitThread(DWORD exit_code);
ZYL_PLATFORM_API BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code);
ZYL_PLATFORM_API BOOL CloseHandle(HANDLE object);

ZYL_PLATFORM_API void Sleep(DWORD milliseconds);
// No asynchronous procedure calls exist here: alertable sleeps return 0 too.
ZYL_PLATFORM_API DWORD SleepEx(DWORD milliseconds, BOOL alertable);
ZYL_PLATFORM_API BOOL SwitchToThread(void);
// A memory barrier executed by every running thread of the process, so that
// a thread reading another's flag is ordered after that thread's own
// unfenced store-then-load: the frequent side pays no fence, the rare side
// this call (a few microseconds). Never allocates.
ZYL_PLATFORM_API void FlushProcessWriteBuffers(void);

ZYL_PLATFORM_API DWORD TlsAlloc(void);
ZYL_PLATFORM_API BOOL TlsFree(DWORD index);
ZYL_PLATFORM_API LPVOID TlsGetValue(DWORD index);
ZYL_PLATFORM_API BOOL TlsSetValue(DWORD index, LPVOID value);

// Objects owned by other parts of the layer (file mappings, child processes,
// files): a handle of the handle table carrying a payload. CloseHandle and
// DuplicateHandle work on it; when its last handle closes, close(payload)
// runs (close may be null). It is waitable: unsignalled until
// platform_object_signal, then signalled for good (like a manual-reset
// event), so a child process's handle can end a wait when the child ends.
ZYL_PLATFORM_API HANDLE platform_object_create(void* payload, void (*close)(void* payload));
ZYL_PLATFORM_API BOOL platform_object_signal(HANDLE object);
// The payload of a handle made by platform_object_create with the same close
// function (the function tells the kinds apart), or null with
// ERROR_INVALID_HANDLE for any other handle.
ZYL_PLATFORM_API void* platform_object_payload(HANDLE object, void (*close)(void* payload));
