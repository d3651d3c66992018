// Console mode's main loop. See console_main_loop.h for the invariants.
#include "launcher/console_main_loop.h"

#include <cstdio>

#include "launcher/console_pipes.h"
#include "launcher/console_window.h"
#include "launcher/launcher_state.h"
#include "launcher/redirection.h"
#include "launcher/splash_window.h"
#include "launcher/terminal_view.h"
#include "launcher/tray_icon.h"

namespace {

// Runs the console window on the main thread while a second thread runs the Lisp, and ends the
// launcher with the Lisp's status. The loop waits on the Lisp thread, the output event and the
// message queue, and passes output to the window as it arrives. The Lisp thread reports back
// through the exit status and the done flag, then posts a message to wake the loop. The pipe pair,
// the window and the main thread id must be set up before that thread starts, because it and the
// loop rely on them.
constexpr LPARAM kThreadExitQuit = 0x999;

// The acquire pairs with the release store of the flag, so a reader that sees it set also sees the
// exit status stored before it.
int lisp_done() { return __atomic_load_n(&launcher_lisp_done, __ATOMIC_ACQUIRE); }

DWORD WINAPI_lisp_thread_body(LPVOID) {
  // Static, so the address handed to lisp_init stays valid after this function returns.
  static lisp_startup_block block = console_startup_block();
  __atomic_store_n(&launcher_redir.lisp_thread_id, GetCurrentThreadId(), __ATOMIC_RELAXED);
  int status = launcher_call_lisp_init(&block);
  // lisp_init returned instead of ending the thread through the exit hook.
  __atomic_store_n(&launcher_lisp_exit_status, static_cast<unsigned>(status), __ATOMIC_RELAXED);
  __atomic_store_n(&launcher_lisp_done, 1, __ATOMIC_RELEASE);
  // The loop may be asleep without a time limit and does not wait on the flag itself; the message
  // makes it come round and test it.
  if (launcher_main_thread_id) PostThreadMessageA(launcher_main_thread_id, WM_USER, 0, 0);
  return 0;
}

// The first setting that applies wins: minimized, then hidden, then shown without activation;
// otherwise the caller's value is used.
int show_command_for(int winmain_show) {
  const launcher_settings& s = launcher_config;
  if (s.start_minimized) return SW_SHOWMINNOACTIVE;
  if (s.start_hidden) return SW_HIDE;
  if (s.show_no_activate) return SW_SHOWNOACTIVATE;
  return winmain_show;
}

void set_close_item(HWND frame, bool enabled) {
  if (HMENU menu = GetSystemMenu(frame, FALSE))
    EnableMenuItem(menu, SC_CLOSE, MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED | MF_DISABLED));
}

void write_line(const char* text) {
  console_output(text, std::char_traits<char>::length(text));
}

void drain_everything() {
  while (drain_console_output() > 0) {
  }
}

[[noreturn]] void leave(int status) {
  terminal_view_finish();
  if (auto shutdown = launcher_kernel.entry<ipc_shutdown_fn>(kx_ipc_shutdown)) shutdown();
  remove_tray_icon(launcher_console.frame);
  end_launcher(status);
}

// A WM_QUIT other than the exit hook's: the window went away.
[[noreturn]] void window_quit(const MSG& msg) {
  // A zero thread id means that no Lisp thread is being waited for, so the quit message's own code
  // is used.
  bool running = !lisp_done() && __atomic_load_n(&launcher_redir.lisp_thread_id, __ATOMIC_RELAXED) != 0;
  leave(running ? 1 : static_cast<int>(msg.wParam));
}

}  // namespace

void console_loop_message(MSG& msg) {
  if (msg.message == WM_KEYDOWN && msg.wParam == 'A' && (GetKeyState(VK_CONTROL) & 0x8000)) {
    SendMessageA(msg.hwnd, EM_SETSEL, 0, -1);
    return;
  }
  // Windows uses the low four bits of an SC_ command internally, so they are masked off before
  // comparing.
  if (msg.message == WM_SYSCOMMAND && (msg.wParam & 0xFFF0) == SC_CLOSE) {
    // Read afresh for each close request, since the start-up block gives the kernel a pointer to
    // this field.
    int mode = __atomic_load_n(&launcher_config.close_button_mode, __ATOMIC_RELAXED);
    if (mode == 1) return;
    if (mode == 2) msg.wParam = SC_MINIMIZE;
  }
  TranslateMessage(&msg);
  DispatchMessageA(&msg);
}

// The setting fields are handed out as pointers into launcher_config, so a write through the block
// changes what the launcher itself reads.
lisp_startup_block console_startup_block() {
  launcher_settings& s = launcher_config;
  lisp_startup_block b{};
  b.console_window = launcher_console.frame;
  b.disable_tray_exit = &s.tray_exit_disabled;
  b.disable_close_button = &s.close_button_mode;
  b.instance = launcher_console.instance;
  b.start_tray_icon = add_tray_icon;
  b.kill_tray_icon = kill_tray_icon;
  b.scriptfd = &s.startup_fd;
  b.minimize_state = &s.minimize_state;
  b.console_max = &s.console_limit;
  b.console_shrink_slop = &s.console_trim;
  b.running_on_win9x = &s.win9x;
  return b;
}

