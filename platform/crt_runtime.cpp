// The C-runtime descriptor calls on Linux descriptors, and the per-thread
// runtime error word with its one translation table.
//
// Invariants:
// - Each thread's word starts at 0; only that thread touches it (initial-exec
//   TLS, so signal handlers and any thread may call _errno() without
//   allocating).
// - Every failure path stores through crt_fail, the only writer besides the
//   callers of _errno(); a success never clears the word.
// - SIGPIPE is blocked, never ignored, in the loading thread and so in every
//   thread created after it: a write to a pipe whose reader is gone fails with
//   CRT_EPIPE, and the pending signal it raised is consumed.
#include "platform/win32_crt.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>

#include "platform/win32_memory.h"

namespace {

__attribute__((tls_model("initial-exec"))) thread_local int crt_error = 0;

struct ErrnoRow {
  int linux_errno;
  int crt;
};

// Linux and the runtime agree on 1..34 except 15 and 26; above that they part.
constexpr ErrnoRow kCrtErrnoTable[] = {
    {EPERM, CRT_EPERM},       {ENOENT, CRT_ENOENT},   {ESRCH, CRT_ESRCH},
    {EINTR, CRT_EINTR},       {EIO, CRT_EIO},         {ENXIO, CRT_ENXIO},
    {E2BIG, CRT_E2BIG},       {ENOEXEC, CRT_ENOEXEC}, {EBADF, CRT_EBADF},
    {ECHILD, CRT_ECHILD},     {EAGAIN, CRT_EAGAIN},   {ENOMEM, CRT_ENOMEM},
    {EACCES, CRT_EACCES},     {EFAULT, CRT_EFAULT},   {ENOTBLK, CRT_EINVAL},
    {EBUSY, CRT_EBUSY},       {EEXIST, CRT_EEXIST},   {EXDEV, CRT_EXDEV},
    {ENODEV, CRT_ENODEV},     {ENOTDIR, CRT_ENOTDIR}, {EISDIR, CRT_EISDIR},
    {EINVAL, CRT_EINVAL},     {ENFILE, CRT_ENFILE},   {EMFILE, CRT_EMFILE},
    {ENOTTY, CRT_ENOTTY},     {ETXTBSY, CRT_EACCES},  {EFBIG, CRT_EFBIG},
    {ENOSPC, CRT_ENOSPC},     {ESPIPE, CRT_ESPIPE},   {EROFS, CRT_EROFS},
    {EMLINK, CRT_EMLINK},     {EPIPE, CRT_EPIPE},     {EDOM, CRT_EDOM},
    {ERANGE, CRT_ERANGE},     {EDEADLK, CRT_EDEADLK}, {ENAMETOOLONG, CRT_ENAMETOOLONG},
    {ENOLCK, CRT_ENOLCK},     {ENOSYS, CRT_ENOSYS},   {ENOTEMPTY, CRT_ENOTEMPTY},
    {EILSEQ, CRT_EILSEQ},     {ELOOP, CRT_ENOENT},    {EOVERFLOW, CRT_EFBIG},
    {EDQUOT, CRT_ENOSPC},
};

int crt_fail(int linux_errno) {
  crt_error = platform_crt_errno_from_errno(linux_errno);
  return -1;
}

__attribute__((constructor)) void block_sigpipe() {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
}

void fill_stat(const struct stat& st, crt_stat64* r) {
  *r = crt_stat64{};
  r->dev = static_cast<uint32_t>(st.st_dev);
  r->ino = static_cast<uint16_t>(st.st_ino);
  r->mode = static_cast<uint16_t>(st.st_mode);
  r->nlink = static_cast<int16_t>(st.st_nlink);
  r->uid = static_cast<int16_t>(st.st_uid);
  r->gid = static_cast<int16_t>(st.st_gid);
  r->rdev = static_cast<uint32_t>(st.st_rdev);
  r->size = st.st_size;
  r->atime = st.st_atim.tv_sec;
  r->mtime = st.st_mtim.tv_sec;
  r->ctime = st.st_ctim.tv_sec;
}

}  // namespace

namespace {
void consume_sigpipe() {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  timespec zero{0, 0};
  while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
  }
}
// Inlined into _read as well: the file layer reads through _read once per
// buffer full, and a call between two exports goes through the PLT.
inline ssize_t read_retrying(int fd, void* buffer, size_t count) {
  ssize_t n;
  do n = ::read(fd, buffer, count);
  while (n < 0 && errno == EINTR);
  return n;
}
}  // namespace

ZYL_PLATFORM_API ssize_t platform_read_descriptor(int fd, void* buffer, size_t count) {
  return read_retrying(fd, buffer, count);
}

ZYL_PLATFORM_API ssize_t platform_write_descriptor(int fd, const void* data, size_t count) {
  ssize_t n;
  do n = ::write(fd, data, count);
  while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EPIPE) {
    int err = errno;
    consume_sigpipe();
    errno = err;
  }
  return n;
}

