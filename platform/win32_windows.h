// Window state beyond messages: window longs and subclassing, text, styles,
// show state, geometry, class icons, menus kept as data, the notification-area
// icon table, icons and bitmaps from embedded resources, and a headless GDI
// that paints device-independent bitmaps into a per-window framebuffer. The
// built-in class "EDIT" is a multi-line text control.
//
// Invariants:
// - Any thread may read or change a window's state; the window procedure
//   still runs only on the owner: changes that notify the window (text,
//   show state, size) reach it as sent messages.
// - Nothing is displayed: state is kept so that it can be read back (see
//   window_test_hooks.h), never drawn on a screen.
// - Menus, icons, palettes and device contexts are handles of their own
//   registries; a made-up or destroyed handle is refused, never followed.
#pragma once
#include "platform/win32_messages.h"

typedef void* HDC;
typedef void* HPALETTE;
typedef void* HGDIOBJ;
typedef void* HFONT;
typedef void* HBITMAP;
typedef DWORD COLORREF;

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
typedef RECT* LPRECT;

struct PAINTSTRUCT {
  HDC hdc;
  BOOL fErase;
  RECT rcPaint;
  BOOL fRestore;
  BOOL fIncUpdate;
  BYTE rgbReserved[32];
};

struct WNDCLASSEXA {
  UINT cbSize;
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
  HICON hIconSm;
};

struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);

struct RGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
};

struct BITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];
};

struct PALETTEENTRY {
  BYTE peRed;
  BYTE peGreen;
  BYTE peBlue;
  BYTE peFlags;
};

struct LOGPALETTE {
  WORD palVersion;
  WORD palNumEntries;
  PALETTEENTRY palPalEntry[1];
};

// The notification-area icon record; its size field is 528 in this layout.
struct NOTIFYICONDATAA {
  DWORD cbSize;
  HWND hWnd;
  UINT uID;
  UINT uFlags;
  UINT uCallbackMessage;
  HICON hIcon;
  char szTip[128];
  DWORD dwState;
  DWORD dwStateMask;
  char szInfo[256];
  UINT uTimeout;
  char szInfoTitle[64];
  DWORD dwInfoFlags;
  BYTE guidItem[16];
  HICON hBalloonIcon;
};
static_assert(sizeof(NOTIFYICONDATAA) == 528);

#ifndef MAKEINTRESOURCEA
#define MAKEINTRESOURCEA(i) ((LPSTR)(ULONG_PTR)(WORD)(i))
#endif
#define IDI_APPLICATION MAKEINTRESOURCEA(32512)
#define IDI_EXCLAMATION MAKEINTRESOURCEA(32515)
#define IDC_ARROW MAKEINTRESOURCEA(32512)

#define GWLP_WNDPROC (-4)
#define GWLP_HINSTANCE (-6)
#define GWLP_ID (-12)
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define GWLP_USERDATA (-21)
#define GCLP_HICON (-14)

#define WS_OVERLAPPED 0x00000000u
#define WS_POPUP 0x80000000u
#define WS_CHILD 0x40000000u
#define WS_MINIMIZE 0x20000000u
#define WS_VISIBLE 0x10000000u
#define WS_CAPTION 0x00C00000u
#define WS_VSCROLL 0x00200000u
#define WS_HSCROLL 0x00100000u
#define WS_SYSMENU 0x00080000u
#define WS_THICKFRAME 0x00040000u
#define WS_MINIMIZEBOX 0x00020000u
#define WS_MAXIMIZEBOX 0x00010000u
#define WS_OVERLAPPEDWINDOW 0x00CF0000u
#define WS_EX_TOPMOST 0x00000008u
#define ES_MULTILINE 0x0004u
#define ES_AUTOVSCROLL 0x0040u

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWMINNOACTIVE 7
#define SW_SHOWNA 8
#define SW_RESTORE 9

#define SWP_NOSIZE 0x0001u
#define SWP_NOMOVE 0x0002u
#define SWP_NOZORDER 0x0004u
#define SWP_NOACTIVATE 0x0010u
#define SWP_SHOWWINDOW 0x0040u
#define SWP_HIDEWINDOW 0x0080u
#define HWND_TOP ((HWND)0)
#define HWND_BOTTOM ((HWND)1)

#define SIZE_RESTORED 0
#define SIZE_MINIMIZED 1

#define WM_SETTEXT 0x000Cu
#define WM_GETTEXT 0x000Du
#define WM_GETTEXTLENGTH 0x000Eu
#define WM_NCPAINT 0x0085u

#define SC_MINIMIZE 0xF020u
#define SC_MAXIMIZE 0xF030u
#define SC_CLOSE 0xF060u
#define SC_RESTORE 0xF120u

