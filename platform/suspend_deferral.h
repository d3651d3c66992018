// Regions in which the calling thread cannot be suspended.
//
// A suspension request that arrives inside such a region is noted and acted
// on when the outermost region ends, so a suspended thread never holds a lock
// that its suspender (a collector, the stop-the-world controller, the
// profiler) may need next. The layer's own internal locks are such regions;
// the kernel wraps its spin locks in them too.
//
// Invariants: regions nest (a depth counter per thread); entering costs a
// thread-local increment and a compiler fence; nothing here allocates or
// takes a lock, so it is safe inside any lock and in signal handlers.
#pragma once
#include <atomic>

namespace platform {

extern thread_local constinit int suspend_guard_depth __attribute__((tls_model("initial-exec")));
extern thread_local constinit void* suspend_deferred __attribute__((tls_model("initial-exec")));
void suspend_run_deferred();

inline void suspend_defer_enter() {
  ++suspend_guard_depth;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

inline void suspend_defer_leave() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (--suspend_guard_depth == 0 && suspend_deferred != nullptr) [[unlikely]]
    suspend_run_deferred();
}

struct SuspendGuard {
  SuspendGuard() { suspend_defer_enter(); }
  ~SuspendGuard() { suspend_defer_leave(); }
  SuspendGuard(const SuspendGuard&) = delete;
  SuspendGuard& operator=(const SuspendGuard&) = delete;
};

}  // namespace platform
