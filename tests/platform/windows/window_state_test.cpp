// Window state beyond messages: longs and subclassing, text and show state
// changed from another thread, menus as data with scripted choices, and the
// notification-area icon table.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/win32.h"
#include "platform/win32_windows.h"
#include "platform/window_test_hooks.h"

namespace {

// Checks what windows, menus, notification icons and timers hold after API calls, through the API
// itself and through test hooks. Windows from make_window share recording_proc, which appends to
// the two global vectors; both are emptied before each creation. The vectors have no lock and rely
// on the procedure running on the thread that owns the window, so the threaded test pumps messages
// there while another thread makes the calls. Menu choices and icon failures are scripted before
// the calls that use them up.
std::vector<UINT> seen;  // messages of the test window, on its owner
std::vector<WPARAM> sizes;

LRESULT recording_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  seen.push_back(m);
  if (m == WM_SIZE) sizes.push_back(wp);
  return DefWindowProcA(w, m, wp, lp);
}

// Answers one message itself and hands the others to the procedure saved in GWLP_USERDATA, so that
// slot must be filled before other messages arrive.
LRESULT subclass_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_USER + 7) return 77;
  auto old = reinterpret_cast<WNDPROC>(GetWindowLongPtrA(w, GWLP_USERDATA));
  return CallWindowProcA(old, w, m, wp, lp);
}

HWND make_window(DWORD style = WS_OVERLAPPEDWINDOW) {
  static bool registered = false;
  if (!registered) {
    WNDCLASSA c{};
    c.lpfnWndProc = recording_proc;
    // Room for two 8-byte values, at offsets 0 and 8.
    c.cbWndExtra = 16;
    c.lpszClassName = "WindowStateTest";
    registered = RegisterClassA(&c) != 0;
  }
  // Must come before the creation, or messages recorded while the window is made would be lost.
  seen.clear();
  sizes.clear();
  return CreateWindowExA(0, "WindowStateTest", "title", style, 10, 20, 300, 200, nullptr, nullptr,
                         nullptr, nullptr);
}

TEST(WindowState, LongsStylesAndSubclassing) {
  HWND w = make_window();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(SetWindowLongPtrA(w, 0, 1234), 0);
  EXPECT_EQ(SetWindowLongPtrA(w, 8, -5), 0);
  EXPECT_EQ(GetWindowLongPtrA(w, 0), 1234);
  EXPECT_EQ(GetWindowLongPtrA(w, 8), -5);
  // 0 is also a legal stored value, so only the last error, cleared here, shows the refusal.
  // Offset 9 plus 8 bytes would end at 17.
  SetLastError(0);
  EXPECT_EQ(GetWindowLongPtrA(w, 9), 0);  // past the class's 16 extra bytes
  EXPECT_EQ(GetLastError(), 1413u);
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongA(w, GWL_STYLE)), WS_OVERLAPPEDWINDOW);
  SetWindowLongA(w, GWL_STYLE, static_cast<LONG>(WS_OVERLAPPEDWINDOW & ~WS_MINIMIZEBOX));
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongA(w, GWL_STYLE)) & WS_MINIMIZEBOX, 0u);

  LONG_PTR old = SetWindowLongPtrA(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(subclass_proc));
  EXPECT_EQ(old, reinterpret_cast<LONG_PTR>(recording_proc));
  SetWindowLongPtrA(w, GWLP_USERDATA, old);
  EXPECT_EQ(SendMessageA(w, WM_USER + 7, 0, 0), 77);
  // Drops what earlier calls recorded, so the comparison below sees just the one message.
  seen.clear();
  SendMessageA(w, WM_USER + 8, 0, 0);
  EXPECT_EQ(seen, std::vector<UINT>{WM_USER + 8});  // passed on to the class procedure
  DestroyWindow(w);
  // The stored 1234 is gone with the window; a dead handle reads as 0.
  EXPECT_EQ(GetWindowLongPtrA(w, 0), 0);
}

TEST(WindowState, TextAndShowStateFromAnotherThreadReachTheOwner) {
  HWND w = make_window();
  std::atomic<bool> done{false};
  std::thread other([&] {
    SetWindowTextA(w, "changed elsewhere");
    ShowWindow(w, SW_SHOWMINNOACTIVE);
    ShowWindow(w, SW_RESTORE);
    ShowWindow(w, SW_HIDE);
    done = true;
  });
  MSG msg;
  // The owner must keep handling messages while the other thread works, since calls such as
  // SetWindowTextA send to it and wait. Joining first could block both threads for good. The 50 ms
  // limit lets the loop notice done when no message comes.
  while (!done) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    // PeekMessageA also delivers messages sent from other threads, so the fetched one needs no
    // dispatch here.
    PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE);
  }
  other.join();
  char text[64];
  EXPECT_EQ(GetWindowTextA(w, text, sizeof text), 17);
  EXPECT_STREQ(text, "changed elsewhere");
  // Three show commands leave two entries because hiding reports no size, and the creation left
  // none either.
  EXPECT_EQ(sizes, (std::vector<WPARAM>{SIZE_MINIMIZED, SIZE_RESTORED}));
  platform::window_state s;
  platform::window_test_state(w, &s);
  EXPECT_FALSE(s.visible);
  EXPECT_FALSE(s.minimized);
  EXPECT_EQ(GetWindowTextA(w, text, 4), 3);  // cut to the buffer, NUL-terminated
  EXPECT_STREQ(text, "cha");
  DestroyWindow(w);
}

