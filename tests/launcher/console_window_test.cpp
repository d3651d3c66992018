// The console window in process, against stand-in kernel entries: output
// before typed input, entered text handed over whole and in order, the
// front trim, the close request, the close-button and minimize modes, and
// the tray icon with its menu and timer. Tests send or post messages and
// dispatch them; nothing waits for time to pass.
#include "launcher/console_window.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "launcher/console_main_loop.h"
#include "launcher/console_pipes.h"
#include "launcher/launcher_state.h"
#include "launcher/redirection.h"
#include "launcher/terminal_view.h"
#include "launcher/tray_icon.h"
#include "platform/window_test_hooks.h"

namespace {

int g_pokes = 0;
int g_signals = 0;
int g_interrupts = 0;
std::vector<std::vector<uint64_t>> g_remote;

void poke(zyl_session*) { ++g_pokes; }
const zyl_session_methods g_methods = {poke};
zyl_session g_session = {&g_methods};
void fake_signal(int) { ++g_signals; }
int fake_remote(int count, void* data) {
  auto* words = static_cast<uint64_t*>(data);
  g_remote.emplace_back(words, words + count);
  return 1;
}
void fake_interrupt() { ++g_interrupts; }

class ConsoleWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    launcher_config = launcher_settings{};
    launcher_kernel = kernel_binding{};
    launcher_kernel.session = &g_session;
    launcher_kernel.entries[kx_signal_lisp] = reinterpret_cast<void*>(fake_signal);
    launcher_kernel.entries[kx_remote_command] = reinterpret_cast<void*>(fake_remote);
    launcher_redir.lisp_thread_id = 0;
    g_pokes = g_signals = g_interrupts = 0;
    g_remote.clear();
    launcher_console = console_window_state{};
    static HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    console_pipe_pairs[0].free();
    console_pipe_pairs[0].create(mutex);
    platform::notify_test_reset();
  }
  void TearDown() override {
    if (frame && IsWindow(frame)) DestroyWindow(frame);
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
  }

  void open(int limit = -1) {
    launcher_config.console_limit = limit;
    frame = create_console_window(GetModuleHandleA(nullptr), "Test Console", false, SW_SHOWNORMAL,
                                  fake_interrupt, console_frame_proc2, 0);
    ASSERT_NE(frame, nullptr);
    edit = launcher_console.edit;
  }
  void type(const std::string& s) {
    for (unsigned char c : s) SendMessageA(edit, WM_CHAR, c, 0);
  }
  std::string text() {
    std::vector<char> b(static_cast<size_t>(GetWindowTextLengthA(edit)) + 1);
    GetWindowTextA(edit, b.data(), static_cast<int>(b.size()));
    return b.data();
  }
  std::string input() {
    std::string s;
    char buffer[4096];
    while (console_pipe_pairs[0].input_ready()) {
      int64_t n = console_pipe_pairs[0].read(buffer, sizeof buffer);
      if (n <= 0) break;
      s.append(buffer, static_cast<size_t>(n));
    }
    return s;
  }
  void dispatch_pending() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
  }
  platform::window_state state() {
    platform::window_state s;
    platform::window_test_state(frame, &s);
    return s;
  }

  HWND frame = nullptr;
  HWND edit = nullptr;
};

TEST_F(ConsoleWindow, OutputLandsBeforeLettersTypedButNotEntered) {
  open();
  type("abc");
  console_output("printed\n", 8);
  EXPECT_EQ(text(), "printed\r\nabc");
  type("\r");
  EXPECT_EQ(input(), "abc\n");
  EXPECT_EQ(g_pokes, 1);
  console_output("more\r\n", 6);  // a CR already there is not doubled
  EXPECT_EQ(text(), "printed\r\nabc\r\nmore\r\n");
  type("x\r");
  EXPECT_EQ(input(), "x\n");
}