void console_main_loop(HINSTANCE instance, const std::string& image_path) {
  launcher_console.title = console_title(image_path);
  console_pipe_pair& pair = console_pipe_pairs[0];
  pair.create(CreateMutexA(nullptr, FALSE, nullptr));
  HANDLE output_event = pair.output_event();
  extern int launcher_winmain_show_command();
  HWND frame = create_console_window(instance, launcher_console.title, true,
                                     show_command_for(launcher_winmain_show_command()),
                                     launcher_interrupt, console_frame_proc2, 0);
  launcher_redir.console_window = frame;
  if (frame && launcher_config.close_button_mode == 1) set_close_item(frame, false);
  launcher_main_thread_id = GetCurrentThreadId();
  DWORD lisp_id = 0;
  HANDLE thread = CreateThread(nullptr, 0, WINAPI_lisp_thread_body, nullptr, 0, &lisp_id);
  if (thread == nullptr) {
    launcher_message_box("could not start the Lisp thread", "lisp");
    end_launcher(1);
  }
  // The thread stores the same id itself; whichever store comes first, the id is known early to
  // both sides.
  __atomic_store_n(&launcher_redir.lisp_thread_id, lisp_id, __ATOMIC_RELAXED);
  if (frame && launcher_config.tray_icon) add_tray_icon(instance, frame);
  terminal_view_start(frame, launcher_console.edit, frame != nullptr);

  bool watch_output = true;
  bool quit = false;
  for (;;) {
    HANDLE handles[2] = {thread, output_event};
    DWORD count = watch_output ? 2 : 1;
    // With quit or the done flag set, the wait is skipped and this value leads straight to the
    // thread-ended path.
    DWORD r = WAIT_OBJECT_0;
    if (!quit && !lisp_done()) {
      // Standard output is written once the loop is about to sleep, not
      // after every piece drained.
      r = MsgWaitForMultipleObjects(count, handles, FALSE, 0, QS_ALLINPUT);
      if (r == WAIT_TIMEOUT && watch_output && console_output_waiting()) {
        r = WAIT_OBJECT_0 + 1;  // the rest of what the last drain took
      } else if (r == WAIT_TIMEOUT) {
        terminal_view_flush();
        r = MsgWaitForMultipleObjects(count, handles, FALSE, INFINITE, QS_ALLINPUT);
      }
    }
    // This test must precede the output test: with only the thread watched, count is 1 and a
    // message also returns WAIT_OBJECT_0 + 1.
    if (r == WAIT_OBJECT_0 + count) {
      MSG msg;
      // Empties the queue, because the wait wakes for newly arrived input and not for messages an
      // earlier peek left behind.
      while (!quit && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
          if (msg.lParam == kThreadExitQuit) quit = true;
          else window_quit(msg);
          continue;
        }
        console_loop_message(msg);
      }
      continue;
    }
    if (r == WAIT_OBJECT_0 + 1) {
      if (drain_console_output() < 0) watch_output = false;
      continue;
    }
    // The Lisp thread ended, or the done flag is set.
    CloseHandle(thread);
    thread = nullptr;
    __atomic_store_n(&launcher_redir.lisp_thread_id, 0u, __ATOMIC_RELAXED);
    if (lisp_done() || quit) break;
    // The thread ended without the done flag, so another Lisp thread may carry on. A null handle
    // means there is none; a valid one becomes the thread to wait for and is closed here in its
    // turn.
    auto find = launcher_kernel.entry<find_lisp_thread_handle_fn>(kx_find_lisp_thread_handle);
    uint32_t other_id = 0;
    HANDLE other = find ? find(&other_id) : nullptr;
    if (other == reinterpret_cast<HANDLE>(-1)) {
      drain_everything();
      write_line("Internal failure can't get handle on lisp process\n");
      // Keeps the window up so that the message can be read.
      launcher_config.keep_console_open = 1;
      break;
    }
    if (other == nullptr) break;
    thread = other;
    __atomic_store_n(&launcher_redir.lisp_thread_id, other_id, __ATOMIC_RELAXED);
  }

  // The loop can end with output still buffered, since the thread's handle comes before the output
  // event in the wait; draining first puts that output ahead of the report.
  drain_everything();
  terminal_view_lisp_ended();
  launcher_console.lisp_ended = true;
  close_splash_window();
  unsigned status = __atomic_load_n(&launcher_lisp_exit_status, __ATOMIC_RELAXED);
  char report[96];
  std::snprintf(report, sizeof report, "\n<The Lisp process exited with status %d (0x%x)>\n",
                static_cast<int>(status), status);
  write_line(report);
  if (frame) set_close_item(frame, true);
  terminal_view_finish();
  // Status 1 keeps the window by default but not in makefile mode; status 0 keeps it only when
  // keep_console_open is set.
  bool keep = launcher_config.keep_console_open || (status != 0 && !launcher_config.makefile_mode);
  if (keep && frame && launcher_console.window_exists && !launcher_console.input_ended) {
    ShowWindow(frame, SW_RESTORE);
    pump_messages(true);
    if (auto free_heaps = launcher_kernel.entry<free_heaps_fn>(kx_free_heaps)) free_heaps(1);
  }
  leave(static_cast<int>(status));
}