TEST(WindowState, ShowCommandsAndPlacement) {
  HWND w = make_window();
  // The rows run in order on one window, so each starts from the state the previous one left:
  // SW_RESTORE meets a window that SW_SHOWMINIMIZED has just minimized.
  struct {
    int command;
    bool visible, minimized, foreground;
  } table[] = {
      {SW_SHOWNOACTIVATE, true, false, false}, {SW_SHOWMINNOACTIVE, true, true, false},
      {SW_SHOWNORMAL, true, false, true},       {SW_HIDE, false, false, false},
      {SW_SHOWMINIMIZED, true, true, true},     {SW_RESTORE, true, false, true},
  };
  for (const auto& row : table) {
    // Cleared for each row, so the foreground result comes from this command and not from an
    // earlier one.
    SetForegroundWindow(nullptr);
    ShowWindow(w, row.command);
    platform::window_state s;
    platform::window_test_state(w, &s);
    EXPECT_EQ(s.visible, row.visible) << row.command;
    EXPECT_EQ(s.minimized, row.minimized) << row.command;
    EXPECT_EQ(GetForegroundWindow() == w, row.foreground) << row.command;
  }
  // SWP_NOMOVE and SWP_NOSIZE make the four zeros ignored, so the rectangle keeps its left edge at
  // 10 and its width of 300.
  SetWindowPos(w, HWND_BOTTOM, 0, 0, 0, 0, SWP_SHOWWINDOW | SWP_NOACTIVATE | SWP_NOMOVE | SWP_NOSIZE);
  platform::window_state s;
  platform::window_test_state(w, &s);
  EXPECT_TRUE(s.at_bottom);
  EXPECT_EQ(s.rect.left, 10);
  EXPECT_EQ(s.rect.right - s.rect.left, 300);
  RECT client;
  ASSERT_TRUE(GetClientRect(w, &client));
  // The client area equals the full window size: no frame or caption is taken off, even with
  // WS_OVERLAPPEDWINDOW.
  EXPECT_EQ(client.right, 300);
  EXPECT_EQ(client.bottom, 200);
  // ShowWindow normally returns whether the window was visible before, which it was, so FALSE here
  // means the unknown command was refused.
  EXPECT_FALSE(ShowWindow(w, 99));
  DestroyWindow(w);
}

TEST(WindowState, ChildrenGoWithTheirParent) {
  HWND w = make_window();
  HWND child = CreateWindowExA(0, "EDIT", nullptr, WS_CHILD, 0, 0, 10, 10, w, nullptr, nullptr, nullptr);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(GetParent(child), w);
  DestroyWindow(w);
  EXPECT_FALSE(IsWindow(child));
}

