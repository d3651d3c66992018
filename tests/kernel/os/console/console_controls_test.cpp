// The console controls a Lisp thread calls (show, close button, tray icon,
// minimize and maximize boxes, character limit, title) against a real
// window of the headless layer owned by the test's main thread, which pumps
// while the controls run on another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "kernel/startup/kernel_entry.h"
#include "launcher_contract.h"
#include "platform/win32.h"
#include "platform/win32_windows.h"
#include "platform/window_test_hooks.h"

extern "C" {
int64_t sy_maybe_show_console(int64_t show);
int64_t sy_maybe_disable_close_button(int64_t mode);
int64_t sy_maybe_enable_close_button(void);
int64_t sy_tray_icon_control(int64_t on);
int64_t sy_maybe_set_minmax_state(int64_t which, int64_t on);
int64_t sy_maybe_set_console_size(int64_t chars);
int64_t sy_maybe_set_console_title(const char* text);
}

namespace {

// SetUp does not reset these, so the counts run on from test to test and each test compares
// against a value it read beforehand. They are atomic because the fakes can run on the thread that
// calls the controls while the test thread owns the checks.
std::atomic<int> g_tray_adds{0}, g_tray_kills{0};
std::atomic<void*> g_tray_window{nullptr};
void fake_add(void*, void* window) {
  g_tray_adds.fetch_add(1);
  g_tray_window.store(window);
}
void fake_kill(void*) { g_tray_kills.fetch_add(1); }

LRESULT frame_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcA(w, m, wp, lp); }

class ConsoleControls : public ::testing::Test {
 protected:
  // Points the kernel's global pointers at members of this fixture, so what a control stores can
  // be read back directly from close_mode, minimize, limit and trim. The tests rely on these
  // starting values: a control that did nothing leaves them as they are.
  void SetUp() override {
    WNDCLASSA c{};
    c.lpfnWndProc = frame_proc;
    c.lpszClassName = "ConsoleControlsFrame";
    RegisterClassA(&c);
    frame = CreateWindowExA(0, "ConsoleControlsFrame", "Console", WS_OVERLAPPEDWINDOW, 0, 0, 600,
                            400, nullptr, nullptr, nullptr, nullptr);
    record = redir_record{};
    record.console_window = frame;
    // The controls find the window through redir, so clearing record.console_window later is
    // enough to make them see no console.
    redir = &record;
    close_mode = 0, minimize = 1, limit = 100000, trim = 15000, win9x = 0;
    lisp_disable_close_button = &close_mode;
    lisp_minimize_state = &minimize;
    lisp_console_max = &limit;
    lisp_console_shrink_slop = &trim;
    lisp_running_on_win9x = &win9x;
    start_lisp_tray_icon = fake_add;
    kill_lisp_tray_icon = fake_kill;
  }
  // The globals point into this fixture, which dies after the test, so they are cleared here
  // rather than left dangling. DestroyWindow belongs on the thread that created the window, which
  // is this one.
  void TearDown() override {
    DestroyWindow(frame);
    redir = nullptr;
    lisp_disable_close_button = lisp_minimize_state = lisp_console_max = nullptr;
    lisp_console_shrink_slop = lisp_running_on_win9x = nullptr;
    start_lisp_tray_icon = nullptr;
    kill_lisp_tray_icon = nullptr;
  }
  // Runs the controls on a thread of their own while this thread pumps.
  void on_lisp_thread(const std::function<void()>& controls) {
    // A message sent to a window from another thread is handled only when the owning thread pumps.
    // Joining at once could therefore block both threads for good: the control waiting for the
    // window, and this thread waiting for the control.
    std::atomic<bool> done{false};
    std::thread lisp([&] {
      controls();
      done = true;
    });
    MSG msg;
    while (!done) {
      // Setting done posts no message, so the wait has a 20 ms limit after which the flag is
      // looked at again.
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
      while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    }
    lisp.join();
  }
  platform::window_state state() {
    platform::window_state s;
    platform::window_test_state(frame, &s);
    return s;
  }

  HWND frame = nullptr;
  redir_record record{};
  int close_mode = 0, minimize = 1, limit = 0, trim = 0, win9x = 0;
};

