// The error words around a native call: cleared just before it, captured
// right after it (foreign_plan.h). errno values are reported in the system's
// own C-runtime numbering, translated from Linux errno here; the last error
// is the platform's per-thread word.
//
// Stand-in: this translation is the minimal reader the native calls need
// until the platform's per-thread C-runtime error word exists; it keeps no
// state of its own, so replacing it touches only this file.
#include <cerrno>

#include "foreign_plan.h"
#include "platform/win32_base.h"

namespace {

struct crt_row {
  int linux_errno;
  int crt_errno;
};

// Linux errno -> the C runtime's numbers (1-34 coincide; the rest differ).
constexpr crt_row kCrtErrno[] = {
    {EDEADLK, 36},       {ENAMETOOLONG, 38},  {ENOLCK, 39},        {ENOSYS, 40},
    {ENOTEMPTY, 41},     {EILSEQ, 42},        {EADDRINUSE, 100},   {EADDRNOTAVAIL, 101},
    {EAFNOSUPPORT, 102}, {EALREADY, 103},     {EBADMSG, 104},      {ECANCELED, 105},
    {ECONNABORTED, 106}, {ECONNREFUSED, 107}, {ECONNRESET, 108},   {EDESTADDRREQ, 109},
    {EHOSTUNREACH, 110}, {EIDRM, 111},        {EINPROGRESS, 112},  {EISCONN, 113},
    {ELOOP, 114},        {EMSGSIZE, 115},     {ENETDOWN, 116},     {ENETRESET, 117},
    {ENETUNREACH, 118},  {ENOBUFS, 119},      {ENODATA, 120},      {ENOLINK, 121},
    {ENOMSG, 122},       {ENOPROTOOPT, 123},  {ENOSR, 124},        {ENOSTR, 125},
    {ENOTCONN, 126},     {ENOTRECOVERABLE, 127}, {ENOTSOCK, 128},  {ENOTSUP, 129},
    {EOVERFLOW, 132},    {EOWNERDEAD, 133},   {EPROTO, 134},       {EPROTONOSUPPORT, 135},
    {EPROTOTYPE, 136},   {ETIME, 137},        {ETIMEDOUT, 138},    {ETXTBSY, 139},
};

constexpr int kCrtOther = 131;  // any error without a number of its own

}  // namespace

int zyl_crt_errno_from_linux(int e) {
  if (e >= 0 && e <= 34) return e;
  for (const crt_row& r : kCrtErrno)
    if (r.linux_errno == e) return r.crt_errno;
  return kCrtOther;
}

extern "C" void zyl_ff_clear_errors() {
  errno = 0;
  SetLastError(0);
}

extern "C" void zyl_ff_capture_errors(foreign_plan* plan) {
  int e = errno;
  plan->err_no = zyl_crt_errno_from_linux(e);
  plan->last_error = int64_t(GetLastError());
}
