// The tray icon. See tray_icon.h for the invariants.
#include "launcher/tray_icon.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "launcher/launcher_state.h"
#include "launcher/redirection.h"

namespace {

// Keeps one notification-area icon in step with a window and turns clicks in its popup menu into
// window actions. Adding, switching to the console's look, refreshing and removing each set or
// read the shared window, icon and tip under one mutex, then send them to the shell through the
// same helper. The outcome lands in the icon state, which decides whether the next refresh
// modifies, adds or gives up, and how soon the timer asks again.
constexpr UINT kIconCallbackMessage = 1035;
constexpr const char* kConsoleTip = "Vantrel CL Console";

std::mutex tray_mutex;
HWND icon_window = nullptr;  // under tray_mutex
HICON icon = nullptr;        // under tray_mutex
std::string tip;             // under tray_mutex
// Written only with tray_mutex held, so check-then-set sequences are consistent; atomic so that
// tray_icon_state can read it without the lock.
std::atomic<int> icon_state{0};

// Expects tray_mutex held.
BOOL notify(DWORD operation) {
  NOTIFYICONDATAA d{};
  d.cbSize = sizeof d;
  d.hWnd = icon_window;
  d.uID = 1;
  d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  d.uCallbackMessage = kIconCallbackMessage;
  d.hIcon = icon;
  // The structure starts zeroed and the copy stops one byte short, so a longer tip is cut but
  // stays terminated.
  std::strncpy(d.szTip, tip.c_str(), sizeof d.szTip - 1);
  return Shell_NotifyIconA(operation, &d);
}

std::string title_setting() {
  return launcher_config.console_title ? *launcher_config.console_title
                                       : std::string("Vantrel Common Lisp Console");
}

// The format must hold exactly one %s; a result over 511 characters is truncated.
std::string with_name(const char* format) {
  char text[512];
  std::snprintf(text, sizeof text, format, launcher_config.session_name.c_str());
  return text;
}

}  // namespace

int tray_icon_state() { return icon_state.load(std::memory_order_relaxed); }

void add_tray_icon(void* instance, void* window) {
  std::lock_guard<std::mutex> lock(tray_mutex);
  tip = title_setting();
  icon_window = static_cast<HWND>(window);
  icon = LoadIconA(static_cast<HINSTANCE>(instance), "ZYLICON");
  if (icon == nullptr) icon = LoadIconA(nullptr, IDI_APPLICATION);
  icon_state.store(notify(NIM_ADD) ? 1 : 0, std::memory_order_relaxed);
}

int remove_tray_icon(HWND) {
  std::lock_guard<std::mutex> lock(tray_mutex);
  if (icon_state.load(std::memory_order_relaxed) == 0 || !notify(NIM_DELETE)) return 0;
  icon_state.store(-1, std::memory_order_relaxed);
  return 1;
}

void kill_tray_icon(void* window) { remove_tray_icon(static_cast<HWND>(window)); }

void tray_icon_console(HINSTANCE instance, HWND window) {
  std::lock_guard<std::mutex> lock(tray_mutex);
  tip = kConsoleTip;
  icon_window = window;
  // A failed load keeps the icon that add_tray_icon chose; the stock icon is used only when there
  // is none at all.
  if (HICON console_icon = LoadIconA(instance, "RZYLCONICON")) icon = console_icon;
  if (icon == nullptr) icon = LoadIconA(nullptr, IDI_APPLICATION);
  bool shown = icon_state.load(std::memory_order_relaxed) != 0;
  icon_state.store(notify(shown ? NIM_MODIFY : NIM_ADD) ? 1 : 0, std::memory_order_relaxed);
}

void tray_refresh(HWND) {
  {
    std::lock_guard<std::mutex> lock(tray_mutex);
    int state = icon_state.load(std::memory_order_relaxed);
    // Returning here also skips tray_set_timer, so a removed icon does not rearm the timer.
    if (state < 0) return;
    BOOL ok = FALSE;
    if (state != 0) ok = notify(NIM_MODIFY);
    // A failed modify falls back to an add: state 1 tries both, state 0 goes straight to the add.
    if (state == 0 || !ok) ok = notify(NIM_ADD);
    icon_state.store(ok ? 1 : 0, std::memory_order_relaxed);
  }
  // Called after the block has released tray_mutex, since tray_set_timer locks it again and the
  // mutex is not recursive.
  tray_set_timer();
}

void tray_set_timer() {
  HWND window;
  {
    std::lock_guard<std::mutex> lock(tray_mutex);
    window = icon_window;
  }
  if (window == nullptr) return;
  // Timer periods are milliseconds: a shown icon is refreshed after 40 seconds, a missing one
  // retried after 20.
  SetTimer(window, TRAY_TIMER_ID, icon_state.load(std::memory_order_relaxed) != 0 ? 40000 : 20000,
           nullptr);
}

HMENU tray_menu() {
  HMENU menu = CreatePopupMenu();
  AppendMenuA(menu, MF_STRING, TRAY_SHOW_CONSOLE, "Show Console");
  AppendMenuA(menu, MF_STRING, TRAY_HIDE_CONSOLE, "Hide Console");
  if (!launcher_config.no_interrupt_item) {
    AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuA(menu, MF_STRING, TRAY_INTERRUPT, with_name("Interrupt %s").c_str());
  }
  AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
  HMENU exit_menu = CreatePopupMenu();
  bool exit_disabled = __atomic_load_n(&launcher_config.tray_exit_disabled, __ATOMIC_RELAXED) != 0;
  AppendMenuA(exit_menu, MF_STRING | (exit_disabled ? MF_GRAYED | MF_DISABLED : 0), TRAY_EXIT_YES,
              with_name("Yes, exit %s").c_str());
  AppendMenuA(exit_menu, MF_STRING, TRAY_EXIT_NO, with_name("No, do not exit %s").c_str());
  AppendMenuA(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(exit_menu), with_name("Exit %s").c_str());
  return menu;
}

void tray_menu_track(HWND window) {
  HMENU menu = tray_menu();
  POINT at;
  GetCursorPos(&at);
  // Without the foreground, the popup would not close when the user clicks elsewhere.
  SetForegroundWindow(window);
  UINT choice = static_cast<UINT>(TrackPopupMenu(
      menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr));
  // Destroys the attached exit submenu too. A dismissed menu gives choice 0, which falls to the
  // default case.
  DestroyMenu(menu);
  switch (choice) {
    case TRAY_SHOW_CONSOLE:
      ShowWindow(window, SW_SHOWNORMAL);
      SetForegroundWindow(window);
      break;
    case TRAY_HIDE_CONSOLE:
      ShowWindow(window, SW_HIDE);
      break;
    case TRAY_INTERRUPT:
      launcher_interrupt();
      break;
    case TRAY_EXIT_YES:
      PostMessageA(window, WM_CLOSE, 1, 0);
      break;
    default:
      break;
  }
}
