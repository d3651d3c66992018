// Socket error numbers: the WSA codes Lisp sees for socket calls, translated
// from Linux errno at one boundary beside the other error tables, and kept
// in the calling thread's last-error word.
//
// Invariants:
// - Every errno a socket call can meet maps to one WSA code; an unlisted one
//   maps to WSAEINVAL, never to success.
// - WSAGetLastError reads the same per-thread word as GetLastError.
#pragma once
#include "platform/win32_base.h"

inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAEOPNOTSUPP = 10045;
// The system names 10046 WSAEAFNOSUPPORT in its address conversions; the
// number is kept, the name says what it is.
inline constexpr int WSAEPFNOSUPPORT = 10046;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEHOSTUNREACH = 10065;

ZYL_PLATFORM_API int platform_wsa_error_from_errno(int err);
// Translates err into the last-error word and returns the WSA code.
ZYL_PLATFORM_API int platform_wsa_fail_errno(int err);
ZYL_PLATFORM_API int WSAGetLastError(void);
ZYL_PLATFORM_API void WSASetLastError(int code);
