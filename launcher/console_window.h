// The console window of console mode: a frame ("ParvelFrame") holding a
// multi-line edit child that shows what the Lisp writes to its console
// descriptors and hands each entered line to the Lisp's console input.
//
// Invariants:
// - Everything here runs on the thread that created the window (the main
//   thread); other threads reach it only by posting or sending messages.
// - Output is inserted at the input mark, so it lands before input typed but
//   not yet entered; entered text goes to the pair's input buffer whole and
//   in order, however long its lines.
// - The settings the kernel may change (limit, trim, modes, close request)
//   are read with relaxed atomic loads.
#pragma once
#include <cstddef>
#include <string>

#include "platform/win32.h"
#include "platform/win32_windows.h"

// The launcher's own frame messages.
inline constexpr UINT CONSOLE_APPEND_MESSAGE = 1034;
inline constexpr UINT CONSOLE_TRAY_MESSAGE = 1035;
inline constexpr UINT CONSOLE_HIDE_ON_MINIMIZE_MESSAGE = 1036;
inline constexpr UINT CONSOLE_TRAY_CONSOLE_ICON_MESSAGE = 1037;
inline constexpr UINT CONSOLE_TRAY_TIMER_MESSAGE = 1038;
// From the terminal view: standard input has ended.
inline constexpr UINT CONSOLE_INPUT_ENDED_MESSAGE = WM_APP + 0x101;

struct console_window_state {
  HWND frame = nullptr;
  HWND edit = nullptr;
  HINSTANCE instance = nullptr;
  WNDPROC saved_edit_procedure = nullptr;
  bool window_exists = false;
  bool post_quit = false;
  bool pump_exit = false;
  int hide_on_minimize = 0;
  size_t input_mark = 0;
  bool last_was_cr = false;  // console_output's state across calls
  // Cleared when a close is turned into a request to the Lisp, which may set
  // it again (its address goes to the kernel).
  int close_request = 1;
  bool input_ended = false;
  bool lisp_ended = false;
  std::string title;
};

extern console_window_state launcher_console;

// "Vantrel Common Lisp Console - [image]" or the +t text, at most 1023
// characters.
std::string console_title(const std::string& image_path);

// Creates frame and edit child and shows them; the frame, or null.
HWND create_console_window(HINSTANCE instance, const std::string& title, bool post_quit,
                           int show_command, void (*interrupt)(void), WNDPROC second_procedure,
                           DWORD ex_style);

LRESULT console_frame_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
LRESULT console_frame_proc2(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
LRESULT console_edit_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// Inserts text at the input mark, trimming the front past the limit.
void console_append(const char* text);
// The main thread's console writes: NULs dropped, a CR before each lone LF;
// the bytes also go to the terminal view.
void console_output(const char* text, size_t n);
// Shows pending output in the window (and the terminal), a bounded piece at
// a time: the bytes taken from the pair at once (without copying) are shown
// over as many calls as they need. The count shown, 0 when nothing was
// pending, or -1 once the pair is closed and empty.
int64_t drain_console_output();
// Output taken from the pair by a drain is still to be shown.
bool console_output_waiting();
// Dispatches until WM_QUIT, or with until_close until a dispatched message
// set the pump-exit flag.
void pump_messages(bool until_close);