// However output is split into writes, the window shows it without NULs and
// with a CR before each LF that has none (also across writes); texts mixing
// CR, LF, NUL and letters at every offset of a block.
TEST_F(ConsoleWindow, EachLoneLineFeedGetsACarriageReturnAcrossWrites) {
  open();
  uint64_t seed = 12345;
  auto next = [&] {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return static_cast<unsigned>(seed >> 33);
  };
  std::string all;
  for (int round = 0; round < 200; ++round) {
    std::string text;
    // Short texts, and texts of many blocks (some without NULs).
    size_t length = round % 2 ? next() % 90 : next() % 400;
    size_t letters = round % 4 == 0 ? 9 : 10;
    for (size_t i = 0; i < length; ++i) text += std::string("\n\rabcdefg\0", 10)[next() % letters];
    size_t cut = length ? next() % (length + 1) : 0;
    console_output(text.data(), cut);
    console_output(text.data() + cut, length - cut);
    for (char c : text)
      if (c != '\0') all += c;
  }
  std::string expected;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\n' && (i == 0 || all[i - 1] != '\r')) expected += '\r';
    expected += all[i];
  }
  EXPECT_EQ(text(), expected);
}

// Output far longer than one drain, written in uneven pieces, reaches the
// window (with its CRs, without NULs) and standard output (the bytes as
// written, without NULs) whole and in order.
TEST_F(ConsoleWindow, LongOutputReachesWindowAndTerminalWholeAndInOrder) {
  open(1 << 22);
  std::string all;
  for (int i = 0; all.size() < 300000; ++i) {
    all += "line " + std::to_string(i) + std::string(static_cast<size_t>(i % 97), 'x');
    all += i % 5 == 0 ? "\r\n" : i % 11 == 0 ? std::string("\0\n", 2) : "\n";
  }
  char path[] = "/tmp/zyl-console-out-XXXXXX";
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  unlink(path);
  // What earlier cases left for the terminal goes out before standard
  // output is the file.
  terminal_view_finish();
  std::fflush(stdout);
  int saved = dup(1);
  dup2(file, 1);
  for (size_t at = 0, piece = 1; at < all.size(); at += piece, piece = piece * 7 % 40009 + 1) {
    size_t n = std::min(piece, all.size() - at);
    ASSERT_EQ(console_pipe_pairs[0].put_output(all.data() + at, n), static_cast<int64_t>(n));
    if (piece % 3 == 0) drain_console_output();
  }
  while (drain_console_output() > 0) {
  }
  terminal_view_finish();
  dup2(saved, 1);
  close(saved);
  std::string written(static_cast<size_t>(lseek(file, 0, SEEK_END)), '\0');
  ASSERT_EQ(pread(file, written.data(), written.size(), 0), static_cast<ssize_t>(written.size()));
  close(file);
  std::string expected, shown;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') continue;
    if (all[i] == '\n' && (i == 0 || all[i - 1] != '\r')) shown += '\r';
    expected += all[i];
    shown += all[i];
  }
  EXPECT_TRUE(written == expected) << written.size() << " " << expected.size();
  EXPECT_TRUE(text() == shown) << text().size() << " " << shown.size();
}

