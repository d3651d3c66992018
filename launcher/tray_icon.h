// The console's notification-area ("tray") icon and its menu.
//
// Invariants:
// - The icon state is 0 (not shown: the last add failed), positive (shown)
//   or -1 (removed for good: no refresh brings it back); it is an atomic,
//   since the kernel adds and removes the icon from Lisp threads.
// - Icon, tip and window are under the tray's mutex; Shell_NotifyIconA is
//   called with it held, so operations from two threads never interleave.
// - The menu and the timer belong to the main thread.
#pragma once
#include "platform/win32.h"
#include "platform/win32_windows.h"

inline constexpr UINT_PTR TRAY_TIMER_ID = 385;
inline constexpr UINT TRAY_SHOW_CONSOLE = 1024;
inline constexpr UINT TRAY_HIDE_CONSOLE = 1025;
inline constexpr UINT TRAY_INTERRUPT = 1026;
inline constexpr UINT TRAY_EXIT_YES = 1027;
inline constexpr UINT TRAY_EXIT_NO = 1028;

// Start-up block words 4 and 5.
void add_tray_icon(void* instance, void* window);
void kill_tray_icon(void* window);
// 1 when the icon was shown and is now removed, else 0.
int remove_tray_icon(HWND window);
void tray_icon_console(HINSTANCE instance, HWND window);
void tray_refresh(HWND window);
void tray_set_timer();
void tray_menu_track(HWND window);
// The popup menu as the tray shows it (the caller destroys it).
HMENU tray_menu();
int tray_icon_state();
