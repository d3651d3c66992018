// The catch-all exception guard: a per-thread stack of resume points taken
// when every exception handler has declined a fault.
//
// Invariants:
// - Each thread has its own stack of guard frames, pushed and popped by the
//   thread itself in strict nesting; a frame lives on the stack of the code
//   it guards and is popped before that code returns.
// - A fault that every other vectored handler declined, on a thread with a
//   guard frame, resumes the thread (on its own stack, outside the signal
//   handler) in platform_guard_unwind, which jumps to the newest frame and
//   pops it. It runs on stack below the frame's push, which the guarded code
//   has left for good, never below the fault: a fault on an exhausted stack
//   must not fault again. Without a frame the fault goes on as before
//   (chained handler or default action).
// - A stack overflow that reaches the guard, or a fault while a guard is
//   being left, cannot be recovered: the process reports it on standard
//   error and ends with status 1, from the alternate signal stack.
// - C++ exceptions escaping the guarded code are caught by
//   platform_catch_all as well.
// - The guard's own handler is added behind the handlers that exist when the
//   first frame is pushed; handlers added later with first = 0 come after it
//   and never see faults on guarded threads.
#pragma once
#include <setjmp.h>
#include <stdint.h>

#include "platform/win32_base.h"

struct platform_guard_frame {
  sigjmp_buf resume;
  platform_guard_frame* previous;
  uintptr_t unwind_sp;  // dead stack below the guarded code's caller
};

ZYL_PLATFORM_API void platform_guard_push(platform_guard_frame* frame);
ZYL_PLATFORM_API void platform_guard_pop(platform_guard_frame* frame);
ZYL_PLATFORM_API platform_guard_frame* platform_guard_top(void);
// Faults caught by guards on any thread since the process started.
ZYL_PLATFORM_API long platform_guard_catches(void);

// Runs f inside a guard; true when it returned, false when a fault or a C++
// exception ended it.
template <class F>
bool platform_catch_all(F&& f) {
  platform_guard_frame frame;
  if (sigsetjmp(frame.resume, 0) != 0) return false;
  platform_guard_push(&frame);
  try {
    f();
  } catch (...) {
    platform_guard_pop(&frame);
    return false;
  }
  platform_guard_pop(&frame);
  return true;
}