// A standard output whose reader has gone (EPIPE) drops the output that
// follows: the process is not ended by SIGPIPE and waiting for the writer
// returns (run in a fresh process: the failure lasts for the process).
TEST_F(ConsoleWindow, AStandardOutputWithoutAReaderDropsOutputAndRaisesNoSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  open();
  EXPECT_EXIT(
      {
        int fds[2];
        if (pipe(fds) != 0) _exit(2);
        close(fds[0]);
        dup2(fds[1], 1);
        std::string text(100000, 'x');
        for (int i = 0; i < 3; ++i) {
          console_output(text.data(), text.size());
          terminal_view_finish();
        }
        _exit(GetWindowTextLengthA(edit) > 0 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ConsoleWindow, APastedBlockIsEnteredWholeInOrderWithItsLongLines) {
  open();
  std::string paste, expected;
  for (int i = 0; i < 80; ++i) {
    std::string line = "line " + std::to_string(i) + " " + std::string(40, 'a' + i % 26);
    paste += line + "\r\n";
    expected += line + "\n";
  }
  std::string long_line(5000, 'L');  // far past a 1024-character line buffer
  paste += long_line;
  expected += long_line + "\n";
  SendMessageA(edit, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(paste.c_str()));
  ASSERT_GT(expected.size(), 1750u * 2);
  type("\r");
  EXPECT_EQ(input(), expected);
  // The next input starts after the line break Enter inserted.
  type("next\r");
  EXPECT_EQ(input(), "next\n");
}

TEST_F(ConsoleWindow, TextPastTheLimitLosesItsFrontToAnEllipsis) {
  open(2000);
  EXPECT_EQ(launcher_config.console_trim, 300);
  std::string first(2100, 'f');
  first[399] = '<';
  first[400] = '>';
  console_append(first.c_str());
  console_append("x");
  std::string t = text();
  EXPECT_EQ(t.size(), 2100u - 400 + 3 + 1);
  EXPECT_EQ(t.substr(0, 4), "...>");
  type("q\r");
  EXPECT_EQ(input(), "q\n");  // the input mark moved with the trim
}

TEST_F(ConsoleWindow, AClosingFrameFirstAsksTheLispThenCloses) {
  open();
  launcher_redir.lisp_thread_id = 4321;
  SendMessageA(frame, WM_CLOSE, 0, 0);
  ASSERT_EQ(g_remote.size(), 1u);
  EXPECT_EQ(g_remote[0][0], 5u);
  EXPECT_EQ(g_remote[0][1], reinterpret_cast<uint64_t>(&launcher_console.close_request));
  EXPECT_EQ(g_pokes, 1);  // woken: the Lisp may not be fetching commands yet
  EXPECT_TRUE(IsWindow(frame));
  SendMessageA(frame, WM_CLOSE, 0, 0);  // the Lisp did not ask for another request
  EXPECT_FALSE(IsWindow(frame));
  EXPECT_EQ(g_remote.size(), 1u);
}

TEST_F(ConsoleWindow, CloseButtonAndMinimizeModes) {
  open();
  struct {
    int close_mode;
    WPARAM wparam;
    bool visible, minimized, requested;
  } closes[] = {{2, 0, true, true, false}, {3, 0, false, false, false}, {2, 1, true, false, true}};
  launcher_redir.lisp_thread_id = 4321;
  for (const auto& c : closes) {
    ShowWindow(frame, SW_SHOWNORMAL);
    launcher_console.close_request = 1;
    g_remote.clear();
    launcher_config.close_button_mode = c.close_mode;
    SendMessageA(frame, WM_CLOSE, c.wparam, 0);
    ASSERT_TRUE(IsWindow(frame));
    EXPECT_EQ(state().visible, c.visible) << c.close_mode;
    EXPECT_EQ(state().minimized, c.minimized) << c.close_mode;
    EXPECT_EQ(g_remote.size(), c.requested ? 1u : 0u) << c.close_mode;
  }
  struct {
    int mode;
    bool visible, minimized;
  } minimizes[] = {{1, true, true}, {0, true, false}, {2, false, false}};
  for (const auto& m : minimizes) {
    ShowWindow(frame, SW_SHOWNORMAL);
    launcher_config.minimize_state = m.mode;
    SendMessageA(frame, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    EXPECT_EQ(state().visible, m.visible) << m.mode;
    EXPECT_EQ(state().minimized, m.minimized) << m.mode;
  }
  // Hide-on-minimize: a minimized frame hides.
  ShowWindow(frame, SW_SHOWNORMAL);
  SendMessageA(frame, CONSOLE_HIDE_ON_MINIMIZE_MESSAGE, 1, 0);
  ShowWindow(frame, SW_MINIMIZE);
  EXPECT_FALSE(state().visible);
}

// Messages as the main loop takes them from the queue: 'A' pressed with Ctrl
// held selects the whole text of the window it was sent to, an 'A' alone or
// after Ctrl's release is an ordinary key; the system menu's Close is dropped
// in close-button mode 1, minimizes in mode 2 and asks the Lisp in mode 0.
TEST_F(ConsoleWindow, TheMainLoopSelectsAllOnCtrlAAndFiltersCloseByMode) {
  open();
  console_output("first\nsecond\n", 13);
  auto run_queue = [] {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) console_loop_message(msg);
  };
  using range = std::pair<DWORD, DWORD>;
  auto selection = [&] {
    DWORD from = 0, to = 0;
    SendMessageA(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&from), reinterpret_cast<LPARAM>(&to));
    return range{from, to};
  };
  auto length = static_cast<DWORD>(text().size());
  struct {
    UINT message;
    WPARAM key;
    range selected;
  } keys[] = {
      {WM_KEYDOWN, 'A', {length, length}},    {WM_KEYDOWN, VK_CONTROL, {length, length}},
      {WM_KEYDOWN, 'A', {0, length}},         {WM_KEYUP, 'A', {0, length}},
      {WM_KEYUP, VK_CONTROL, {0, length}},    {WM_KEYDOWN, 'A', {0, length}},
  };
  for (const auto& k : keys) {
    PostMessageA(edit, k.message, k.key, 0);
    run_queue();
    EXPECT_EQ(selection(), k.selected) << k.message << " " << k.key;
  }
  EXPECT_EQ(GetKeyState(VK_CONTROL) & 0x8000, 0);
  EXPECT_EQ(text(), "first\r\nsecond\r\n");

  launcher_redir.lisp_thread_id = 4321;
  struct {
    int close_mode;
    bool minimized, requested;
  } closes[] = {{1, false, false}, {2, true, false}, {0, false, true}};
  for (const auto& c : closes) {
    ShowWindow(frame, SW_SHOWNORMAL);
    launcher_console.close_request = 1;
    g_remote.clear();
    launcher_config.close_button_mode = c.close_mode;
    PostMessageA(frame, WM_SYSCOMMAND, SC_CLOSE, 0);
    run_queue();
    ASSERT_TRUE(IsWindow(frame));
    EXPECT_EQ(state().minimized, c.minimized) << c.close_mode;
    EXPECT_EQ(g_remote.size(), c.requested ? 1u : 0u) << c.close_mode;
  }
}

TEST_F(ConsoleWindow, PauseInterruptsThroughTheFramesFunction) {
  open();
  SendMessageA(edit, WM_KEYDOWN, VK_PAUSE, 0);
  EXPECT_EQ(g_interrupts, 1);
  EXPECT_EQ(text(), "");
}

TEST_F(ConsoleWindow, TheTrayIconItsRetryAndItsRemoval) {
  open();
  HINSTANCE instance = GetModuleHandleA(nullptr);
  platform::notify_test_script_failures(NIM_ADD, 1);
  add_tray_icon(instance, frame);
  EXPECT_EQ(tray_icon_state(), 0);
  SendMessageA(frame, CONSOLE_TRAY_TIMER_MESSAGE, 0, 0);
  UINT elapse = 0;
  ASSERT_TRUE(platform::window_test_timer(frame, TRAY_TIMER_ID, &elapse));
  EXPECT_EQ(elapse, 20000u);  // retried sooner while the icon is missing
  PostMessageA(frame, WM_TIMER, TRAY_TIMER_ID, 0);
  dispatch_pending();
  EXPECT_EQ(tray_icon_state(), 1);
  ASSERT_TRUE(platform::window_test_timer(frame, TRAY_TIMER_ID, &elapse));
  EXPECT_EQ(elapse, 40000u);
  platform::notify_icon_state icon = platform::notify_test_icon(frame, 1);
  EXPECT_TRUE(icon.present);
  EXPECT_EQ(icon.tip, "Vantrel Common Lisp Console");
  EXPECT_EQ(icon.callback_message, 1035u);
  EXPECT_EQ(platform::icon_test_name(icon.icon), "ZYLICON");

  SendMessageA(frame, CONSOLE_TRAY_CONSOLE_ICON_MESSAGE, 0, 0);
  icon = platform::notify_test_icon(frame, 1);
  EXPECT_EQ(icon.tip, "Vantrel CL Console");
  EXPECT_EQ(platform::icon_test_name(icon.icon), "RZYLCONICON");
  EXPECT_EQ(platform::icon_test_name(reinterpret_cast<HICON>(GetClassLongPtrA(frame, GCLP_HICON))),
            "RZYLCONICON");

  EXPECT_EQ(remove_tray_icon(frame), 1);
  EXPECT_EQ(tray_icon_state(), -1);
  PostMessageA(frame, WM_TIMER, TRAY_TIMER_ID, 0);
  dispatch_pending();
  EXPECT_FALSE(platform::notify_test_icon(frame, 1).present);  // not brought back
  EXPECT_EQ(remove_tray_icon(frame), 0);
}

TEST_F(ConsoleWindow, TrayMenuItemsFollowTheSettings) {
  open();
  launcher_config.session_name = "Worker";
  HMENU menu = tray_menu();
  EXPECT_EQ(platform::menu_test_describe(menu),
            "1024 Show Console\n1025 Hide Console\n-\n1026 Interrupt Worker\n-\n"
            "popup Exit Worker\n  1027 Yes, exit Worker\n  1028 No, do not exit Worker\n");
  DestroyMenu(menu);
  launcher_config.no_interrupt_item = 1;
  launcher_config.tray_exit_disabled = 1;
  menu = tray_menu();
  EXPECT_EQ(platform::menu_test_describe(menu),
            "1024 Show Console\n1025 Hide Console\n-\npopup Exit Worker\n"
            "  1027 Yes, exit Worker grayed disabled\n  1028 No, do not exit Worker\n");
  DestroyMenu(menu);
  // Cleared through the start-up block: selectable at the next opening.
  launcher_config.tray_exit_disabled = 0;
  platform::menu_test_script_choices({TRAY_EXIT_YES});
  launcher_redir.lisp_thread_id = 4321;
  SendMessageA(frame, CONSOLE_TRAY_MESSAGE, 0, WM_RBUTTONUP);
  dispatch_pending();
  EXPECT_EQ(g_remote.size(), 1u);  // the posted WM_CLOSE became a request
}

TEST_F(ConsoleWindow, TrayMenuCommands) {
  open();
  auto choose = [&](UINT id) {
    platform::menu_test_script_choices({id});
    SendMessageA(frame, CONSOLE_TRAY_MESSAGE, 0, WM_RBUTTONUP);
  };
  choose(TRAY_HIDE_CONSOLE);
  EXPECT_FALSE(state().visible);
  choose(TRAY_SHOW_CONSOLE);
  EXPECT_TRUE(state().visible);
  EXPECT_TRUE(state().foreground);
  choose(TRAY_INTERRUPT);
  EXPECT_EQ(g_signals, 1);
  EXPECT_EQ(g_pokes, 1);
  choose(TRAY_EXIT_NO);
  MSG msg;
  EXPECT_FALSE(PeekMessageA(&msg, frame, 0, 0, PM_NOREMOVE));
  choose(TRAY_EXIT_YES);
  ASSERT_TRUE(PeekMessageA(&msg, frame, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_CLOSE);
  EXPECT_EQ(msg.wParam, 1u);
  // A double click shows and raises the console.
  ShowWindow(frame, SW_HIDE);
  SendMessageA(frame, CONSOLE_TRAY_MESSAGE, 0, WM_LBUTTONDBLCLK);
  EXPECT_TRUE(state().visible);
}

}  // namespace
