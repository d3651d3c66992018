// The Lisp thread's waits for descriptors and messages: the single-event
// hook (sleep in md_io_wait until the lock, a watched event, a child or a
// socket event is signalled), the message-peek hook, and win_waitsigio,
// which runs both through the redirection record.
//
// Invariants:
// - Both hooks run on the waiting Lisp thread with its heap released; they
//   touch only that thread's record and its message queue.
// - No message is pumped while a collection runs; a WM_QUIT ends the
//   process through lisp_exit(0).
// - Every peek ends by asking for a pending remote command.
#include <cstdint>

#include "kernel/gc/scavenger/gs_globals.h"
#include "kernel/os/descriptor_io.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "kernel/startup/kernel_entry.h"
#include "kernel/threads/os_locks.h"
#include "kernel/threads/stop_the_world.h"
#include "launcher_contract.h"
#include "platform/win32_messages.h"
#include "threadctl.h"

extern __thread uint64_t lisp_thread_block_slot __attribute__((tls_model("initial-exec")));

extern "C" int check_pending_remote_command(void);

namespace {

void dispatch(MSG& msg) {
  if (msg.message == WM_QUIT) lisp_exit(0);
  TranslateMessage(&msg);
  DispatchMessageA(&msg);
}

}  // namespace

extern "C" intptr_t zyl_message_peek_loop(int mode) {
  if (InScavenge || GsInGlobalGc) return 0;
  MSG msg;
  if (mode == 0) {
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) dispatch(msg);
  } else if (mode == 8 && redir != nullptr && redir->pump_windows != nullptr) {
    // Fixnum 1: passes over the launcher's windows until one finds nothing.
    for (bool found = true; found;) {
      found = false;
      for (void** w = redir->pump_windows; *w != nullptr; ++w)
        while (PeekMessageA(&msg, static_cast<HWND>(*w), 0, 0, PM_REMOVE)) {
          found = true;
          dispatch(msg);
        }
    }
  }
  check_pending_remote_command();
  return 0;
}

extern "C" intptr_t zyl_process_single_event(void) {
  uint64_t block = lisp_thread_block_slot;
  if (block == 0) return 0;
  if (uint64_t pending = interrupt_pending_p()) return static_cast<intptr_t>(pending);
  md_io_wait(threadctl_from_block(block));
  return 0;
}

extern "C" intptr_t win_waitsigio(intptr_t a, intptr_t, intptr_t, intptr_t) {
  if (redir != nullptr) {
    if (redir->single_event_hook) redir->single_event_hook();
    if (redir->message_peek_hook) redir->message_peek_hook(static_cast<int>(a));
  }
  return a;
}

// The native ends of the runtime entries mpwatchfor and mpwaitsigio: the
// launcher's hooks when it bound them, else the kernel's own, so a watch
// request is never dropped.
extern "C" intptr_t c_mpwatchfor(intptr_t fd, intptr_t thread) {
  if (redir != nullptr && redir->win_watchfor != nullptr) redir->win_watchfor(fd, thread);
  else win_watchfor(fd, thread);
  return 0;
}
extern "C" intptr_t c_mpwaitsigio(intptr_t mode, intptr_t) {
  if (redir != nullptr && redir->win_waitsigio != nullptr) redir->win_waitsigio(mode, 0, 0, 0);
  else win_waitsigio(mode, 0, 0, 0);
  return mode;
}
