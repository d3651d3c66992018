// Operating-system locks and waits of the thread machinery.
//
// Invariants:
// - An OS lock is an auto-reset event: created signalled it is a free lock
//   (waiting takes it, setting gives it back); created unsignalled it is a
//   wake-up event. One zyl_open_lock satisfies exactly one wait.
// - The waits release nothing themselves: callers have released the heap and
//   hold no kernel lock, except fastmutex_os_wait, the registry mutex's own
//   sleep.
// - The I/O wait's handle array lives on the waiting thread's stack and is
//   built in this order: lockid, the event watch list, child processes until
//   16 entries, the socket event list. Counts read from the record are
//   clamped to the lists' room, so a corrupt count never reads past them.
// - A wait that fails is not retried: it is reported to the caller.
// - The heap commit mutex is held, and waited for, inside a region that
//   defers suspension: every allocator may need it, a suspender too, so its
//   holder is never stopped. The registry's fast_mutex is not such a region
//   (Lisp code holds it); a suspender takes it before it suspends, and so
//   never meets the lock list's lock (notelock) either, which is taken only
//   under the registry's mutex.
#include "kernel/threads/os_locks.h"

#include <atomic>

#include "kernel/threads/lock_count.h"
#include "platform/suspend_deferral.h"

#include "kernel/threads/thread_registry.h"

extern "C" {
// Neighbours that may not be present; each has a weak stand-in or is tested.
extern int64_t mp_logging;
void mp_log_event(int64_t code, uint64_t argument);
int check_pending_remote_command(void);
[[noreturn]] void lisp_exit(int status) __attribute__((weak));
int add_waiting_proc_handles(HANDLE* array, int count, int limit) __attribute__((weak));
void note_signalled_procs(HANDLE* array, int first, int end, int length, DWORD result)
    __attribute__((weak));
}

namespace {

constexpr DWORD ITCHY_SLICE_MS = 5000;

bool logging() { return std::atomic_ref<int64_t>(mp_logging).load(std::memory_order_relaxed) != 0; }

[[noreturn]] void end_process(int status) {
  if (lisp_exit) lisp_exit(status);
  fflush(nullptr);
  _Exit(status);
}

threadctl* record_at(int32_t index) {
  if (index < 0 || index >= zyl_thread_control.thread_count) return nullptr;
  return zyl_thread_control.table[index];
}

}  // namespace

extern "C" {

HANDLE allocate_os_lock(int flag) { return CreateEventA(nullptr, FALSE, flag == 1 ? FALSE : TRUE, nullptr); }
void free_os_lock(HANDLE handle) { CloseHandle(handle); }
void free_os_mutex(HANDLE handle) { CloseHandle(handle); }
HANDLE create_os_mutex(void) { return CreateMutexA(nullptr, FALSE, nullptr); }
HANDLE fastmutex_allocate_semaphore(void) { return CreateSemaphoreA(nullptr, 0, 0xffffff, nullptr); }
void fastmutex_os_wait(HANDLE semaphore) { WaitForSingleObject(semaphore, INFINITE); }
void fastmutex_os_release(HANDLE semaphore) { ReleaseSemaphore(semaphore, 1, nullptr); }
void semaphore_get(HANDLE semaphore) { fastmutex_os_wait(semaphore); }
void semaphore_post(HANDLE semaphore) { fastmutex_os_release(semaphore); }
void md_lock_wait(HANDLE handle) { WaitForSingleObject(handle, INFINITE); }

void zyl_open_lock(HANDLE event) {
  if (logging()) mp_log_event(19, reinterpret_cast<uint64_t>(event));
  SetEvent(event);
}
void zyl_nudge_thread(threadctl* record) { zyl_open_lock(record->lockid); }
void open_lock(int32_t thread_index) {
  if (threadctl* r = record_at(thread_index)) zyl_open_lock(r->lockid);
}
void lock_wait(int32_t thread_index) {
  if (threadctl* r = record_at(thread_index)) md_lock_wait(r->lockid);
}

int wait_but_watch_for_messages_ex(DWORD count, const HANDLE* handles, int slice, DWORD* out,
                                   int nopeek) {
  DWORD timeout = slice ? ITCHY_SLICE_MS : INFINITE;
  DWORD result;
  do {
    result = MsgWaitForMultipleObjects(count, handles, FALSE, timeout, QS_ALLINPUT);
  } while (result == WAIT_TIMEOUT);
  if (out) *out = result;
  if (result != WAIT_OBJECT_0 + count) return 0;
  if (!nopeek) {
    MSG msg;
    if (PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE) && logging()) mp_log_event(18, msg.message);
  }
  return 1;
}

