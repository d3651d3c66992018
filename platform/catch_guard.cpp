// The catch-all exception guard (catch_guard.h).
#include "platform/catch_guard.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/win32_faults.h"

namespace {

thread_local platform_guard_frame* guard_top __attribute__((tls_model("initial-exec"))) = nullptr;
// Set while the thread runs platform_guard_unwind: a fault there would
// otherwise be resumed into the same place for ever.
thread_local bool leaving __attribute__((tls_model("initial-exec"))) = false;
std::atomic<long> catches{0};
std::once_flag installed;

constexpr uintptr_t kUnwindRoom = 64;  // below platform_guard_push's own frame
constexpr int kFatalStatus = 1;

[[noreturn]] void platform_guard_unwind() {
  platform_guard_frame* f = guard_top;
  guard_top = f->previous;
  leaving = false;
  siglongjmp(f->resume, 1);
}

// Signal-handler safe: formats into a local buffer and writes it once.
void put_hex(char*& p, uint64_t v) {
  *p++ = '0';
  *p++ = 'x';
  int shift = 60;
  while (shift > 0 && ((v >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) *p++ = "0123456789abcdef"[(v >> shift) & 0xF];
}

void put_text(char*& p, const char* s) {
  while (*s) *p++ = *s++;
}

[[noreturn]] void end_process(const char* what, const CONTEXT* c, const EXCEPTION_RECORD* r) {
  char line[256];
  char* p = line;
  put_text(p, what);
  put_text(p, " at pc ");
  put_hex(p, c->Rip);
  put_text(p, ", stack pointer ");
  put_hex(p, c->Rsp);
  if (r->NumberParameters >= 2) {
    put_text(p, ", address ");
    put_hex(p, r->ExceptionInformation[1]);
  }
  put_text(p, "; the process cannot continue\n");
  ssize_t ignored = write(STDERR_FILENO, line, size_t(p - line));
  (void)ignored;
  _exit(kFatalStatus);
}

LONG guard_handler(PEXCEPTION_POINTERS info) {
  platform_guard_frame* top = guard_top;
  if (!top) return EXCEPTION_CONTINUE_SEARCH;
  CONTEXT* c = info->ContextRecord;
  const EXCEPTION_RECORD* r = info->ExceptionRecord;
  if (r->ExceptionCode == EXCEPTION_STACK_OVERFLOW) end_process("Stack overflow", c, r);
  if (leaving) end_process("Fault while leaving a guarded region", c, r);
  catches.fetch_add(1, std::memory_order_relaxed);
  leaving = true;
  // Resume on the thread's own stack, aligned as at a call, where the
  // guarded code's frames were.
  c->Rsp = ((top->unwind_sp - kUnwindRoom) & ~DWORD64{15}) - 8;
  c->Rip = reinterpret_cast<DWORD64>(&platform_guard_unwind);
  return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

ZYL_PLATFORM_API __attribute__((noinline)) void platform_guard_push(platform_guard_frame* frame) {
  std::call_once(installed, [] { AddVectoredExceptionHandler(0, guard_handler); });
  // A guarded thread needs its alternate stack to survive an overflow.
  platform_thread_attach();
  frame->unwind_sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  frame->previous = guard_top;
  guard_top = frame;
}

ZYL_PLATFORM_API void platform_guard_pop(platform_guard_frame* frame) {
  if (guard_top == frame) guard_top = frame->previous;
}

ZYL_PLATFORM_API platform_guard_frame* platform_guard_top(void) { return guard_top; }

ZYL_PLATFORM_API long platform_guard_catches(void) { return catches.load(std::memory_order_relaxed); }
