// Per-thread message queues and a minimal window registry (no drawing).
//
// Invariants:
// - A thread's queue is created on first use: by the thread itself (peek,
//   get, wait) or by the first post or send to it while it is alive, even
//   before it ever called into the layer, so no early post is lost. A post to
//   an id that names no live thread of this process fails with
//   ERROR_INVALID_THREAD_ID.
// - A window belongs to the thread that created it; its procedure runs only
//   on that thread: a message sent from another thread is queued and served
//   by the owner inside its own GetMessageA, PeekMessageA,
//   MsgWaitForMultipleObjects(Ex) or SendMessageA, while the sender waits,
//   serving messages sent to it in turn.
// - Posted messages of a queue come out in the order they were posted; a
//   PostQuitMessage comes out as WM_QUIT once no other posted message remains.
// - When a thread ends, its windows and its queue go; senders still waiting
//   on it get 0.
#pragma once
#include "platform/win32_base.h"
#include "platform/win32_sync.h"
#include "platform/win32_threads.h"

struct HWND__;
typedef HWND__* HWND;
typedef void* HINSTANCE;
typedef void* HICON;
typedef void* HCURSOR;
typedef void* HBRUSH;
typedef void* HMENU;
typedef WORD ATOM;

typedef LRESULT (*WNDPROC)(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
typedef uintptr_t UINT_PTR;
typedef void (*TIMERPROC)(HWND window, UINT message, UINT_PTR id, DWORD time);

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};
typedef MSG* LPMSG;

struct WNDCLASSA {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
};

// The lParam of WM_CREATE points at this record.
struct CREATESTRUCTA {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCSTR lpszName;
  LPCSTR lpszClass;
  DWORD dwExStyle;
};

#define WM_NULL 0x0000u
#define WM_CREATE 0x0001u
#define WM_DESTROY 0x0002u
#define WM_MOVE 0x0003u
#define WM_SIZE 0x0005u
#define WM_SETFOCUS 0x0007u
#define WM_PAINT 0x000Fu
#define WM_CLOSE 0x0010u
#define WM_QUIT 0x0012u
#define WM_SETFONT 0x0030u
#define WM_NCCREATE 0x0081u
#define WM_NCDESTROY 0x0082u
#define WM_KEYDOWN 0x0100u
#define WM_KEYUP 0x0101u
#define WM_CHAR 0x0102u
#define WM_SYSKEYDOWN 0x0104u
#define WM_SYSKEYUP 0x0105u
#define WM_SYSCOMMAND 0x0112u
#define WM_TIMER 0x0113u
#define WM_LBUTTONDOWN 0x0201u
#define WM_LBUTTONDBLCLK 0x0203u
#define WM_RBUTTONUP 0x0205u
#define WM_USER 0x0400u
#define WM_APP 0x8000u

#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u
#define PM_NOYIELD 0x0002u

#define CW_USEDEFAULT ((int)0x80000000)
#define HWND_MESSAGE ((HWND)(LONG_PTR)-3)

// hwnd null posts to the calling thread (as PostThreadMessageA would).
ZYL_PLATFORM_API BOOL PostThreadMessageA(DWORD thread_id, UINT message, WPARAM wparam,
                                         LPARAM lparam);
ZYL_PLATFORM_API BOOL PostMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// Returns the window procedure's result; 0 with the last error set when the
// window is not valid or it (or its thread) went away before serving.
ZYL_PLATFORM_API LRESULT SendMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// Filters: window null means any window and thread messages; min = max = 0
// means every message. PeekMessageA returns TRUE when a message was found.
ZYL_PLATFORM_API BOOL PeekMessageA(LPMSG message, HWND window, UINT filter_min, UINT filter_max,
                                   UINT remove);
// Returns 0 for WM_QUIT, -1 for an invalid window, otherwise nonzero.
ZYL_PLATFORM_API BOOL GetMessageA(LPMSG message, HWND window, UINT filter_min, UINT filter_max);
// There is no keyboard here: nothing to translate, returns FALSE.
ZYL_PLATFORM_API BOOL TranslateMessage(const MSG* message);
ZYL_PLATFORM_API LRESULT DispatchMessageA(const MSG* message);
ZYL_PLATFORM_API void PostQuitMessage(int exit_code);

// Class names are compared case-insensitively; re-registering a name fails
// with ERROR_CLASS_ALREADY_EXISTS (1410).
ZYL_PLATFORM_API ATOM RegisterClassA(const WNDCLASSA* window_class);
ZYL_PLATFORM_API HWND CreateWindowExA(DWORD ex_style, LPCSTR class_name, LPCSTR window_name,
                                      DWORD style, int x, int y, int width, int height,
                                      HWND parent, HMENU menu, HINSTANCE instance,
                                      LPVOID param);
// Only the owner thread may destroy a window (else ERROR_ACCESS_DENIED).
ZYL_PLATFORM_API BOOL DestroyWindow(HWND window);
// WM_CLOSE destroys the window; everything else answers 0.
ZYL_PLATFORM_API LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
ZYL_PLATFORM_API DWORD GetWindowThreadProcessId(HWND window, LPDWORD process_id);

// Window timers: every elapse milliseconds (at least 10) a WM_TIMER with
// wParam = id (and lParam = proc) is posted to the window's queue, unless one
// for that timer is still waiting there. DispatchMessageA hands a WM_TIMER
// with a proc to the proc instead of the window procedure. Setting an
// existing id restarts it. Timers end with KillTimer or their window.
ZYL_PLATFORM_API UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC proc);
ZYL_PLATFORM_API BOOL KillTimer(HWND window, UINT_PTR id);
ZYL_PLATFORM_API BOOL IsWindow(HWND window);
