// Wrappers over the platform's synchronisation objects used by the thread
// machinery: auto-reset events as locks and wake-up signals, mutexes,
// semaphores, the waits that also watch the thread's message queue, the I/O
// wait, the heap-commit mutex and three tiny primitives.
#pragma once
#include <cstdint>

#include "lisp_object.h"
#include "platform/win32.h"
#include "threadctl.h"

// Most handles one I/O wait watches: lockid, 10 watched events and child
// processes up to 16 entries, then 200 socket events.
inline constexpr int MD_IO_WAIT_MAX_HANDLES = 216;
inline constexpr int MD_IO_WAIT_PROCESS_LIMIT = 16;

extern "C" {
HANDLE allocate_os_lock(int flag);  // 0: free lock (signalled); 1: wake-up event
void free_os_lock(HANDLE handle);
void free_os_mutex(HANDLE handle);
HANDLE create_os_mutex(void);
void fastmutex_os_wait(HANDLE semaphore);
void fastmutex_os_release(HANDLE semaphore);
void semaphore_get(HANDLE semaphore);
void semaphore_post(HANDLE semaphore);
HANDLE fastmutex_allocate_semaphore(void);  // count 0, maximum 0xffffff
void md_lock_wait(HANDLE handle);
void zyl_open_lock(HANDLE event);
void zyl_nudge_thread(threadctl* record);
void open_lock(int32_t thread_index);
void lock_wait(int32_t thread_index);
int md_itchy_lock_wait(HANDLE handle);
int md_itchy_lock_wait_nopeek(HANDLE handle);
// 1 when the wait ended for input in the message queue (left there), else 0;
// *out (when given) receives the wait's result.
int wait_but_watch_for_messages_ex(DWORD count, const HANDLE* handles, int slice, DWORD* out,
                                   int nopeek);
// Index of the signalled (or abandoned) handle; messages that arrive meanwhile
// are dispatched, WM_QUIT ends the process. -1 when the wait itself fails.
int thread_wait_1_os_event(HANDLE handle);
int thread_wait_any_os_event(DWORD count, const HANDLE* handles);
// The wait result; WAIT_TIMEOUT (no handle) when a remote command was pending.
DWORD breakable_lock_wait(DWORD count, const HANDLE* handles);
void md_io_wait(threadctl* record);
void md_io_wait_lv(lisp_obj thread);
void initialize_zylcommit_mutex(void);
void grab_zylcommit_mutex(void);
void release_zylcommit_mutex(void);
int smp_conditional_update_nat(uint64_t* address, uint64_t new_value, uint64_t old_value);
void smp_mbar(void);
void zyl_thread_yield(void);

// Child processes of the process table, when it is in use: appends handles of
// children not yet seen to end at array[count..limit) and returns the new
// count; the second records which child a wait result names.
int add_waiting_proc_handles(HANDLE* array, int count, int limit);
void note_signalled_procs(HANDLE* array, int first, int end, int length, DWORD result);
}