ZYL_PLATFORM_API int* _errno(void) { return &crt_error; }

ZYL_PLATFORM_API int platform_crt_errno_from_errno(int err) {
  if (err == 0) return 0;
  for (const ErrnoRow& row : kCrtErrnoTable)
    if (row.linux_errno == err) return row.crt;
  return CRT_EINVAL;
}

ZYL_PLATFORM_API int _open(const char* path, int oflag, ...) {
  int mode = 0;
  if (oflag & _O_CREAT) {
    va_list args;
    va_start(args, oflag);
    mode = va_arg(args, int);
    va_end(args);
  }
  if (path == nullptr) return crt_fail(EINVAL);
  int access = oflag & 3;
  if (access == 3) return crt_fail(EINVAL);
  int flags = access == _O_WRONLY ? O_WRONLY : access == _O_RDWR ? O_RDWR : O_RDONLY;
  if (oflag & _O_APPEND) flags |= O_APPEND;
  if (oflag & _O_CREAT) flags |= O_CREAT;
  if (oflag & _O_TRUNC) flags |= O_TRUNC;
  if (oflag & _O_EXCL) flags |= O_EXCL;
  if (oflag & _O_NOINHERIT) flags |= O_CLOEXEC;
  int fd;
  do fd = ::open(path, flags, static_cast<mode_t>(mode));
  while (fd < 0 && errno == EINTR);
  return fd < 0 ? crt_fail(errno) : fd;
}

ZYL_PLATFORM_API int _read(int fd, void* buffer, unsigned count) {
  if (count > INT_MAX || (buffer == nullptr && count != 0)) return crt_fail(EINVAL);
  ssize_t n = read_retrying(fd, buffer, count);
  return n < 0 ? crt_fail(errno) : static_cast<int>(n);
}

ZYL_PLATFORM_API int _write(int fd, const void* data, unsigned count) {
  if (count > INT_MAX || (data == nullptr && count != 0)) return crt_fail(EINVAL);
  ssize_t n = platform_write_descriptor(fd, data, count);
  return n < 0 ? crt_fail(errno) : static_cast<int>(n);
}

ZYL_PLATFORM_API int _close(int fd) {
  // Linux releases the descriptor even when close reports EINTR: never retry.
  if (::close(fd) != 0 && errno != EINTR) return crt_fail(errno);
  return 0;
}

ZYL_PLATFORM_API int64_t _lseeki64(int fd, int64_t offset, int origin) {
  if (origin < 0 || origin > 2) return crt_fail(EINVAL);
  off_t r = ::lseek(fd, offset, origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END);
  return r < 0 ? crt_fail(errno) : r;
}

ZYL_PLATFORM_API int _stat64(const char* path, crt_stat64* record) {
  if (path == nullptr || record == nullptr) return crt_fail(EINVAL);
  struct stat st;
  if (::stat(path, &st) != 0) return crt_fail(errno);
  fill_stat(st, record);
  return 0;
}

ZYL_PLATFORM_API int _fstat64(int fd, crt_stat64* record) {
  if (record == nullptr) return crt_fail(EINVAL);
  struct stat st;
  if (::fstat(fd, &st) != 0) return crt_fail(errno);
  fill_stat(st, record);
  return 0;
}

ZYL_PLATFORM_API int _access(const char* path, int mode) {
  if (path == nullptr || (mode & ~6) != 0) return crt_fail(EINVAL);
  int how = (mode & 2 ? W_OK : 0) | (mode & 4 ? R_OK : 0);
  return ::access(path, how == 0 ? F_OK : how) != 0 ? crt_fail(errno) : 0;
}

ZYL_PLATFORM_API int _unlink(const char* path) {
  if (path == nullptr) return crt_fail(EINVAL);
  return ::unlink(path) != 0 ? crt_fail(errno) : 0;
}

ZYL_PLATFORM_API int _chmod(const char* path, int mode) {
  if (path == nullptr) return crt_fail(EINVAL);
  struct stat st;
  if (::stat(path, &st) != 0) return crt_fail(errno);
  // The runtime's mode has only the owner's write bit (_S_IWRITE, 0x80):
  // without it the file is made read-only for everyone.
  mode_t m = st.st_mode & 07777;
  m = (mode & 0x80) ? (m | S_IWUSR) : (m & ~(S_IWUSR | S_IWGRP | S_IWOTH));
  return ::chmod(path, m) != 0 ? crt_fail(errno) : 0;
}

ZYL_PLATFORM_API HANDLE platform_crt_handle(int fd) {
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    crt_fail(errno);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = platform_file_handle(copy);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    ::close(copy);
    crt_error = CRT_EMFILE;
    return INVALID_HANDLE_VALUE;
  }
  return h;
}
