// The stack room of the calling thread, for lisp_apply when the thread has
// no stack_limit: the words between the stack pointer and the low end of
// the thread's stack, less a margin for the callee and for signal frames.
// Allocates nothing; the low end is looked up once per thread.
#include <pthread.h>

#include <cstdint>

namespace {
constexpr uint64_t kMarginBytes = 64 * 1024;
thread_local uint64_t stack_low = 0;
}  // namespace

extern "C" uint64_t apply_stack_room_words(uint64_t sp) noexcept {
  if (stack_low == 0) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) stack_low = reinterpret_cast<uint64_t>(addr);
      pthread_attr_destroy(&attr);
    }
  }
  if (stack_low == 0 || sp <= stack_low + kMarginBytes) return 0;
  return (sp - stack_low - kMarginBytes) / 8;
}
