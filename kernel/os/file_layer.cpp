// The file layer's descriptor calls.
//
// Invariants:
// - Results follow the layer's one encoding: a count n >= 0, or -(error) - 10;
//   opens return the pseudofd as a fixnum or a negative fixnum.
// - The runtime error word of the calling thread (_errno()) carries every
//   error number out; each call sets it before it returns.
// - A buffer range is checked against the Lisp vector's own length before any
//   byte moves: a negative or oversized range is error 22.
// - A full table never leaks what was opened for it: the descriptor or handle
//   is closed again.
#include "kernel/os/file_layer.h"

#include <unistd.h>

#include <cerrno>

#include "kernel/os/descriptor_io.h"
#include "kernel/os/kernel_messages.h"
#include "kernel/os/pseudofd_table.h"
#include "kernel/startup/kernel_entry.h"
#include "platform/win32_crt.h"
#include "platform/win32_file_io.h"
#include "platform/win32_threads.h"
#include "type_table.h"

namespace {

using namespace lisp;

constexpr int kOpenText = 2, kOpenTruncate = 4, kOpenHandle = 8, kOpenAppend = 0x10, kOpenInherit = 0x20;

bool nilp(lisp_obj x) { return tag_of(x) == TAG_NIL; }

int64_t fixnum_result(int64_t n) { return static_cast<int64_t>(make_fixnum(n)); }

int64_t allocate_or_close(uint64_t object, int kind) {
  int p = allocate_pseudofd(object, kind);
  if (p >= 0) {
    *_errno() = 0;
    return fixnum_result(p);
  }
  if (kind == pseudofd_crt)
    _close(static_cast<int>(object));
  else
    CloseHandle(reinterpret_cast<HANDLE>(object));
  *_errno() = 0;
  return fixnum_result(-1);
}

int64_t open_handle(const char* path, DWORD access, DWORD disposition) {
  HANDLE h = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *_errno() = static_cast<int>(GetLastError());
    return fixnum_result(-1);
  }
  return allocate_or_close(reinterpret_cast<uint64_t>(h), pseudofd_handle);
}

int64_t count_error(int error) { return -static_cast<int64_t>(error) - 10; }

// The buffer range, or error 22.
bool buffer_range(lisp_obj buffer, int64_t start, int64_t count, char** at) {
  char* data;
  uint64_t bytes;
  if (!lisp_vector_bytes(buffer, &data, &bytes)) return false;
  if (start < 0 || count < 0 || static_cast<uint64_t>(start) > bytes ||
      static_cast<uint64_t>(count) > bytes - static_cast<uint64_t>(start))
    return false;
  *at = data + start;
  return true;
}

}  // namespace

bool lisp_vector_bytes(lisp_obj vector, char** data, uint64_t* bytes) {
  if (!otherp(vector)) return false;
  uint64_t* words = object_words(vector);
  uint8_t type = header_type(words[0]);
  if (type == TYPE_SHORT_UB8_VECTOR) {  // a stream's buffer: the usual case
    *data = reinterpret_cast<char*>(vector + SHORT_VECTOR_DATA_DISPLACEMENT);
    *bytes = header_count(words[0]);
    return true;
  }
  const type_info& ti = TYPE_TABLE[type];
  if (ti.element_bits == 0 || ti.element_bits % 8 != 0) return false;
  bool byte_like = ti.rep == element_rep::ub8 || ti.rep == element_rep::sb8 || ti.rep == element_rep::char16 ||
                   ti.rep == element_rep::ub16 || ti.rep == element_rep::sb16 || ti.rep == element_rep::ub32 ||
                   ti.rep == element_rep::sb32 || ti.rep == element_rep::ub64 || ti.rep == element_rep::sb64;
  if (!byte_like) return false;
  uint64_t n;
  if (short_form_p(type)) {
    n = header_count(words[0]);
    *data = reinterpret_cast<char*>(vector + SHORT_VECTOR_DATA_DISPLACEMENT);
  } else if (long_form_p(type)) {
    n = words[1] >> 3;
    *data = reinterpret_cast<char*>(vector + LONG_VECTOR_DATA_DISPLACEMENT);
  } else {
    return false;
  }
  *bytes = n * (ti.element_bits / 8);
  return true;
}