int md_itchy_lock_wait(HANDLE handle) { return wait_but_watch_for_messages_ex(1, &handle, 1, nullptr, 0); }
int md_itchy_lock_wait_nopeek(HANDLE handle) {
  return wait_but_watch_for_messages_ex(1, &handle, 1, nullptr, 1);
}

int thread_wait_any_os_event(DWORD count, const HANDLE* handles) {
  for (;;) {
    DWORD r = MsgWaitForMultipleObjects(count, handles, FALSE, INFINITE, QS_ALLINPUT);
    if (r < WAIT_OBJECT_0 + count) return int(r - WAIT_OBJECT_0);
    if (r >= WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + count) return int(r - WAIT_ABANDONED_0);
    // Anything but waiting input (a failed wait) would spin here for ever.
    if (r != WAIT_OBJECT_0 + count) return -1;
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) end_process(0);
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }
}
int thread_wait_1_os_event(HANDLE handle) { return thread_wait_any_os_event(1, &handle); }

DWORD breakable_lock_wait(DWORD count, const HANDLE* handles) {
  if (check_pending_remote_command()) return WAIT_TIMEOUT;
  if (logging()) mp_log_event(518, 0);
  DWORD result = WAIT_FAILED;
  wait_but_watch_for_messages_ex(count, handles, 0, &result, 0);
  if (logging()) mp_log_event(514, result);
  check_pending_remote_command();
  return result;
}

void md_io_wait(threadctl* record) {
  HANDLE array[MD_IO_WAIT_MAX_HANDLES];
  record->run_state = RUN_STATE_IO_WAIT;
  int n = 0;
  array[n++] = record->lockid;
  int watched = record->event_watch_count;
  if (watched < 0) watched = 0;
  if (watched > THREADCTL_EVENT_WATCH_MAX) watched = THREADCTL_EVENT_WATCH_MAX;
  for (int i = 0; i < watched; ++i) array[n++] = record->event_watch_list[i];
  int first_proc = n;
  if (add_waiting_proc_handles) {
    int end = add_waiting_proc_handles(array, n, MD_IO_WAIT_PROCESS_LIMIT);
    if (end > n && end <= MD_IO_WAIT_PROCESS_LIMIT) n = end;
  }
  int end_proc = n;
  int sockets = record->socket_event_count;
  if (sockets < 0) sockets = 0;
  if (sockets > THREADCTL_SOCKET_EVENT_MAX) sockets = THREADCTL_SOCKET_EVENT_MAX;
  for (int i = 0; i < sockets; ++i) array[n++] = record->socket_event_list[i];
  record->io_wait_marker = 2;
  DWORD result = breakable_lock_wait(DWORD(n), array);
  if (end_proc > first_proc && note_signalled_procs)
    note_signalled_procs(array, first_proc, end_proc, n, result);
  record->run_state = RUN_STATE_RUNNING;
}
void md_io_wait_lv(lisp_obj thread) { md_io_wait(threadctl_from_object(thread)); }

void initialize_zylcommit_mutex(void) { zyl_thread_control.commit_mutex = create_os_mutex(); }
void grab_zylcommit_mutex(void) {
  platform::suspend_defer_enter();
  WaitForSingleObject(zyl_thread_control.commit_mutex, INFINITE);
  note_lock_taken();
}
void release_zylcommit_mutex(void) {
  note_lock_given();
  ReleaseMutex(zyl_thread_control.commit_mutex);
  platform::suspend_defer_leave();
}

int smp_conditional_update_nat(uint64_t* address, uint64_t new_value, uint64_t old_value) {
  return std::atomic_ref<uint64_t>(*address).compare_exchange_strong(old_value, new_value,
                                                                      std::memory_order_seq_cst)
             ? 1
             : 0;
}
void smp_mbar(void) { std::atomic_thread_fence(std::memory_order_seq_cst); }
void zyl_thread_yield(void) {}

}  // extern "C"