#define VK_BACK 0x08u
#define VK_RETURN 0x0Du
#define VK_PAUSE 0x13u
#define VK_ESCAPE 0x1Bu
#define VK_CONTROL 0x11u

#define EM_GETSEL 0x00B0u
#define EM_SETSEL 0x00B1u
#define EM_SCROLLCARET 0x00B7u
#define EM_GETLINECOUNT 0x00BAu
#define EM_LINEINDEX 0x00BBu
#define EM_LINELENGTH 0x00C1u
#define EM_REPLACESEL 0x00C2u
#define EM_GETLINE 0x00C4u
#define EM_LIMITTEXT 0x00C5u
#define EM_LINEFROMCHAR 0x00C9u

#define MF_BYCOMMAND 0x0000u
#define MF_ENABLED 0x0000u
#define MF_STRING 0x0000u
#define MF_GRAYED 0x0001u
#define MF_DISABLED 0x0002u
#define MF_POPUP 0x0010u
#define MF_BYPOSITION 0x0400u
#define MF_SEPARATOR 0x0800u
#define TPM_RIGHTBUTTON 0x0002u
#define TPM_NONOTIFY 0x0080u
#define TPM_RETURNCMD 0x0100u

#define NIM_ADD 0u
#define NIM_MODIFY 1u
#define NIM_DELETE 2u
#define NIF_MESSAGE 0x1u
#define NIF_ICON 0x2u
#define NIF_TIP 0x4u

#define DIB_RGB_COLORS 0u
#define BI_RGB 0u
#define TA_CENTER 6u
#define TA_BOTTOM 8u
#define TRANSPARENT 1
#define WHITE_BRUSH 0
#define LTGRAY_BRUSH 1
#define SM_CXSCREEN 0
#define SM_CYSCREEN 1

// Window longs: a non-negative index addresses the class's extra bytes
// (cbWndExtra); negative indexes name the procedure, styles, instance, id and
// user data.
ZYL_PLATFORM_API LONG_PTR GetWindowLongPtrA(HWND window, int index);
ZYL_PLATFORM_API LONG_PTR SetWindowLongPtrA(HWND window, int index, LONG_PTR value);
ZYL_PLATFORM_API LONG GetWindowLongA(HWND window, int index);
ZYL_PLATFORM_API LONG SetWindowLongA(HWND window, int index, LONG value);
ZYL_PLATFORM_API LRESULT CallWindowProcA(WNDPROC procedure, HWND window, UINT message,
                                         WPARAM wparam, LPARAM lparam);
ZYL_PLATFORM_API ATOM RegisterClassExA(const WNDCLASSEXA* window_class);
ZYL_PLATFORM_API ULONG_PTR GetClassLongPtrA(HWND window, int index);
ZYL_PLATFORM_API ULONG_PTR SetClassLongPtrA(HWND window, int index, LONG_PTR value);

// Text travels as WM_SETTEXT / WM_GETTEXT, which DefWindowProcA keeps.
ZYL_PLATFORM_API BOOL SetWindowTextA(HWND window, LPCSTR text);
ZYL_PLATFORM_API int GetWindowTextA(HWND window, LPSTR buffer, int size);
ZYL_PLATFORM_API int GetWindowTextLengthA(HWND window);

// Show state: the result is whether the window was visible before. A change
// between minimized and not sends WM_SIZE (SIZE_MINIMIZED / SIZE_RESTORED).
ZYL_PLATFORM_API BOOL ShowWindow(HWND window, int command);
ZYL_PLATFORM_API BOOL IsWindowVisible(HWND window);
ZYL_PLATFORM_API BOOL IsIconic(HWND window);
ZYL_PLATFORM_API BOOL SetWindowPos(HWND window, HWND after, int x, int y, int cx, int cy,
                                   UINT flags);
ZYL_PLATFORM_API BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint);
ZYL_PLATFORM_API BOOL GetClientRect(HWND window, LPRECT rect);
ZYL_PLATFORM_API BOOL GetWindowRect(HWND window, LPRECT rect);
ZYL_PLATFORM_API HWND GetParent(HWND window);
// The first window (in creation order) of that class and title; a null
// class or title matches any.
ZYL_PLATFORM_API HWND FindWindowA(LPCSTR class_name, LPCSTR title);
ZYL_PLATFORM_API BOOL SetForegroundWindow(HWND window);
ZYL_PLATFORM_API HWND GetForegroundWindow(void);
ZYL_PLATFORM_API BOOL BringWindowToTop(HWND window);
ZYL_PLATFORM_API HWND SetFocus(HWND window);
// Sends WM_PAINT when the window is visible and needs painting.
ZYL_PLATFORM_API BOOL UpdateWindow(HWND window);
ZYL_PLATFORM_API BOOL InvalidateRect(HWND window, const RECT* rect, BOOL erase);
ZYL_PLATFORM_API int GetSystemMetrics(int index);
// The key as the calling thread's taken key messages left it: bit 15 set
// while it is down, bit 0 toggled by each press.
ZYL_PLATFORM_API int16_t GetKeyState(int virtual_key);

