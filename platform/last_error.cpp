// The per-thread last-error word and the one translation from Linux errno
// values to the error codes callers see.
//
// Invariants:
// - Each thread has its own word, starting at ERROR_SUCCESS; only the thread
//   itself reads or writes it. It lives in initial-exec TLS so that signal
//   handlers may touch it without allocating.
// - Every errno the layer can meet maps to one code; anything unlisted maps
//   to ERROR_INVALID_FUNCTION rather than to success.
#include <cerrno>

#include "platform/win32_base.h"

namespace {

__attribute__((tls_model("initial-exec"))) thread_local DWORD last_error = ERROR_SUCCESS;

struct ErrnoRow {
  int err;
  DWORD code;
};

constexpr ErrnoRow kErrnoTable[] = {
    {0, ERROR_SUCCESS},
    {EPERM, ERROR_ACCESS_DENIED},
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ESRCH, ERROR_INVALID_THREAD_ID},
    {EINTR, ERROR_INVALID_FUNCTION},
    {EIO, ERROR_INVALID_FUNCTION},
    {ENXIO, ERROR_FILE_NOT_FOUND},
    {E2BIG, ERROR_INVALID_PARAMETER},
    {ENOEXEC, ERROR_BAD_EXE_FORMAT},
    {EBADF, ERROR_INVALID_HANDLE},
    {EAGAIN, ERROR_NOT_ENOUGH_MEMORY},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EACCES, ERROR_ACCESS_DENIED},
    {EFAULT, ERROR_NOACCESS},
    {EBUSY, ERROR_ACCESS_DENIED},
    {EEXIST, ERROR_ALREADY_EXISTS},
    {ENODEV, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EFBIG, ERROR_INVALID_PARAMETER},
    {ENOSPC, ERROR_NOT_ENOUGH_MEMORY},
    {EROFS, ERROR_ACCESS_DENIED},
    {EPIPE, ERROR_BROKEN_PIPE},
    {ENAMETOOLONG, ERROR_PATH_NOT_FOUND},
    {ENOSYS, ERROR_NOT_SUPPORTED},
    {EOVERFLOW, ERROR_INVALID_PARAMETER},
    {ETIMEDOUT, ERROR_TIMEOUT},
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED},
    {ELOOP, ERROR_PATH_NOT_FOUND},
};

}  // namespace

ZYL_PLATFORM_API DWORD GetLastError(void) { return last_error; }

ZYL_PLATFORM_API void SetLastError(DWORD code) { last_error = code; }

ZYL_PLATFORM_API DWORD platform_win32_error_from_errno(int err) {
  for (const ErrnoRow& row : kErrnoTable)
    if (row.err == err) return row.code;
  return ERROR_INVALID_FUNCTION;
}

ZYL_PLATFORM_API BOOL platform_fail_errno(int err) {
  last_error = platform_win32_error_from_errno(err);
  return FALSE;
}

ZYL_PLATFORM_API BOOL platform_fail(DWORD code) {
  last_error = code;
  return FALSE;
}
