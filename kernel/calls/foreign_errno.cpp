// The error words around a native call: cleared just before it, captured
// right after it (foreign_plan.h). errno is reported in the system's own
// C-runtime numbering: the platform's per-thread runtime error word when the
// callee set it (a runtime call of the platform), else the callee's Linux
// errno through the platform's one translation table; the word then holds
// the captured value, where errno_value reads it. The last error is the
// platform's per-thread word.
#include <cerrno>

#include "foreign_plan.h"
#include "platform/win32_base.h"
#include "platform/win32_crt.h"

extern "C" void zyl_ff_clear_errors() {
  errno = 0;
  *_errno() = 0;
  SetLastError(0);
}

extern "C" void zyl_ff_capture_errors(foreign_plan* plan) {
  int linux_errno = errno;
  int* word = _errno();
  if (*word == 0) *word = platform_crt_errno_from_errno(linux_errno);
  plan->err_no = *word;
  plan->last_error = int64_t(GetLastError());
}

// The error words as Lisp reads them around its own native calls: errno in
// the system's C-runtime numbering, its clearing (which gives the word's
// address), and the per-thread last error.
extern "C" {
__attribute__((visibility("default"))) int errno_value() { return *_errno(); }
__attribute__((visibility("default"))) int* clear_errno_value() {
  errno = 0;
  *_errno() = 0;
  return _errno();
}
__attribute__((visibility("default"))) uint32_t last_error_value() { return GetLastError(); }
}

// The last error of the newest native call that returned through a
// semidirect stub (foreign_direct.S); one word shared by every thread, read
// by Lisp code by name.
extern "C" __attribute__((visibility("default"))) uint64_t lisp_errno = 0;
