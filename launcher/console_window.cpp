// The console frame, its edit child and their procedures. See
// console_window.h for the invariants.
#include "launcher/console_window.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "launcher/console_pipes.h"
#include "launcher/launcher_state.h"
#include "launcher/redirection.h"
#include "launcher/terminal_view.h"
#include "launcher/tray_icon.h"

console_window_state launcher_console;

namespace {

// Output is shown at most kDrainPiece bytes per drain, so that messages are
// served in between, in slices of kSlice bytes, each inserted into the
// window at once (at most twice as many characters with the CRs) and then
// passed to the terminal view, whose writer thread writes it while the next
// slice is made. Larger than the host's 1 KB pieces, for the throughput of
// a terminal; the text shown is the same.
constexpr size_t kSlice = 1 << 14;
constexpr size_t kInputPiece = 1750;
constexpr size_t kDrainPiece = 1 << 16;
constexpr size_t kTitleLimit = 1023;
constexpr const char* kDefaultTitle = "Vantrel Common Lisp Console";

// Bytes past the end that copy_with_crs may write (whole 16-byte blocks).
constexpr size_t kCopySlack = 32;

// copy_with_crs's answer for a text holding a NUL.
constexpr size_t kHoldsNul = ~size_t{0};

// Copies n bytes to out with a CR before each LF that does not follow a CR
// (*last_cr: whether the byte before text was one; updated): the count
// written, at most 2n; out needs 2n + kCopySlack bytes. A text holding a NUL
// gives kHoldsNul and leaves *last_cr alone. A block is copied whole; for
// each lone LF in it, a CR goes at the LF's place and the block's rest is
// copied again after it (16 bytes from the LF, which must be readable: the
// last 16 to 31 bytes go a byte at a time).
size_t copy_with_crs(const char* text, size_t n, char* out, bool* last_cr) {
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i zero = _mm_setzero_si128();
  __m128i nuls = zero;
  char* o = out;
  unsigned carry = *last_cr ? 1 : 0;  // the byte before the block is a CR
  size_t i = 0;
  for (; i + 32 <= n; i += 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    nuls = _mm_or_si128(nuls, _mm_cmpeq_epi8(block, zero));
    auto lfs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, lf)));
    auto crs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, cr)));
    unsigned lone = lfs & ~((crs << 1) | carry);
    carry = crs >> 15;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), block);
    if (lone == 0) {
      o += 16;
      continue;
    }
    unsigned from = 0;
    do {
      auto at = static_cast<unsigned>(__builtin_ctz(lone));
      o += at - from;
      *o++ = '\r';
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + at)));
      from = at;
      lone &= lone - 1;
    } while (lone != 0);
    o += 16 - from;
  }
  if (_mm_movemask_epi8(nuls) != 0) return kHoldsNul;
  for (; i < n; ++i) {
    char c = text[i];
    if (c == '\0') return kHoldsNul;
    if (c == '\n' && !carry) *o++ = '\r';
    carry = c == '\r';
    *o++ = c;
  }
  *last_cr = carry != 0;
  return static_cast<size_t>(o - out);
}

int relaxed(const int& v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }

LRESULT edit_call(UINT message, WPARAM wparam = 0, LPARAM lparam = 0) {
  return SendMessageA(launcher_console.edit, message, wparam, lparam);
}

// The index of the last line plus its length: the text's length.
size_t text_end() { return static_cast<size_t>(edit_call(WM_GETTEXTLENGTH)); }