TEST_F(ConsoleControls, ShowHideAndTitleFromALispThread) {
  on_lisp_thread([] {
    sy_maybe_show_console(SW_HIDE);
    sy_maybe_set_console_title("Retitled by Lisp");
  });
  EXPECT_FALSE(state().visible);
  EXPECT_EQ(state().text, "Retitled by Lisp");
  // Takes the foreground away first, so the last check proves that showing the window brought it
  // back.
  SetForegroundWindow(nullptr);
  on_lisp_thread([] { sy_maybe_show_console(SW_SHOWNORMAL); });
  EXPECT_TRUE(state().visible);
  EXPECT_TRUE(state().foreground);
}

TEST_F(ConsoleControls, CloseButtonModes) {
  // FALSE asks for the window's own menu and not for a reset, so this one handle shows the changes
  // made by the later calls.
  HMENU menu = GetSystemMenu(frame, FALSE);
  on_lisp_thread([] { sy_maybe_disable_close_button(1); });
  EXPECT_EQ(GetMenuState(menu, SC_CLOSE, MF_BYCOMMAND), MF_GRAYED | MF_DISABLED);
  EXPECT_EQ(close_mode, 1);
  // Mode 2 is recorded but leaves the close item usable, unlike mode 1, which grays it.
  on_lisp_thread([] { sy_maybe_disable_close_button(2); });
  EXPECT_EQ(GetMenuState(menu, SC_CLOSE, MF_BYCOMMAND), MF_ENABLED);
  EXPECT_EQ(close_mode, 2);
  on_lisp_thread([] {
    sy_maybe_disable_close_button(1);
    sy_maybe_enable_close_button();
  });
  EXPECT_EQ(GetMenuState(menu, SC_CLOSE, MF_BYCOMMAND), MF_ENABLED);
  EXPECT_EQ(close_mode, 0);
}

TEST_F(ConsoleControls, TrayIconMinMaxBoxesAndTheCharacterLimit) {
  int adds = g_tray_adds.load(), kills = g_tray_kills.load();
  on_lisp_thread([] {
    sy_tray_icon_control(1);
    sy_tray_icon_control(0);
    sy_maybe_set_minmax_state(1, 0);
    sy_maybe_set_minmax_state(2, 0);
    // 500 is raised to the floor of 2000, and the trim becomes 15 percent of the raised limit:
    // 2000 * 15 / 100 = 300. The later 40000 is kept as given and yields 6000.
    sy_maybe_set_console_size(500);
  });
  EXPECT_EQ(g_tray_adds.load(), adds + 1);
  EXPECT_EQ(g_tray_kills.load(), kills + 1);
  EXPECT_EQ(g_tray_window.load(), frame);
  EXPECT_EQ(static_cast<DWORD>(state().style) & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX), 0u);
  EXPECT_EQ(minimize, 0);
  EXPECT_EQ(limit, 2000);
  EXPECT_EQ(trim, 300);
  on_lisp_thread([] {
    sy_maybe_set_minmax_state(1, 1);
    sy_maybe_set_console_size(40000);
  });
  EXPECT_NE(static_cast<DWORD>(state().style) & WS_MINIMIZEBOX, 0u);
  EXPECT_EQ(minimize, 1);
  EXPECT_EQ(limit, 40000);
  EXPECT_EQ(trim, 6000);
  // Only when the Windows-9x flag is there and 0.
  win9x = 1;
  // If the flag were ignored, the limit would become 9000. The call can run on this thread
  // directly, since the thread owns the window.
  sy_maybe_set_console_size(9000);
  EXPECT_EQ(limit, 40000);
  lisp_running_on_win9x = nullptr;
  sy_maybe_set_console_size(9000);
  EXPECT_EQ(limit, 40000);
}

TEST_F(ConsoleControls, WithoutAConsoleWindowNothingHappens) {
  // The frame itself stays alive and only the record forgets it, so its visibility and title can
  // still show whether a control touched it.
  record.console_window = nullptr;
  int adds = g_tray_adds.load();
  ShowWindow(frame, SW_SHOWNORMAL);
  sy_maybe_show_console(SW_HIDE);
  sy_maybe_disable_close_button(1);
  sy_tray_icon_control(1);
  sy_maybe_set_minmax_state(1, 0);
  sy_maybe_set_console_size(500);
  sy_maybe_set_console_title("nothing");
  EXPECT_TRUE(state().visible);
  EXPECT_EQ(state().text, "Console");
  EXPECT_EQ(g_tray_adds.load(), adds);
  EXPECT_EQ(close_mode, 0);
  EXPECT_EQ(minimize, 1);
  EXPECT_EQ(limit, 100000);
}

}  // namespace
