// The errno -> WSA code table for socket calls (see win32_sockets.h).
#include <cerrno>

#include "platform/win32_sockets.h"

namespace {

struct WsaRow {
  int err;
  int code;
};

constexpr WsaRow kWsaTable[] = {
    {0, 0},
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    // A non-blocking connect under way is reported as a send would be.
    {EINPROGRESS, WSAEWOULDBLOCK},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EMSGSIZE, WSAEMSGSIZE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    // A peer that is gone: sends carry MSG_NOSIGNAL and see EPIPE.
    {EPIPE, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
};

}  // namespace

ZYL_PLATFORM_API int platform_wsa_error_from_errno(int err) {
  for (const WsaRow& row : kWsaTable)
    if (row.err == err) return row.code;
  return WSAEINVAL;
}

ZYL_PLATFORM_API int platform_wsa_fail_errno(int err) {
  int code = platform_wsa_error_from_errno(err);
  SetLastError(static_cast<DWORD>(code));
  return code;
}

ZYL_PLATFORM_API int WSAGetLastError(void) { return static_cast<int>(GetLastError()); }

ZYL_PLATFORM_API void WSASetLastError(int code) { SetLastError(static_cast<DWORD>(code)); }