extern "C" int64_t cl_open(const char* path, lisp_obj input, lisp_obj output, lisp_obj flags_word) {
  int64_t flags = fixnum_value(flags_word);
  bool in = !nilp(input), out = !nilp(output);
  if (flags & kOpenHandle) {
    DWORD access = (in ? GENERIC_READ : 0) | (out ? GENERIC_WRITE : 0);
    return open_handle(path, access, (flags & kOpenTruncate) ? TRUNCATE_EXISTING : OPEN_EXISTING);
  }
  if (!in && !out) {
    zylprintf("internal open got bad mode\n");
    *_errno() = CRT_EINVAL;
    return fixnum_result(-1);
  }
  int mode = in && out ? _O_RDWR : out ? _O_WRONLY : _O_RDONLY;
  if (flags & kOpenTruncate) mode |= _O_TRUNC;
  if (flags & kOpenAppend) mode |= _O_APPEND;
  if (!(flags & kOpenInherit)) mode |= _O_NOINHERIT;
  mode |= (flags & kOpenText) ? _O_TEXT : _O_BINARY;
  int fd = _open(path, mode);
  if (fd < 0) return fixnum_result(fd);
  return allocate_or_close(static_cast<uint64_t>(fd), pseudofd_crt);
}

extern "C" int64_t cl_create_x(const char* path, int64_t flags) {
  if (flags & kOpenHandle) return open_handle(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  int mode = _O_WRONLY | _O_CREAT | _O_TRUNC | ((flags & kOpenText) ? _O_TEXT : _O_BINARY);
  if (flags & kOpenAppend) mode |= _O_APPEND;
  if (!(flags & kOpenInherit)) mode |= _O_NOINHERIT;
  int fd = _open(path, mode, 0666);
  if (fd < 0) return fixnum_result(-1);
  return allocate_or_close(static_cast<uint64_t>(fd), pseudofd_crt);
}

extern "C" int64_t cl_read(int pseudofd, lisp_obj buffer, int64_t start, int64_t count) {
  char* at;
  if (!buffer_range(buffer, start, count, &at)) {
    *_errno() = CRT_EINVAL;
    return count_error(CRT_EINVAL);
  }
  if (redir == nullptr || redir->read == nullptr) {
    *_errno() = CRT_EBADF;
    return count_error(CRT_EBADF);
  }
  int error = 0;
  int64_t n;
  pseudofd_entry* e;
  // The kernel's own read of a runtime descriptor (a file), without the
  // dispatch: a stream makes this call per buffer full.
  if (redir->read == win_read && (e = pseudofd_entry_at(pseudofd)) != nullptr && e->kind == pseudofd_crt)
    n = crt_read(*e, at, count, &error);
  else
    n = redir->read(pseudofd, at, count, &error);
  *_errno() = n < 0 ? error : 0;
  return n < 0 ? count_error(error) : n;
}

extern "C" int64_t cl_write(int pseudofd, lisp_obj buffer, int64_t start, int64_t count) {
  char* at;
  if (!buffer_range(buffer, start, count, &at)) {
    *_errno() = CRT_EINVAL;
    return count_error(CRT_EINVAL);
  }
  if (redir == nullptr || redir->write == nullptr) return count;
  int error = 0;
  int64_t n = redir->write(pseudofd, at, count, &error);
  *_errno() = n < 0 ? error : 0;
  if (n >= 0) return n;
  return error == 108 ? -42 : count_error(error);
}

extern "C" int64_t cl_seek(int pseudofd, int64_t offset, int origin) {
  *_errno() = 0;
  int fd = static_cast<int>(pseudofd_to_fd(pseudofd, pseudofd_crt));
  return _lseeki64(fd, offset, origin);
}

extern "C" int64_t cl_close(int pseudofd) {
  if (redir == nullptr || redir->close == nullptr) {
    *_errno() = CRT_EBADF;
    return -1;
  }
  int error = 0;
  int64_t r = redir->close(pseudofd, &error);
  *_errno() = r < 0 ? error : 0;
  return r < 0 ? -1 : 0;
}

extern "C" int64_t cl_no_hang(int pseudofd) {
  if (redir == nullptr || redir->no_hang == nullptr) return 1;
  int error = 0;
  int64_t r = redir->no_hang(pseudofd, &error, 0);
  *_errno() = error;
  return r != 0;
}

// The file layer's ftruncate, under its own name so that libc's stays the
// process's (the foreign-call symbol table lists it as "ftruncate"). The
// position is kept. 0, or -4 (the end could not be set) with the error word.
extern "C" int64_t lisp_ftruncate(int fd, int64_t length) {
  if (length < 0) {
    *_errno() = CRT_EINVAL;
    return -4;
  }
  if (::ftruncate(fd, length) != 0) {
    *_errno() = platform_crt_errno_from_errno(errno);
    return -4;
  }
  return 0;
}
