// Test-only view of the headless window layer: what a screen would show
// (show state, text, styles, pixels, icons in the notification area, text
// drawn), the running window timers, and the scripted answers that a user
// or the shell would give (menu choices, refused icon operations).
//
// Invariants:
// - Reading never changes window state; scripts are consumed one per call
//   they answer, in the order given.
// - Nothing here is used by the system itself.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32_windows.h"

namespace platform {

struct window_state {
  bool exists = false;
  bool visible = false;
  bool minimized = false;
  bool at_bottom = false;
  bool foreground = false;
  LONG_PTR style = 0;
  LONG_PTR ex_style = 0;
  std::string text;
  RECT rect{};
};

void window_test_state(HWND window, window_state* out);
// True with the elapse when the window has a timer of that id.
bool window_test_timer(HWND window, UINT_PTR id, UINT* elapse);

// The next TrackPopupMenu calls answer these ids in turn (0: dismissed).
void menu_test_script_choices(const std::vector<UINT>& ids);
// The menu the last TrackPopupMenu showed, one item a line:
// "<id> <text>[ grayed][ disabled]", "-" for a separator, a submenu's items
// indented by two blanks after its own line.
std::string menu_test_last_tracked();
std::string menu_test_describe(HMENU menu);

// The next `count` Shell_NotifyIconA calls of `operation` fail.
void notify_test_script_failures(DWORD operation, int count);
struct notify_icon_state {
  bool present = false;
  HICON icon = nullptr;
  std::string tip;
  UINT callback_message = 0;
  int operations = 0;  // calls made for this icon, failed ones included
};
notify_icon_state notify_test_icon(HWND window, UINT id);
void notify_test_reset();

// The name of a resource icon or bitmap handle ("" for none), or of a system
// one ("#32512").
std::string icon_test_name(HICON icon);

// A framebuffer pixel (0x00RRGGBB) of the window's client area, or -1 outside.
int64_t gdi_test_pixel(HWND window, int x, int y);
// Text drawn with TextOutA on the window since its creation, with its place
// and alignment, "x,y,align:text" a line.
std::string gdi_test_text(HWND window);
// Entries of a palette made by CreatePalette (empty for none).
std::vector<PALETTEENTRY> gdi_test_palette(HPALETTE palette);

}  // namespace platform
