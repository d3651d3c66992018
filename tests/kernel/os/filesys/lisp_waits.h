// The redirection record's wait hooks (as the launcher binds them) and a
// lock event for the test world's thread, so that thread operation 35 can
// sleep in the thread's I/O wait; undone at the end of the scope.
#pragma once
#include "kernel/os/descriptor_io.h"
#include "kernel/startup/kernel_entry.h"
#include "platform/win32_sync.h"
#include "platform/win32_threads.h"
#include "threadctl.h"

extern "C" {
intptr_t zyl_message_peek_loop(int);
intptr_t zyl_process_single_event(void);
intptr_t win_waitsigio(intptr_t, intptr_t, intptr_t, intptr_t);
}

class lisp_wait_hooks {
 public:
  explicit lisp_wait_hooks(threadctl* r) : r_(r) {
    redir->win_watchfor = win_watchfor;
    redir->win_waitsigio = win_waitsigio;
    redir->single_event_hook = zyl_process_single_event;
    redir->message_peek_hook = zyl_message_peek_loop;
    r_->lockid = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  }
  ~lisp_wait_hooks() {
    r_->socket_event_count = 0;
    r_->event_watch_count = 0;
    CloseHandle(r_->lockid);
    r_->lockid = nullptr;
  }

 private:
  threadctl* r_;
};