// Menus as data.
ZYL_PLATFORM_API HMENU CreatePopupMenu(void);
ZYL_PLATFORM_API BOOL AppendMenuA(HMENU menu, UINT flags, UINT_PTR id, LPCSTR text);
ZYL_PLATFORM_API BOOL DestroyMenu(HMENU menu);
ZYL_PLATFORM_API int GetMenuItemCount(HMENU menu);
// The item's flags (MF_GRAYED, MF_DISABLED, MF_SEPARATOR, MF_POPUP), or -1.
ZYL_PLATFORM_API UINT GetMenuState(HMENU menu, UINT item, UINT flags);
ZYL_PLATFORM_API int GetMenuStringA(HMENU menu, UINT item, LPSTR buffer, int size, UINT flags);
ZYL_PLATFORM_API HMENU GetSubMenu(HMENU menu, int position);
// The previous state (MF_GRAYED | MF_DISABLED bits), or -1 without the item.
ZYL_PLATFORM_API DWORD EnableMenuItem(HMENU menu, UINT item, UINT enable);
// The window's system menu (Restore, Minimize, Maximize, Close...); revert
// TRUE puts it back to its first state and returns null.
ZYL_PLATFORM_API HMENU GetSystemMenu(HWND window, BOOL revert);
// No user chooses here: the choice is scripted (window_test_hooks.h); with
// TPM_RETURNCMD the chosen id is returned (0: none), else it is posted as
// WM_COMMAND to the window.
ZYL_PLATFORM_API BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved,
                                     HWND window, const RECT* rect);
ZYL_PLATFORM_API BOOL GetCursorPos(POINT* point);

// The notification-area icon table, keyed by window and uID.
ZYL_PLATFORM_API BOOL Shell_NotifyIconA(DWORD operation, NOTIFYICONDATAA* data);

// Icons and bitmaps: named resources (ICON or GROUP_ICON, BITMAP) of the
// module (null: the program), or the system's own by number with a null
// instance. A missing resource gives null and ERROR_RESOURCE_NAME_NOT_FOUND.
ZYL_PLATFORM_API HICON LoadIconA(HINSTANCE instance, LPCSTR name);
ZYL_PLATFORM_API HCURSOR LoadCursorA(HINSTANCE instance, LPCSTR name);
ZYL_PLATFORM_API HGDIOBJ GetStockObject(int index);
ZYL_PLATFORM_API HFONT CreateFontA(int height, int width, int escapement, int orientation,
                                   int weight, DWORD italic, DWORD underline, DWORD strike,
                                   DWORD charset, DWORD out_precision, DWORD clip_precision,
                                   DWORD quality, DWORD pitch_and_family, LPCSTR face);
ZYL_PLATFORM_API BOOL DeleteObject(HGDIOBJ object);

// Headless GDI: a device context paints into its window's framebuffer (the
// client area, 32-bit 0x00RRGGBB pixels).
ZYL_PLATFORM_API HDC BeginPaint(HWND window, PAINTSTRUCT* paint);
ZYL_PLATFORM_API BOOL EndPaint(HWND window, const PAINTSTRUCT* paint);
ZYL_PLATFORM_API HDC GetDC(HWND window);
ZYL_PLATFORM_API int ReleaseDC(HWND window, HDC dc);
// Lines painted, or 0 for a bitmap it cannot read (unknown depth or
// compression, a header shorter than 40 bytes).
ZYL_PLATFORM_API int SetDIBitsToDevice(HDC dc, int x, int y, DWORD width, DWORD height, int src_x,
                                       int src_y, UINT start_scan, UINT lines, const void* bits,
                                       const BITMAPINFO* info, UINT usage);
ZYL_PLATFORM_API HPALETTE CreatePalette(const LOGPALETTE* palette);
ZYL_PLATFORM_API HPALETTE SelectPalette(HDC dc, HPALETTE palette, BOOL background);
ZYL_PLATFORM_API UINT RealizePalette(HDC dc);
ZYL_PLATFORM_API UINT SetTextAlign(HDC dc, UINT align);
ZYL_PLATFORM_API int SetBkMode(HDC dc, int mode);
// Text is recorded (window_test_hooks.h), not rasterised.
ZYL_PLATFORM_API BOOL TextOutA(HDC dc, int x, int y, LPCSTR text, int count);
