// Small services that tell Lisp where and who it is: the working directory,
// the host's name, the user's name, a file's attribute bits and the serial
// number this build does not have.
//
// Invariants:
// - Every text goes into the Lisp buffer within its capacity, NUL-terminated;
//   a working directory that does not fit is a failure (nil), never a cut
//   path.
// - A failed attribute query answers -1 with the host's error code in the
//   runtime errno; success leaves errno alone.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "global_table.h"
#include "kernel/os/kernel_messages.h"
#include "kernel/os/string_buffers.h"
#include "kernel/os/system_services.h"
#include "platform/win32_base.h"
#include "platform/win32_crt.h"

namespace {

constexpr size_t kPathSize = 260;
constexpr uint32_t kAttributeReadonly = 0x1;
constexpr uint32_t kAttributeDirectory = 0x10;
constexpr uint32_t kAttributeNormal = 0x80;

// The host error code a failed look-up stands for.
int host_error_of(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES: return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG: return 206;  // the file name is too long
    default: return ERROR_INVALID_PARAMETER;
  }
}

}  // namespace

extern "C" {

// The current directory into a 260-byte buffer: one working directory
// serves every drive number here. 0 on failure.
int computewd(char* buffer, int) {
  if (buffer == nullptr) return 0;
  return getcwd(buffer, kPathSize) ? int(std::strlen(buffer)) : 0;
}

lisp_obj syspwd(lisp_obj buffer, int64_t drive) {
  char here[kPathSize];
  string_buffer b = string_buffer_of(buffer);
  if (computewd(here, int(drive)) == 0 || !string_buffer_put(b, here)) return nilval;
  return buffer;
}

lisp_obj syshost(lisp_obj buffer) {
  string_buffer b = string_buffer_of(buffer);
  if (b.capacity == 0) return buffer;
  b.data[0] = 0;
  win_syshost(b.data, b.capacity > INT32_MAX ? INT32_MAX : int(b.capacity));
  return buffer;
}

uint64_t sysserial(void) {
  *_errno() = 0;
  return 0;
}

// The size get_user_name2 reports back (the name's length with its NUL, or
// the room it needs), as a fixnum.
lisp_obj get_user_name(lisp_obj buffer, lisp_obj size) {
  string_buffer b = string_buffer_of(buffer);
  int64_t room = lisp::fixnum_value(size);
  if (room < 0) room = 0;
  // Never more room than the buffer has; with none, only the size comes back.
  uint32_t n = uint32_t(uint64_t(room) < b.capacity ? uint64_t(room) : b.capacity);
  uint32_t given = n;
  // A failed look-up reports nothing; a short buffer reports the room needed.
  if (!get_user_name2(b.data, &n) && n <= given) n = 0;
  return lisp::make_fixnum(n);
}

int64_t sy_file_attributes(const char* path) {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) {
    *_errno() = path ? host_error_of(errno) : int(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (S_ISDIR(st.st_mode)) return kAttributeDirectory | (access(path, W_OK) ? kAttributeReadonly : 0);
  return access(path, W_OK) != 0 ? kAttributeReadonly : kAttributeNormal;
}

}  // extern "C"
