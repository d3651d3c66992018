// What the window registry and the files beside it (edit control, menus,
// notify icons, headless GDI) share inside the platform library.
//
// Invariants:
// - window_side_data_gone runs once per window, after it left the registry
//   and with no registry lock held; it drops everything keyed by the window.
#pragma once
#include "platform/win32_windows.h"

namespace platform {

// The built-in "EDIT" class's procedure (edit_control.cpp).
LRESULT edit_control_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// A fresh system menu (menus.cpp).
HMENU new_system_menu();
// The window's system menu, made on first use (windows.cpp).
HMENU window_system_menu(HWND window, bool revert);
// The client size of a window; false for no window (windows.cpp).
bool window_client_size(HWND window, int* width, int* height);
// EndPaint marks the window painted (windows.cpp).
void window_painted(HWND window);
// The calling thread took a message from its queue (key_state.cpp).
void key_state_note(const MSG& message);
// Per-window data of the edit control, menus, GDI and icons is dropped.
void window_side_data_gone(HWND window, HMENU system_menu);
void edit_control_gone(HWND window);
void gdi_window_gone(HWND window);
void notify_icons_window_gone(HWND window);

}  // namespace platform