// The whole of an edit line, however long: EM_GETLINE with a buffer of the
// line's own length, or the text itself past what the count word holds.
std::string edit_line(size_t line) {
  auto start = edit_call(EM_LINEINDEX, line);
  if (start < 0) return {};
  auto length = static_cast<size_t>(edit_call(EM_LINELENGTH, static_cast<WPARAM>(start)));
  if (length > 0xFFFF) {
    std::vector<char> text(static_cast<size_t>(edit_call(WM_GETTEXTLENGTH)) + 1);
    edit_call(WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
    return std::string(text.data() + start, length);
  }
  std::vector<char> buffer(std::max<size_t>(length, sizeof(WORD)));
  auto room = static_cast<WORD>(length);
  std::memcpy(buffer.data(), &room, sizeof room);
  auto got = edit_call(EM_GETLINE, line, reinterpret_cast<LPARAM>(buffer.data()));
  return std::string(buffer.data(), static_cast<size_t>(std::max<LRESULT>(got, 0)));
}

void wake_lisp() {
  if (zyl_session* s = launcher_kernel.session; s && s->methods && s->methods->poke)
    s->methods->poke(s);
}

// The entered lines, from the input mark to the end, into the input buffer.
void send_entered_lines() {
  console_pipe_pair& pair = console_pipe_pairs[0];
  size_t first = static_cast<size_t>(edit_call(EM_LINEFROMCHAR, launcher_console.input_mark));
  size_t last = static_cast<size_t>(edit_call(EM_GETLINECOUNT) - 1);
  std::string pending;
  for (size_t line = first; line <= last; ++line) {
    std::string text = edit_line(line);
    if (line == first) {
      size_t start = static_cast<size_t>(edit_call(EM_LINEINDEX, line));
      size_t skip = launcher_console.input_mark > start ? launcher_console.input_mark - start : 0;
      text = skip < text.size() ? text.substr(skip) : std::string();
    }
    if (pending.size() > kInputPiece) {
      pair.put_input(pending.data(), pending.size());
      pending.clear();
    }
    pending += text;
    pending += '\n';
  }
  if (!pending.empty()) pair.put_input(pending.data(), pending.size());
  launcher_console.input_mark = text_end() + 2;
}

}  // namespace

std::string console_title(const std::string& image_path) {
  std::string title;
  if (launcher_config.console_title) {
    title = *launcher_config.console_title;
  } else {
    size_t slash = image_path.find_last_of("/\\");
    title = std::string(kDefaultTitle) + " - [" +
            (slash == std::string::npos ? image_path : image_path.substr(slash + 1)) + "]";
  }
  if (title.size() > kTitleLimit) title.resize(kTitleLimit);
  return title;
}

void console_append(const char* text) {
  if (!launcher_console.window_exists) return;
  size_t end = text_end();
  int limit = relaxed(launcher_config.console_limit);
  int trim = relaxed(launcher_config.console_trim);
  if (limit > 0 && static_cast<size_t>(limit) < end) {
    size_t cut = std::min(end, end + static_cast<size_t>(std::max(trim, 0)) - static_cast<size_t>(limit));
    edit_call(EM_SETSEL, 0, static_cast<LPARAM>(cut));
    edit_call(EM_REPLACESEL, 0, reinterpret_cast<LPARAM>("..."));
    size_t& mark = launcher_console.input_mark;
    mark = mark >= cut ? mark - cut + 3 : 3;
  }
  size_t mark = launcher_console.input_mark;
  size_t before = text_end();
  edit_call(EM_SETSEL, mark, static_cast<LPARAM>(mark));
  edit_call(EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(text));
  size_t end_now = text_end();
  launcher_console.input_mark = mark + (end_now - before);
  edit_call(EM_SETSEL, end_now, static_cast<LPARAM>(end_now));
  edit_call(EM_SCROLLCARET);
}

namespace {

// One slice of console output: into the window with its CRs (one insertion),
// then onto the terminal.
void show_slice(const char* text, size_t n) {
  static std::vector<char> shown;  // main thread only
  if (shown.size() < 2 * n + kCopySlack) shown.resize(2 * n + kCopySlack);
  size_t total = copy_with_crs(text, n, shown.data(), &launcher_console.last_was_cr);
  // NULs are dropped from both the window and the terminal.
  std::string without_nuls;
  if (total == kHoldsNul) {
    without_nuls.reserve(n);
    for (size_t i = 0; i < n; ++i)
      if (text[i] != '\0') without_nuls.push_back(text[i]);
    text = without_nuls.data();
    n = without_nuls.size();
    total = copy_with_crs(text, n, shown.data(), &launcher_console.last_was_cr);
  }
  shown[total] = '\0';
  console_append(shown.data());
  terminal_view_write(text, n);
}

}  // namespace

void console_output(const char* text, size_t n) {
  for (size_t at = 0; at < n; at += kSlice) show_slice(text + at, std::min(n - at, kSlice));
}

namespace {
// Output taken from the pair and not yet shown (main thread only).
console_buffer taken_output;
}  // namespace

int64_t drain_console_output() {
  if (taken_output.pending() == 0) {
    int64_t taken = console_pipe_pairs[0].take_output(taken_output);
    if (taken <= 0) return taken;
  }
  size_t n = std::min(taken_output.pending(), kDrainPiece);
  close_splash_for_io();
  console_output(taken_output.front(), n);
  taken_output.consume(n);
  return static_cast<int64_t>(n);
}

