// Path operations of the file layer.
//
// Invariants:
// - A path is copied before it is rewritten, into room for what canonfilename
//   adds; the caller's bytes are never changed.
// - A rename never deletes its destination first: rename(2) replaces it in
//   one step, so a failed rename loses nothing.
#include "kernel/os/file_status.h"

#include <sys/stat.h>
#include <utime.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kernel/os/path_names.h"
#include "kernel/os/pseudofd_table.h"
#include "platform/win32_crt.h"

namespace {

// A null path is treated as an empty one. The vector is zero-filled, so the copied text is
// NUL-terminated before canonfilename rewrites it in place.
std::vector<char> canon_copy(const char* path, int type) {
  size_t n = path ? strlen(path) : 0;
  std::vector<char> copy(n + kCanonRoom, 0);
  if (n) memcpy(copy.data(), path, n);
  canonfilename(copy.data(), type);
  return copy;
}

// Words 1, 2 and 10 are not written, so they keep whatever the caller's record held.
void finishstat(const crt_stat64& st, uint64_t* r) {
  r[0] = static_cast<uint64_t>(st.size);
  r[3] = st.mode;
  r[4] = static_cast<uint64_t>(static_cast<int64_t>(st.uid));
  r[5] = static_cast<uint64_t>(static_cast<int64_t>(st.gid));
  unsigned type = st.mode & 0xF000;
  // The file type bits become a small code: mode 0x81A4 masks to 0x8000 and gives 0, a directory
  // (0x4000) gives 1, a character device (0x2000) gives 6, and the rest give 2.
  r[6] = type == 0x8000 ? 0 : type == 0x4000 ? 1 : type == 0x2000 ? 6 : 2;
  r[7] = st.ino;
  r[8] = st.dev;
  r[9] = 0;
  // A time of 1956528060 is stored as 60. Times before the origin are negative and wrap to large
  // unsigned words, to be read back as signed.
  r[11] = static_cast<uint64_t>(st.mtime - kClockOriginSeconds);
  r[12] = static_cast<uint64_t>(st.atime - kClockOriginSeconds);
  r[13] = static_cast<uint64_t>(st.ctime - kClockOriginSeconds);
}

// Leaves the error word as the failed call set it, for filesys to report.
int64_t fail_here() { return -1; }

}  // namespace

extern "C" int64_t cl_existsp(const char* path) {
  std::vector<char> copy = canon_copy(path, 1);
  *_errno() = 0;
  int r = _access(copy.data(), 0);
  *_errno() = 0;
  return r == 0 ? 1 : 0;
}

extern "C" int64_t cl_stat(const char* path, uint64_t* record) {
  std::vector<char> copy = canon_copy(path, 1);
  crt_stat64 st;
  if (_stat64(copy.data(), &st) != 0) {
    // The second attempt uses the rewritten name in the same buffer. If it fails too, its error
    // stays in the word; if it succeeds, the first attempt's error must be cleared.
    uncanonicalize_dos_filename(copy.data(), int(strlen(copy.data())));
    if (_stat64(copy.data(), &st) != 0) return 0;
  }
  finishstat(st, record);
  *_errno() = 0;
  return 1;
}

extern "C" int64_t cl_fnstat(int pseudofd, uint64_t* record) {
  int64_t fd = pseudofd_to_fd(pseudofd, pseudofd_crt);
  if (fd < 0) {
    *_errno() = CRT_EBADF;
    return 0;
  }
  crt_stat64 st;
  if (_fstat64(static_cast<int>(fd), &st) != 0) {
    *_errno() = 0;
    return 0;
  }
  finishstat(st, record);
  *_errno() = 0;
  return 1;
}

extern "C" int64_t cl_delete(const char* path) {
  std::vector<char> copy = canon_copy(path, 0);
  if (_unlink(copy.data()) != 0) return fail_here();
  *_errno() = 0;
  return 0;
}

extern "C" int64_t cl_chmod(const char* path, int mode) {
  std::vector<char> copy = canon_copy(path, 0);
  if (_chmod(copy.data(), mode) != 0) return fail_here();
  *_errno() = 0;
  return 0;
}

extern "C" int clren(const char* from, const char* to) {
  struct stat a, b;
  // Device and inode together identify a file, so two hard links also count as one. If either stat
  // fails, rename decides the outcome.
  if (stat(from, &a) == 0 && stat(to, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) return 0;
  if (rename(from, to) != 0) {
    *_errno() = platform_crt_errno_from_errno(errno);
    return -1;
  }
  return 0;
}

extern "C" int64_t cl_rename(const char* from, const char* to) {
  std::vector<char> a = canon_copy(from, 0), b = canon_copy(to, 0);
  if (clren(a.data(), b.data()) != 0) return fail_here();
  *_errno() = 0;
  return 0;
}

extern "C" int64_t cl_set_time_from_file(const char* from, const char* to) {
  std::vector<char> a = canon_copy(from, 0), b = canon_copy(to, 0);
  crt_stat64 st;
  if (_stat64(a.data(), &st) == 0) {
    // Only whole seconds are carried over, access time first as utimbuf orders them.
    utimbuf times{st.atime, st.mtime};
    if (utime(b.data(), &times) == 0) {
      *_errno() = 0;
      return 0;
    }
  }
  *_errno() = 0;
  return -1;
}
