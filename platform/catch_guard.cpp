// The catch-all exception guard (catch_guard.h).
#include "platform/catch_guard.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/win32_faults.h"

namespace {

thread_local platform_guard_frame* guard_top __attribute__((tls_model("initial-exec"))) = nullptr;
std::atomic<long> catches{0};
std::once_flag installed;

[[noreturn]] void platform_guard_unwind() {
  platform_guard_frame* f = guard_top;
  guard_top = f->previous;
  siglongjmp(f->resume, 1);
}

LONG guard_handler(PEXCEPTION_POINTERS info) {
  if (!guard_top) return EXCEPTION_CONTINUE_SEARCH;
  catches.fetch_add(1, std::memory_order_relaxed);
  CONTEXT* c = info->ContextRecord;
  // Resume on the thread's own stack, aligned as at a call.
  c->Rsp = ((c->Rsp - 256) & ~DWORD64{15}) - 8;
  c->Rip = reinterpret_cast<DWORD64>(&platform_guard_unwind);
  return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

ZYL_PLATFORM_API void platform_guard_push(platform_guard_frame* frame) {
  std::call_once(installed, [] { AddVectoredExceptionHandler(0, guard_handler); });
  frame->previous = guard_top;
  guard_top = frame;
}

ZYL_PLATFORM_API void platform_guard_pop(platform_guard_frame* frame) {
  if (guard_top == frame) guard_top = frame->previous;
}

ZYL_PLATFORM_API platform_guard_frame* platform_guard_top(void) { return guard_top; }

ZYL_PLATFORM_API long platform_guard_catches(void) { return catches.load(std::memory_order_relaxed); }