bool console_output_waiting() { return taken_output.pending() > 0; }

void pump_messages(bool until_close) {
  launcher_console.pump_exit = false;
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
    terminal_view_flush();
    if (until_close && launcher_console.pump_exit) return;
  }
}

HWND create_console_window(HINSTANCE instance, const std::string& title, bool post_quit,
                           int show_command, void (*interrupt)(void), WNDPROC second_procedure,
                           DWORD ex_style) {
  launcher_settings& s = launcher_config;
  int limit = relaxed(s.console_limit);
  if (s.win9x || limit == -1) {
    __atomic_store_n(&s.console_limit, s.win9x ? 25000 : 100000, __ATOMIC_RELAXED);
    __atomic_store_n(&s.console_trim, s.win9x ? 5000 : 15000, __ATOMIC_RELAXED);
  } else {
    __atomic_store_n(&s.console_trim, static_cast<int>(int64_t{limit} * 15 / 100),
                     __ATOMIC_RELAXED);
  }
  launcher_console.instance = instance;
  launcher_console.post_quit = post_quit;
  WNDCLASSA frame_class{};
  frame_class.lpfnWndProc = console_frame_proc;
  frame_class.cbWndExtra = 2 * sizeof(LONG_PTR);
  frame_class.hInstance = instance;
  frame_class.hIcon = LoadIconA(instance, "zylicon");
  if (frame_class.hIcon == nullptr) frame_class.hIcon = LoadIconA(nullptr, IDI_EXCLAMATION);
  frame_class.hCursor = LoadCursorA(nullptr, IDC_ARROW);
  frame_class.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  frame_class.lpszClassName = "ParvelFrame";
  RegisterClassA(&frame_class);  // a second console in one process reuses it
  int width = s.console_width <= 300 ? 600 : s.console_width;
  int height = s.console_height <= 200 ? 400 : s.console_height;
  HWND frame = CreateWindowExA(ex_style, "ParvelFrame", title.c_str(), WS_OVERLAPPEDWINDOW,
                               s.console_left, s.console_top, width, height, nullptr, nullptr,
                               instance, nullptr);
  if (frame == nullptr) return nullptr;
  SetWindowLongPtrA(frame, 0, reinterpret_cast<LONG_PTR>(interrupt));
  SetWindowLongPtrA(frame, 8, reinterpret_cast<LONG_PTR>(second_procedure));
  RECT client;
  GetClientRect(frame, &client);
  HWND edit = CreateWindowExA(0, "EDIT", nullptr,
                              WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE |
                                  ES_AUTOVSCROLL,
                              0, 0, client.right, client.bottom, frame, nullptr, instance, nullptr);
  if (edit == nullptr) {
    char text[64];
    std::snprintf(text, sizeof text, "Could not create console window (0x%x)", GetLastError());
    launcher_message_box(text, "lisp");
    DestroyWindow(frame);
    return nullptr;
  }
  launcher_console.frame = frame;
  launcher_console.edit = edit;
  HFONT font = CreateFontA(0, 0, 0, 0, 0, 0, 0, 0, 1 /* DEFAULT_CHARSET */, 0, 0, 0, 0, "FixedSys");
  SendMessageA(edit, WM_SETFONT, reinterpret_cast<WPARAM>(font), 0);
  SendMessageA(edit, EM_LIMITTEXT, 0, 0);
  if (show_command == SW_SHOWNOACTIVATE) {
    SetWindowPos(frame, HWND_BOTTOM, 0, 0, 0, 0,
                 SWP_SHOWWINDOW | SWP_NOACTIVATE | SWP_NOMOVE | SWP_NOSIZE);
  } else {
    ShowWindow(frame, show_command);
    if (show_command != SW_SHOWMINNOACTIVE) SetForegroundWindow(frame);
  }
  UpdateWindow(frame);
  launcher_console.saved_edit_procedure = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrA(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(console_edit_proc)));
  launcher_console.window_exists = true;
  return frame;
}

LRESULT console_edit_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_CHAR && wparam == '\r') {
    close_splash_for_io();
    send_entered_lines();
    wake_lisp();
  } else if (message == WM_KEYDOWN && wparam == VK_PAUSE) {
    auto interrupt =
        reinterpret_cast<void (*)(void)>(GetWindowLongPtrA(launcher_console.frame, 0));
    if (interrupt) interrupt();
    return 0;
  }
  return CallWindowProcA(launcher_console.saved_edit_procedure, window, message, wparam, lparam);
}

