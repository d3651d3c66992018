// Events, mutexes, semaphores and the waits on them.
//
// Invariants:
// - One wait mechanism serves every object: a waiter registers with each
//   object it waits on, and an object that becomes signalled hands itself to
//   exactly one registered waiter by one atomic claim. So one SetEvent on an
//   auto-reset event, or one released semaphore unit, satisfies exactly one
//   wait, and a set that finds no waiter stays set: no wake-up is lost.
// - A wait for any of several handles reports the lowest index that was
//   signalled when it looked; a wait for all acquires all at once or none.
// - There is no limit of MAXIMUM_WAIT_OBJECTS handles per wait; the constant
//   exists for callers that size arrays by it. (Counts above 65536 are taken
//   for garbage and refused with ERROR_INVALID_PARAMETER.)
// - A mutex is owned recursively by one thread; when its owner ends without
//   releasing it, the next wait that takes it reports WAIT_ABANDONED_0 + i.
// - Names are per process: a second create with the same name opens the
//   same object and sets ERROR_ALREADY_EXISTS.
#pragma once
#include "platform/win32_base.h"
#include "platform/win32_threads.h"

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_ABANDONED WAIT_ABANDONED_0
#define WAIT_IO_COMPLETION 0x000000C0u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64u

#define EVENT_ALL_ACCESS 0x001F0003u
#define MUTEX_ALL_ACCESS 0x001F0001u
#define SEMAPHORE_ALL_ACCESS 0x001F0003u

ZYL_PLATFORM_API HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset,
                                     BOOL initial_state, LPCSTR name);
ZYL_PLATFORM_API BOOL SetEvent(HANDLE event);
ZYL_PLATFORM_API BOOL ResetEvent(HANDLE event);
// Signals, then unsignals: wakes the current waiters of a manual-reset event,
// or one waiter of an auto-reset event; leaves the event unsignalled.
ZYL_PLATFORM_API BOOL PulseEvent(HANDLE event);

ZYL_PLATFORM_API HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner,
                                     LPCSTR name);
// Fails with ERROR_NOT_OWNER unless the calling thread owns the mutex.
ZYL_PLATFORM_API BOOL ReleaseMutex(HANDLE mutex);

ZYL_PLATFORM_API HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES attributes, LONG initial_count,
                                         LONG maximum_count, LPCSTR name);
// Fails with ERROR_TOO_MANY_POSTS when the count would exceed the maximum.
ZYL_PLATFORM_API BOOL ReleaseSemaphore(HANDLE semaphore, LONG release_count,
                                       LONG* previous_count);

// Results: WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i, WAIT_TIMEOUT, or
// WAIT_FAILED with the last error set (ERROR_INVALID_HANDLE for a closed or
// bogus handle, ERROR_INVALID_PARAMETER for a count of 0 or a null array).
ZYL_PLATFORM_API DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
ZYL_PLATFORM_API DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable);
ZYL_PLATFORM_API DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                                              DWORD milliseconds);
ZYL_PLATFORM_API DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles,
                                                BOOL wait_all, DWORD milliseconds,
                                                BOOL alertable);

// Queue-status kinds, for the waits that also watch the thread's message
// queue (platform/win32_messages.h).
#define QS_KEY 0x0001u
#define QS_MOUSEMOVE 0x0002u
#define QS_MOUSEBUTTON 0x0004u
#define QS_POSTMESSAGE 0x0008u
#define QS_TIMER 0x0010u
#define QS_PAINT 0x0020u
#define QS_SENDMESSAGE 0x0040u
#define QS_HOTKEY 0x0080u
#define QS_ALLPOSTMESSAGE 0x0100u
#define QS_RAWINPUT 0x0400u
#define QS_MOUSE (QS_MOUSEMOVE | QS_MOUSEBUTTON)
#define QS_INPUT (QS_MOUSE | QS_KEY | QS_RAWINPUT)
#define QS_ALLEVENTS (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY)
#define QS_ALLINPUT (QS_ALLEVENTS | QS_SENDMESSAGE)

#define MWMO_WAITALL 0x0001u
#define MWMO_ALERTABLE 0x0002u
#define MWMO_INPUTAVAILABLE 0x0004u

// Waits for any of the handles or for input in the calling thread's message
// queue; input ends the wait with WAIT_OBJECT_0 + count. Without
// MWMO_INPUTAVAILABLE only input that arrived since the thread last looked at
// its queue (GetMessageA, PeekMessageA) counts. Messages sent to the thread
// from other threads are served inside the wait. Waiting for all handles
// together with input (bWaitAll / MWMO_WAITALL) is not offered: it fails with
// ERROR_INVALID_PARAMETER.
ZYL_PLATFORM_API DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles,
                                                 BOOL wait_all, DWORD milliseconds,
                                                 DWORD wake_mask);
ZYL_PLATFORM_API DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles,
                                                   DWORD milliseconds, DWORD wake_mask,
                                                   DWORD flags);
