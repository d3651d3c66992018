// Small exports that make the window layer callable from Lisp through the
// foreign interface: window-procedure relays to Lisp callbacks, names
// converted from wide characters, the timed message window, and test
// entries of the foreign-call machinery.
//
// Invariants:
// - Wide names are UTF-16 converted to UTF-8 (the code page of 8-bit text
//   here) within fixed buffers; the caller's structures are left as they
//   were given.
// - Dialogs and accelerator tables are not offered by the window layer:
//   their entries fail (NULL, -1, FALSE) with ERROR_NOT_SUPPORTED.
// - The timed message window writes its texts to the error stream (the
//   window layer draws nothing) and runs its own message loop until its
//   timer or Escape closes it.
// - WProcWrapper3 alone contains a fault of its callback (result 0).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kernel/os/kernel_messages.h"
#include "kernel/startup/kernel_entry.h"
#include "platform/catch_guard.h"
#include "platform/win32_error_text.h"
#include "platform/win32_messages.h"
#include "platform/win32_modules.h"
#include "platform/win32_windows.h"
#include "platform/win32_text.h"
#include "platform/win32_threads.h"
#include "platform/win32_timers.h"

extern "C" {
WNDPROC WProcHandle1 = nullptr, WProcHandle2 = nullptr, WProcHandle3 = nullptr;
LRESULT WProcResult1 = 0, WProcResult2 = 0;
char msgbuf[4096], msgbuf2[4096];
}

namespace {

constexpr size_t kNameBuffer = 1024;
constexpr UINT_PTR kMessageWindowTimer = 387499;
constexpr WPARAM kEscapeKey = 27;

// UTF-16 to UTF-8 into out (size bytes, NUL included); false when it does
// not fit.
bool narrow(const char16_t* in, char* out, size_t size) {
  int n = WideCharToMultiByte(CP_ACP, 0, in, -1, out, int(size), nullptr, nullptr);
  return n > 0;
}

void copy_cut(char* buffer, size_t size, const char* text) {
  size_t n = text ? strnlen(text, size - 1) : 0;
  if (n) std::memcpy(buffer, text, n);
  buffer[n] = 0;
}

LRESULT message_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_TIMER:
      DestroyWindow(window);
      return 0;
    case WM_KEYDOWN:
      if (wparam == kEscapeKey) DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcA(window, message, wparam, lparam);
  }
}

// The names go into a buffer of ours for the registration; the caller's
// structure keeps the pointers it came with.
template <typename Class, typename Register>
ATOM register_with_wide_names(const Class* window_class, const char16_t* class_name,
                              const char16_t* menu_name, Register register_class) {
  char names[2 * kNameBuffer];
  Class copy = *window_class;
  if (class_name) {
    if (!narrow(class_name, names, kNameBuffer)) return 0;
    copy.lpszClassName = names;
  }
  if (menu_name) {
    if (!narrow(menu_name, names + kNameBuffer, kNameBuffer)) return 0;
    copy.lpszMenuName = names + kNameBuffer;
  }
  return register_class(&copy);
}

}  // namespace

