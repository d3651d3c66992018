// The events a waiting Lisp thread also sleeps on: win_watchfor and
// zyl_event_watch fill the thread's event watch list, which md_io_wait adds
// to its wait.
//
// Invariants:
// - A list holds at most THREADCTL_EVENT_WATCH_MAX handles; more are dropped.
// - A pipe that has ended is watched through the one always-signalled event
//   (manual-reset, set for good), so the waiter wakes and sees the end.
// - Only the thread that owns the list calls these (win_watchfor runs on the
//   Lisp thread that is about to wait).
#include <atomic>

#include "kernel/os/descriptor_io.h"
#include "kernel/os/pipe_io.h"
#include "kernel/os/pseudofd_table.h"
#include "kernel/os/socket_watch.h"
#include "kernel/os/sockets.h"
#include "platform/win32_sync.h"
#include "platform/win32_threads.h"
#include "threadctl.h"

extern "C" {
void zyl_event_watch(HANDLE handle, int reset, lisp_obj thread);
void zyl_event_always_signalled(lisp_obj thread);
}

namespace {

std::atomic<HANDLE> always_signalled{nullptr};

HANDLE always_signalled_event() {
  HANDLE h = always_signalled.load(std::memory_order_acquire);
  if (h != nullptr) return h;
  HANDLE fresh = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  if (always_signalled.compare_exchange_strong(h, fresh, std::memory_order_acq_rel)) return fresh;
  CloseHandle(fresh);  // another thread made it first
  return h;
}

}  // namespace

extern "C" void zyl_event_watch(HANDLE handle, int reset, lisp_obj thread) {
  threadctl* r = threadctl_from_object(thread);
  if (reset) {
    r->event_watch_count = 0;
    return;
  }
  if (r->event_watch_count < 0 || r->event_watch_count >= THREADCTL_EVENT_WATCH_MAX) return;
  r->event_watch_list[r->event_watch_count++] = handle;
}

extern "C" void zyl_event_always_signalled(lisp_obj thread) { zyl_event_watch(always_signalled_event(), 0, thread); }

extern "C" intptr_t win_watchfor(intptr_t fd, intptr_t thread) {
  lisp_obj t = static_cast<lisp_obj>(thread);
  if (fd == -10000) {
    zyl_event_watch(nullptr, 1, t);
    threadctl_from_object(t)->socket_event_count = 0;
    return 0;
  }
  int64_t index = fd < 0 ? ~fd : fd;
  if (index < 0 || index >= PSEUDOFD_TABLE_SIZE) return 0;
  pseudofd_entry* e = pseudofd_entry_at(index);
  if (e != nullptr && e->kind == pseudofd_crt) {
    HANDLE h = crt_watch_event(static_cast<int>(index), *e, fd < 0);
    if (h != nullptr) zyl_event_watch(h, 0, t);
    else zyl_event_always_signalled(t);
    return 0;
  }
  if (e != nullptr && e->kind == pseudofd_socket) {
    // The thread is about to sleep on the socket's events: the watcher
    // reports the condition again (at once when it already holds).
    socket_watch_rearm(static_cast<int>(index), fd < 0 ? kWatchWrite : kWatchRead);
    watch_for_socket_activity(ipc_os_fd(static_cast<int>(index)), fd < 0);
    return 0;
  }
  if (e == nullptr || e->kind != pseudofd_pipe) return 0;
  if (std::atomic_ref<uint16_t>(e->flags).load(std::memory_order_acquire) & kPipeEnded) {
    zyl_event_always_signalled(t);
    return 0;
  }
  if (HANDLE ready = pipe_wake_event(*e)) zyl_event_watch(ready, 0, t);
  return 0;
}
