// File handles over Linux descriptors: CreateFileA, ReadFile, WriteFile,
// CreatePipe, SetEndOfFile.
//
// Invariants:
// - Every descriptor made here is close-on-exec.
// - A read or write is retried on EINTR and never reports success for less
//   than zero bytes; a 0-byte ReadFile success is the end of the file.
#include "platform/win32_file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/win32_crt.h"
#include "platform/win32_threads.h"

namespace {

// Takes ownership of fd: if no handle can be made the descriptor is closed here, so a caller must
// not close it again after a null return.
HANDLE wrap(int fd) {
  HANDLE h = platform_file_handle(fd);
  if (h == nullptr) {
    ::close(fd);
    platform_fail(ERROR_TOO_MANY_OPEN_FILES);
    return nullptr;
  }
  return h;
}

// The handle still owns the descriptor returned here, so callers must not close it. On -1 the last
// error is already set and they just return FALSE.
int descriptor(HANDLE h) {
  int fd = platform_file_descriptor(h);
  if (fd < 0) platform_fail(ERROR_INVALID_HANDLE);
  return fd;
}

}  // namespace

ZYL_PLATFORM_API HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition,
                                    DWORD, HANDLE) {
  if (name == nullptr) {
    platform_fail(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  bool r = access & GENERIC_READ, w = access & GENERIC_WRITE;
  // Access with neither generic bit falls through to O_RDONLY; GENERIC_WRITE alone gives O_WRONLY,
  // so reads through that handle fail.
  int flags = O_CLOEXEC | (r && w ? O_RDWR : w ? O_WRONLY : O_RDONLY);
  // Without O_CREAT a missing file makes open fail, which is how OPEN_EXISTING and
  // TRUNCATE_EXISTING demand an existing one. O_EXCL does the reverse for CREATE_NEW.
  switch (disposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    default:
      platform_fail(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  int fd;
  do fd = ::open(name, flags, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    platform_fail_errno(errno);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = wrap(fd);
  // wrap reports failure as null, but callers of CreateFileA test for INVALID_HANDLE_VALUE.
  return h ? h : INVALID_HANDLE_VALUE;
}

ZYL_PLATFORM_API BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED overlapped) {
  if (done) *done = 0;
  if (overlapped != nullptr || (buffer == nullptr && count != 0)) return platform_fail(ERROR_INVALID_PARAMETER);
  int fd = descriptor(file);
  if (fd < 0) return FALSE;
  ssize_t n;
  do n = ::read(fd, buffer, count);
  while (n < 0 && errno == EINTR);
  if (n < 0) return platform_fail_errno(errno);
  // A short read is still a success: asking for 100 bytes with 40 left in the file stores 40, and
  // the next call stores 0.
  if (done) *done = static_cast<DWORD>(n);
  return TRUE;
}

ZYL_PLATFORM_API BOOL WriteFile(HANDLE file, LPCVOID data, DWORD count, LPDWORD done, LPOVERLAPPED overlapped) {
  if (done) *done = 0;
  if (overlapped != nullptr || (data == nullptr && count != 0)) return platform_fail(ERROR_INVALID_PARAMETER);
  int fd = descriptor(file);
  if (fd < 0) return FALSE;
  ssize_t n;
  do n = ::write(fd, data, count);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    // Keep errno before the next call can change it. A write to a pipe with no reader also raises
    // SIGPIPE, hence the extra step for EPIPE.
    int err = errno;
    if (err == EPIPE) platform_consume_sigpipe();
    return platform_fail_errno(err);
  }
  if (done) *done = static_cast<DWORD>(n);
  return TRUE;
}

ZYL_PLATFORM_API BOOL CreatePipe(LPHANDLE read_end, LPHANDLE write_end, LPSECURITY_ATTRIBUTES, DWORD) {
  if (read_end == nullptr || write_end == nullptr) return platform_fail(ERROR_INVALID_PARAMETER);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return platform_fail_errno(errno);
  HANDLE r = wrap(fds[0]);
  // wrap has already closed fds[0], so only the other end is left to release. The caller's two
  // handles are written only once both ends exist.
  if (r == nullptr) {
    ::close(fds[1]);
    return FALSE;
  }
  HANDLE w = wrap(fds[1]);
  if (w == nullptr) {
    // r owns fds[0] by now, so it is released through its handle.
    CloseHandle(r);
    return FALSE;
  }
  *read_end = r;
  *write_end = w;
  return TRUE;
}

ZYL_PLATFORM_API BOOL SetEndOfFile(HANDLE file) {
  int fd = descriptor(file);
  if (fd < 0) return FALSE;
  // Seeking by 0 only reads the position. At position 10 a 100-byte file is cut to 10 bytes; a
  // position past the end extends the file with zeros.
  off_t here = ::lseek(fd, 0, SEEK_CUR);
  if (here < 0 || ::ftruncate(fd, here) != 0) return platform_fail_errno(errno);
  return TRUE;
}
