// The launcher's process-wide state: its settings, the bound kernel entries
// and the records it shares with the kernel.
//
// Invariants:
// - Everything here is set on the starting thread before the kernel is
//   entered and lives until the process ends; the kernel keeps pointers to
//   the records and to some settings.
// - After the hand-over the kernel may read and write the settings it reaches
//   through the start-up block as whole words; the launcher only reads them.
#pragma once
#include <string>

#include "launcher/command_line.h"
#include "launcher_contract.h"
#include "platform/win32.h"

// The 25 kernel exports, bound by name, and the session object.
struct kernel_binding {
  HMODULE module = nullptr;
  zyl_session* session = nullptr;
  void* entries[kernel_export_count] = {};

  template <typename F>
  F entry(kernel_export_index i) const {
    return reinterpret_cast<F>(entries[i]);
  }
};

extern launcher_settings launcher_config;
extern kernel_binding launcher_kernel;
extern redir_record launcher_redir;
extern pseudofd_entry launcher_pseudofd_table[PSEUDOFD_TABLE_SIZE];

// Non-zero: started by a host program; the launcher ends only the calling
// thread, never the process.
extern int launcher_hosted;
// The thread that ran the start-up (0 until known).
extern DWORD launcher_main_thread_id;
// The splash window while it exists (it lives on its own thread).
extern HWND launcher_splash_window;
// The Lisp's exit status and end flag, for a console main loop.
extern unsigned launcher_lisp_exit_status;
extern int launcher_lisp_done;

// Ends the launcher: the process (output flushed first), or only the calling
// thread when hosted.
[[noreturn]] void end_launcher(int status);

// A message box in this headless build: the text on standard error, prefixed
// by its caption.
void launcher_message_box(const std::string& text, const char* caption);
