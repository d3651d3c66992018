// The system-call codes served by the switch's own kernel code: those that
// make no native call (globals, addresses, the debug flags) and those that
// need a small native end of their own (the process id, the text of an error
// number). Each returns one native word; the table converts it.
#include <unistd.h>

#include <cstdint>

#include "kernel/calls/syscall_switch.h"
#include "kernel/diagnostics/profiler.h"
#include "global_table.h"
#include "kernel/startup/kernel_entry.h"
#include "platform/win32_crt.h"

extern "C" {
void lisp_missing_stub();
void bind_and_call();
void method_tramp1();
void method_tramp2();
void method_tramp3();
void method_tramp4();
}

namespace {

// The runtime library's texts of its own error numbers (win32_crt.h).
struct error_text {
  int number;
  const char* text;
};
constexpr error_text kErrorTexts[] = {
    {0, "No error"},
    {CRT_EPERM, "Operation not permitted"},
    {CRT_ENOENT, "No such file or directory"},
    {CRT_ESRCH, "No such process"},
    {CRT_EINTR, "Interrupted system call"},
    {CRT_EIO, "Input/output error"},
    {CRT_ENXIO, "No such device or address"},
    {CRT_E2BIG, "Argument list too long"},
    {CRT_ENOEXEC, "Exec format error"},
    {CRT_EBADF, "Bad file descriptor"},
    {CRT_ECHILD, "No child processes"},
    {CRT_EAGAIN, "Resource temporarily unavailable"},
    {CRT_ENOMEM, "Not enough memory"},
    {CRT_EACCES, "Permission denied"},
    {CRT_EFAULT, "Bad address"},
    {CRT_EBUSY, "Device or resource busy"},
    {CRT_EEXIST, "File exists"},
    {CRT_EXDEV, "Cross-device link"},
    {CRT_ENODEV, "No such device"},
    {CRT_ENOTDIR, "Not a directory"},
    {CRT_EISDIR, "Is a directory"},
    {CRT_EINVAL, "Invalid argument"},
    {CRT_ENFILE, "Too many open files in system"},
    {CRT_EMFILE, "Too many open files"},
    {CRT_ENOTTY, "Inappropriate I/O control operation for device"},
    {CRT_EFBIG, "File too large"},
    {CRT_ENOSPC, "No space left on device"},
    {CRT_ESPIPE, "Invalid seek"},
    {CRT_EROFS, "Read-only file system"},
    {CRT_EMLINK, "Too many links"},
    {CRT_EPIPE, "Broken pipe"},
    {CRT_EDOM, "Numerical argument out of domain"},
    {CRT_ERANGE, "Numerical result out of range"},
    {CRT_EDEADLK, "Resource deadlock avoided"},
    {CRT_ENAMETOOLONG, "File name too long"},
    {CRT_ENOLCK, "No locks available"},
    {CRT_ENOSYS, "Function not implemented"},
    {CRT_ENOTEMPTY, "Directory not empty"},
    {CRT_EILSEQ, "Illegal byte sequence"},
};

template <typename Fn>
uint64_t address_of(Fn* f) {
  return reinterpret_cast<uint64_t>(f);
}

}  // namespace

extern "C" {

int64_t cl_debug_flags = 0;

const char* syscall_strerror(int64_t number) {
  for (const error_text& e : kErrorTexts)
    if (e.number == number) return e.text;
  return "Unknown error";
}

int64_t syscall_getpid(void) { return getpid(); }
int64_t syscall_profiler_samples(void) { return profiler_samples_collected; }
uint64_t syscall_reborn(void) { return reborn != 0; }
uint64_t syscall_nil(void) { return globs[1]; }
uint64_t syscall_home_location(void) { return reinterpret_cast<uint64_t>(&home_location); }
uint64_t syscall_under_windows(void) { return zyl_under_windows != 0; }
uint64_t syscall_missing_stub(void) { return address_of(lisp_missing_stub); }
uint64_t syscall_bind_and_call(void) { return address_of(bind_and_call); }
uint64_t syscall_library_handle(void) { return reinterpret_cast<uint64_t>(lisp_shared_library_handle); }
uint64_t syscall_executable_handle(void) { return reinterpret_cast<uint64_t>(lisp_executable_handle); }

uint64_t syscall_set_debug_flags(int64_t flags) {
  cl_debug_flags = flags;
  return 0;
}

// 1 to 4: the method trampoline of that many arguments; anything else the
// missing-function stub.
uint64_t syscall_method_tramp(int64_t n) {
  switch (n) {
    case 1: return address_of(method_tramp1);
    case 2: return address_of(method_tramp2);
    case 3: return address_of(method_tramp3);
    case 4: return address_of(method_tramp4);
    default: return address_of(lisp_missing_stub);
  }
}

}  // extern "C"