LRESULT console_frame_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto second = [&]() -> LRESULT {
    auto proc = reinterpret_cast<WNDPROC>(GetWindowLongPtrA(window, 8));
    return proc ? proc(window, message, wparam, lparam)
                : DefWindowProcA(window, message, wparam, lparam);
  };
  switch (message) {
    case WM_CREATE:
      launcher_console.instance = reinterpret_cast<CREATESTRUCTA*>(lparam)->hInstance;
      return 0;
    case WM_DESTROY:
      launcher_console.window_exists = false;
      if (launcher_console.post_quit) PostQuitMessage(0);
      return 0;
    case WM_SIZE:
      if (launcher_console.edit)
        MoveWindow(launcher_console.edit, 0, 0, static_cast<int>(lparam & 0xFFFF),
                   static_cast<int>((lparam >> 16) & 0xFFFF), TRUE);
      if (wparam == SIZE_MINIMIZED && launcher_console.hide_on_minimize)
        ShowWindow(window, SW_HIDE);
      return 0;
    case WM_SETFOCUS:
      if (launcher_console.edit) SetFocus(launcher_console.edit);
      return 0;
    case WM_TIMER:
      tray_refresh(window);
      return DefWindowProcA(window, message, wparam, lparam);
    case WM_CLOSE:
      launcher_console.pump_exit = true;
      return second();
    case WM_SYSCOMMAND:
    case CONSOLE_TRAY_MESSAGE:
      return second();
    case CONSOLE_APPEND_MESSAGE:
      if (lparam) console_append(reinterpret_cast<const char*>(lparam));
      return 0;
    case CONSOLE_HIDE_ON_MINIMIZE_MESSAGE:
      launcher_console.hide_on_minimize = static_cast<int>(wparam);
      return 0;
    case CONSOLE_TRAY_CONSOLE_ICON_MESSAGE:
      if (HICON icon = LoadIconA(launcher_console.instance, "RZYLCONICON"))
        SetClassLongPtrA(window, GCLP_HICON, reinterpret_cast<LONG_PTR>(icon));
      tray_icon_console(launcher_console.instance, window);
      return 0;
    case CONSOLE_TRAY_TIMER_MESSAGE:
      tray_set_timer();
      return 0;
    case CONSOLE_INPUT_ENDED_MESSAGE:
      launcher_console.input_ended = true;
      console_pipe_pairs[0].end_input();
      wake_lisp();
      if (launcher_console.lisp_ended) PostMessageA(window, WM_CLOSE, 1, 0);
      return 0;
    default:
      return DefWindowProcA(window, message, wparam, lparam);
  }
}

LRESULT console_frame_proc2(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_SYSCOMMAND:
      if ((wparam & 0xFFF0) == SC_MINIMIZE) {
        int mode = relaxed(launcher_config.minimize_state);
        if (mode == 1) ShowWindow(window, SW_MINIMIZE);
        else if (mode != 0) ShowWindow(window, SW_HIDE);
        return 0;
      }
      return DefWindowProcA(window, message, wparam, lparam);
    case WM_CLOSE: {
      int mode = relaxed(launcher_config.close_button_mode);
      if (wparam == 0 && mode >= 2) {
        ShowWindow(window, mode == 2 ? SW_SHOWMINIMIZED : SW_HIDE);
        return 0;
      }
      if (__atomic_load_n(&launcher_console.close_request, __ATOMIC_RELAXED) != 0 &&
          __atomic_load_n(&launcher_redir.lisp_thread_id, __ATOMIC_RELAXED) != 0) {
        __atomic_store_n(&launcher_console.close_request, 0, __ATOMIC_RELAXED);
        static uint64_t request[2];
        request[0] = 5;
        request[1] = reinterpret_cast<uint64_t>(&launcher_console.close_request);
        if (auto remote = launcher_kernel.entry<remote_command_fn>(kx_remote_command))
          remote(2, request);
        // The Lisp may not be fetching commands yet: wake it.
        wake_lisp();
        return 0;
      }
      return DefWindowProcA(window, message, wparam, lparam);
    }
    case CONSOLE_TRAY_MESSAGE:
      if (lparam == WM_LBUTTONDBLCLK) {
        ShowWindow(window, SW_SHOWNORMAL);
        SetForegroundWindow(window);
      } else if (lparam == WM_RBUTTONUP) {
        tray_menu_track(window);
      }
      return 0;
    default:
      return DefWindowProcA(window, message, wparam, lparam);
  }
}