extern "C" {

LRESULT WProcWrapper1(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (WProcHandle1) WProcHandle1(w, m, wp, lp);
  return WProcResult1;
}
LRESULT WProcWrapper2(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (WProcHandle2) WProcHandle2(w, m, wp, lp);
  return WProcResult2;
}
LRESULT WProcWrapper3(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  LRESULT r = 0;
  if (WProcHandle3 == nullptr) return 0;
  if (!platform_catch_all([&] { r = LRESULT(int32_t(WProcHandle3(w, m, wp, lp))); })) return 0;
  return r;
}

ATOM str_RegisterClass(WNDCLASSA* window_class, const char16_t* class_name, const char16_t* menu_name) {
  return register_with_wide_names(window_class, class_name, menu_name, RegisterClassA);
}

ATOM str_RegisterClassEx(WNDCLASSEXA* window_class, const char16_t* class_name,
                         const char16_t* menu_name) {
  return register_with_wide_names(window_class, class_name, menu_name, RegisterClassExA);
}

// A malloc'ed copy of the error's text (the caller frees it), or null. The
// network texts (2100-2999) would come from "netmsg.dll", which the host
// layer does not have: those fall back to the system's texts.
char* sy_winapi_error_to_string(DWORD code) {
  DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE module = nullptr;
  if (code >= 2100 && code <= 2999) {
    module = LoadLibraryExA("netmsg.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (module) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  }
  char text[512];
  DWORD n = FormatMessageA(flags, module, code, 0, text, sizeof text, nullptr);
  if (module) FreeLibrary(module);
  if (n == 0 || text[0] == 0) return nullptr;
  return strdup(text);
}

DWORD zyl_getcurrenttime_emu(void) { return GetTickCount(); }

HWND zyl_createwindow_emu(LPCSTR class_name, LPCSTR title, DWORD style, int x, int y, int width, int height,
                          HWND parent, HMENU menu, HINSTANCE instance, LPVOID parameter) {
  return CreateWindowExA(0, class_name, title, style, x, y, width, height, parent, menu, instance, parameter);
}

intptr_t zyl_dialogbox_emu(HINSTANCE, LPCSTR, HWND, void*) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return -1;
}
intptr_t zyl_dialogboxindirect_emu(HINSTANCE, const void*, HWND, void*) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return -1;
}
HWND zyl_createdialog_emu(HINSTANCE, const char16_t*, HWND, void*) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return nullptr;
}
HWND zyl_createdialogindirect_emu(HINSTANCE, const void*, HWND, void*) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return nullptr;
}
void* zyl_CreateAcceleratorTable(const void*, int) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return nullptr;
}
BOOL zyl_DestroyAcceleratorTable(void*) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

LRESULT zyl_mp_sendmessage(HWND w, UINT m, WPARAM wp, LPARAM lp) { return SendMessageA(w, m, wp, lp); }
BOOL GetMessageWrapper(MSG* msg, HWND w, UINT first, UINT last) { return GetMessageA(msg, w, first, last); }
BOOL zyl_mp_getmessage(void* out, HWND w, UINT first, UINT last) {
  MSG msg;
  BOOL r = GetMessageA(&msg, w, first, last);
  std::memcpy(out, &msg, sizeof msg < 48 ? sizeof msg : 48);
  return r;
}

int64_t sy_mbwto(const char* class_name, const char* text, const char* bottom, int64_t seconds) {
  copy_cut(msgbuf, sizeof msgbuf, text);
  copy_cut(msgbuf2, sizeof msgbuf2, bottom);
  zylfprintf(stderr, "%s\n%s\n", msgbuf, msgbuf2);
  fflush(stderr);
  WNDCLASSA wc{};
  wc.lpfnWndProc = message_window_procedure;
  wc.hInstance = redir ? redir->instance : nullptr;
  wc.lpszClassName = class_name;
  RegisterClassA(&wc);  // a class registered before is used as it is
  HWND window = CreateWindowExA(0x8 /* topmost */, class_name, class_name, 0x440000, 0, 0, 500, 300, nullptr,
                                nullptr, wc.hInstance, nullptr);
  if (window == nullptr) return -1;
  int64_t ms = seconds * 1000;
  SetTimer(window, kMessageWindowTimer, UINT(ms < 0 ? 0 : ms > 0x7fffffff ? 0x7fffffff : ms), nullptr);
  MSG msg;
  BOOL r;
  while ((r = GetMessageA(&msg, nullptr, 0, 0)) != 0 && r != -1) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  return r;
}

void blartfcn(void) {}
int64_t zyl_dummy_entry(int64_t count, int64_t ms, int64_t a, int64_t b, int64_t c, int64_t d, int64_t e) {
  // Sleep goes on for the time left when a signal (a profiler's
  // suspension) interrupts it; usleep would return early.
  if (ms > 0) Sleep(DWORD(ms > 0x7ffffffe ? 0x7ffffffe : ms));
  for (int64_t i = 0; i < 5 * count; ++i) {
    blartfcn();
    asm volatile("" ::: "memory");
  }
  return count + ms + a + b + c + d + e;
}
int zyl_ret0(void) { return 0; }
int zyl_sleep5(void) {
  Sleep(5000);
  return 0;
}

}  // extern "C"
