// The C-runtime calls the kernel makes on descriptors and paths (`_open`,
// `_read`, `_write`, `_close`, `_lseeki64`, `_stat64`, ...) and the per-thread
// runtime error word `_errno()`.
//
// Invariants:
// - A runtime descriptor is a Linux descriptor: no text translation, and it is
//   close-on-exec unless opened without _O_NOINHERIT.
// - Every failing call stores one of the CRT_E* numbers below in the calling
//   thread's word and returns -1; Linux errno values are translated by the one
//   table of platform_crt_errno_from_errno. Successful calls leave the word.
// - The word is the thread's own (initial-exec TLS); `_errno()` never fails.
#pragma once
#include <cstdint>

#include "platform/win32_base.h"

// Runtime error numbers (the values Lisp code sees as errno).
enum : int {
  CRT_EPERM = 1, CRT_ENOENT = 2, CRT_ESRCH = 3, CRT_EINTR = 4, CRT_EIO = 5, CRT_ENXIO = 6,
  CRT_E2BIG = 7, CRT_ENOEXEC = 8, CRT_EBADF = 9, CRT_ECHILD = 10, CRT_EAGAIN = 11,
  CRT_ENOMEM = 12, CRT_EACCES = 13, CRT_EFAULT = 14, CRT_EBUSY = 16, CRT_EEXIST = 17,
  CRT_EXDEV = 18, CRT_ENODEV = 19, CRT_ENOTDIR = 20, CRT_EISDIR = 21, CRT_EINVAL = 22,
  CRT_ENFILE = 23, CRT_EMFILE = 24, CRT_ENOTTY = 25, CRT_EFBIG = 27, CRT_ENOSPC = 28,
  CRT_ESPIPE = 29, CRT_EROFS = 30, CRT_EMLINK = 31, CRT_EPIPE = 32, CRT_EDOM = 33,
  CRT_ERANGE = 34, CRT_EDEADLK = 36, CRT_ENAMETOOLONG = 38, CRT_ENOLCK = 39, CRT_ENOSYS = 40,
  CRT_ENOTEMPTY = 41, CRT_EILSEQ = 42,
};

// _open flags.
enum : int {
  _O_RDONLY = 0x0000, _O_WRONLY = 0x0001, _O_RDWR = 0x0002, _O_APPEND = 0x0008,
  _O_NOINHERIT = 0x0080, _O_CREAT = 0x0100, _O_TRUNC = 0x0200, _O_EXCL = 0x0400,
  _O_TEXT = 0x4000, _O_BINARY = 0x8000,
};

// The runtime's file status record (glibc's st_* names are macros, hence
// the plain field names).
struct crt_stat64 {
  uint32_t dev;
  uint16_t ino;
  uint16_t mode;
  int16_t nlink;
  int16_t uid;
  int16_t gid;
  uint32_t rdev;
  int64_t size;
  int64_t atime;  // seconds since 1970
  int64_t mtime;
  int64_t ctime;
};
static_assert(sizeof(crt_stat64) == 56);

// The calling thread's runtime error word.
ZYL_PLATFORM_API int* _errno(void);
// The runtime error number for a Linux errno (0 for 0; unlisted: CRT_EINVAL).
ZYL_PLATFORM_API int platform_crt_errno_from_errno(int err);

ZYL_PLATFORM_API int _open(const char* path, int oflag, ...);
ZYL_PLATFORM_API int _read(int fd, void* buffer, unsigned count);
ZYL_PLATFORM_API int _write(int fd, const void* data, unsigned count);
ZYL_PLATFORM_API int _close(int fd);
ZYL_PLATFORM_API int64_t _lseeki64(int fd, int64_t offset, int origin);
ZYL_PLATFORM_API int _stat64(const char* path, crt_stat64* record);
ZYL_PLATFORM_API int _fstat64(int fd, crt_stat64* record);
// mode 0 existence, 2 write, 4 read, 6 both.
ZYL_PLATFORM_API int _access(const char* path, int mode);
ZYL_PLATFORM_API int _unlink(const char* path);
ZYL_PLATFORM_API int _chmod(const char* path, int mode);
// A new file handle on a duplicate of the descriptor (the descriptor stays the
// caller's), or INVALID_HANDLE_VALUE with CRT_EBADF.
ZYL_PLATFORM_API HANDLE platform_crt_handle(int fd);
// A write that met a gone reader raised SIGPIPE at the calling thread, where
// it is blocked and waits pending: takes it, so nothing acts on it later.
ZYL_PLATFORM_API void platform_consume_sigpipe(void);