TEST(Menus, SystemMenuCloseItemAndScriptedChoices) {
  HWND w = make_window();
  HMENU system = GetSystemMenu(w, FALSE);
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(GetSystemMenu(w, FALSE), system);
  // EnableMenuItem returns the state before the call, so each call here also checks what the last
  // one set. An unknown item gives -1.
  EXPECT_EQ(EnableMenuItem(system, SC_CLOSE, MF_BYCOMMAND | MF_GRAYED | MF_DISABLED), MF_ENABLED);
  EXPECT_EQ(GetMenuState(system, SC_CLOSE, MF_BYCOMMAND), MF_GRAYED | MF_DISABLED);
  EXPECT_EQ(EnableMenuItem(system, SC_CLOSE, MF_ENABLED), MF_GRAYED | MF_DISABLED);
  EXPECT_EQ(EnableMenuItem(system, 4242, MF_ENABLED), static_cast<DWORD>(-1));

  HMENU popup = CreatePopupMenu();
  HMENU sub = CreatePopupMenu();
  AppendMenuA(popup, MF_STRING, 10, "Ten");
  AppendMenuA(popup, MF_SEPARATOR, 0, nullptr);
  AppendMenuA(sub, MF_STRING | MF_GRAYED, 11, "Eleven");
  AppendMenuA(sub, MF_STRING, 12, "Twelve");
  AppendMenuA(popup, MF_POPUP, reinterpret_cast<UINT_PTR>(sub), "More");
  // 0x1234 is no menu handle. The listing below shows that the refused item left no trace in the
  // popup.
  EXPECT_FALSE(AppendMenuA(popup, MF_POPUP, 0x1234, "bad"));
  // Each TrackPopupMenu call takes one choice: 12 is found inside the submenu, 11 is grayed, 99
  // does not exist, and the fourth call finds none left.
  platform::menu_test_script_choices({12, 11, 99});
  // TPM_RETURNCMD makes the result the chosen identifier, with 0 for no choice.
  UINT flags = TPM_RETURNCMD | TPM_NONOTIFY;
  EXPECT_EQ(TrackPopupMenu(popup, flags, 0, 0, 0, w, nullptr), 12);
  EXPECT_EQ(TrackPopupMenu(popup, flags, 0, 0, 0, w, nullptr), 0);  // grayed: not chosen
  EXPECT_EQ(TrackPopupMenu(popup, flags, 0, 0, 0, w, nullptr), 0);  // no such item
  EXPECT_EQ(TrackPopupMenu(popup, flags, 0, 0, 0, w, nullptr), 0);  // script used up
  EXPECT_EQ(platform::menu_test_last_tracked(),
            "10 Ten\n-\npopup More\n  11 Eleven grayed\n  12 Twelve\n");
  char text[16];
  // Item 12 belongs to sub, so a search by command from popup also goes through submenus.
  EXPECT_EQ(GetMenuStringA(popup, 12, text, sizeof text, MF_BYCOMMAND), 6);
  EXPECT_STREQ(text, "Twelve");
  // By position the separator counts too: "Ten" is 0, the separator 1, "More" 2.
  EXPECT_EQ(GetSubMenu(popup, 2), sub);
  EXPECT_TRUE(DestroyMenu(popup));
  EXPECT_EQ(GetMenuItemCount(sub), -1);  // went with its parent
  DestroyWindow(w);
  // The system menu belongs to the window and ends with it, without a DestroyMenu call.
  EXPECT_EQ(GetMenuItemCount(system), -1);
}

NOTIFYICONDATAA icon_record(HWND w, const char* tip) {
  NOTIFYICONDATAA d{};
  d.cbSize = sizeof d;
  d.hWnd = w;
  d.uID = 1;
  d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  d.uCallbackMessage = 1035;
  d.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
  // Copies at most one byte less than the field into a zeroed record, so the tip always ends in a
  // NUL.
  std::strncpy(d.szTip, tip, sizeof d.szTip - 1);
  return d;
}

TEST(NotifyIcons, AddModifyDeleteAndScriptedFailures) {
  platform::notify_test_reset();
  HWND w = make_window();
  NOTIFYICONDATAA d = icon_record(w, "first tip");
  EXPECT_FALSE(Shell_NotifyIconA(NIM_MODIFY, &d));  // not there yet
  EXPECT_TRUE(Shell_NotifyIconA(NIM_ADD, &d));
  EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, &d));  // already there
  std::memset(d.szTip, 'x', sizeof d.szTip);      // no NUL: read no further than the field
  EXPECT_TRUE(Shell_NotifyIconA(NIM_MODIFY, &d));
  platform::notify_icon_state s = platform::notify_test_icon(w, 1);
  EXPECT_TRUE(s.present);
  EXPECT_EQ(s.tip, std::string(128, 'x'));
  EXPECT_EQ(s.callback_message, 1035u);
  // The icon's name is its resource number, 32512 for IDI_APPLICATION, written after a "#".
  EXPECT_EQ(platform::icon_test_name(s.icon), "#32512");
  // One scripted failure: the first delete reports FALSE and leaves the icon in place, so the
  // second can succeed.
  platform::notify_test_script_failures(NIM_DELETE, 1);
  EXPECT_FALSE(Shell_NotifyIconA(NIM_DELETE, &d));
  EXPECT_TRUE(Shell_NotifyIconA(NIM_DELETE, &d));
  EXPECT_FALSE(platform::notify_test_icon(w, 1).present);
  // The icon is already deleted, so this add is refused for its cbSize and not as a duplicate.
  d.cbSize = 504;
  EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, &d));
  DestroyWindow(w);
}

TEST(Timers, AWindowTimerIsVisibleWithItsElapse) {
  HWND w = make_window();
  EXPECT_EQ(SetTimer(w, 385, 40000, nullptr), 385u);
  UINT elapse = 0;
  EXPECT_TRUE(platform::window_test_timer(w, 385, &elapse));
  EXPECT_EQ(elapse, 40000u);
  // The same window and identifier replace the running timer's elapse.
  SetTimer(w, 385, 20000, nullptr);
  EXPECT_TRUE(platform::window_test_timer(w, 385, &elapse));
  EXPECT_EQ(elapse, 20000u);
  DestroyWindow(w);
  // Destroying the window removes its timers without a KillTimer call.
  EXPECT_FALSE(platform::window_test_timer(w, 385, &elapse));
}

}  // namespace
