// Lisp's controls of the launcher's console window: show and hide, the close
// button, the tray icon, the minimize and maximize boxes, the character
// limit and the title.
//
// Invariants:
// - Each control is a no-op (result 0) when the redirection record holds no
//   console window; a missing start-up block word is skipped, never followed.
// - The window belongs to the launcher's main thread: changes reach its
//   procedure as sent messages, so any Lisp thread may call these.
// - The launcher's settings reached through the start-up block are written
//   with relaxed atomic stores, as the launcher reads them with relaxed loads.
#include <algorithm>
#include <cstdint>

#include "kernel/startup/kernel_entry.h"
#include "launcher_contract.h"
#include "platform/win32.h"
#include "platform/win32_windows.h"

namespace {

HWND console() { return redir ? static_cast<HWND>(redir->console_window) : nullptr; }

void store(int* setting, int value) {
  if (setting) __atomic_store_n(setting, value, __ATOMIC_RELAXED);
}

void set_close_item(HWND window, bool enabled) {
  if (HMENU menu = GetSystemMenu(window, FALSE))
    EnableMenuItem(menu, SC_CLOSE, MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED | MF_DISABLED));
}

}  // namespace

extern "C" {

int64_t sy_maybe_show_console(int64_t show) {
  HWND w = console();
  if (w == nullptr) return 0;
  ShowWindow(w, static_cast<int>(show));
  if (show) {
    BringWindowToTop(w);
    SetForegroundWindow(w);
  }
  return 0;
}

int64_t sy_maybe_disable_close_button(int64_t mode) {
  HWND w = console();
  if (w == nullptr) return 0;
  set_close_item(w, mode != 1);
  store(lisp_disable_close_button, static_cast<int>(mode));
  return 0;
}

int64_t sy_maybe_enable_close_button(void) {
  HWND w = console();
  if (w == nullptr) return 0;
  set_close_item(w, true);
  store(lisp_disable_close_button, 0);
  return 0;
}

int64_t sy_tray_icon_control(int64_t on) {
  HWND w = console();
  if (w == nullptr) return 0;
  if (on) {
    if (start_lisp_tray_icon) start_lisp_tray_icon(lisp_ourhInstance, w);
  } else if (kill_lisp_tray_icon) {
    kill_lisp_tray_icon(w);
  }
  return 0;
}

int64_t sy_maybe_set_minmax_state(int64_t which, int64_t on) {
  HWND w = console();
  if (w == nullptr) return 0;
  auto style = static_cast<DWORD>(GetWindowLongA(w, GWL_STYLE));
  if (!(style & WS_SYSMENU)) return 0;
  DWORD bit = which == 1 ? WS_MINIMIZEBOX : WS_MAXIMIZEBOX;
  style = on ? (style | bit) : (style & ~bit);
  SetWindowLongA(w, GWL_STYLE, static_cast<LONG>(style));
  SendMessageA(w, WM_NCPAINT, 0, 0);
  if (which == 1) store(lisp_minimize_state, static_cast<int>(on));
  return 0;
}

int64_t sy_maybe_set_console_size(int64_t chars) {
  if (console() == nullptr || lisp_running_on_win9x == nullptr ||
      __atomic_load_n(lisp_running_on_win9x, __ATOMIC_RELAXED) != 0)
    return 0;
  int limit = static_cast<int>(std::clamp<int64_t>(chars, 2000, INT32_MAX));
  store(lisp_console_max, limit);
  store(lisp_console_shrink_slop, static_cast<int>(int64_t{limit} * 15 / 100));
  return 0;
}

int64_t sy_maybe_set_console_title(const char* text) {
  HWND w = console();
  if (w == nullptr || text == nullptr) return 0;
  SetWindowTextA(w, text);
  return 0;
}

}  // extern "C"
