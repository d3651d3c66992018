// The per-thread gc-state word and the compare-and-swap moves a thread makes
// on it itself when it leaves Lisp for native code and comes back.
//
// States (thread block + 0x2d8; changed only by compare-and-swap):
//   0 lisping        runs Lisp code, may touch the heap
//   1 foreign        runs native code, does not touch the heap
//   2 blocking_gc    the gc controller wants the thread to stop; still in Lisp
//   3 blocked_by_gc  stopped; waits on its gclockid until the release
//   4 beside_gc      in native code while a collection holds the heap
//
// Moves made by the thread (the controller's moves belong to the
// stop-the-world controller):
//   enter native code:  0 -> 1; else 2 -> 4 and post ready_for_gc; retry
//   leave native code:  1 -> 0; 4 -> 3 then wait; 3 (confirmed) -> wait;
//                       the runtime form also stops at 0 (heap kept) and 2
// The runtime stubs zyl_heap_release_rt / zyl_heap_take_rt (kernel/calls)
// make the same moves in assembly, keeping the native call's registers.
#pragma once
#include <cstdint>

#include "platform/win32_base.h"

enum gcstate_value : uint64_t {
  GCSTATE_LISPING = 0,
  GCSTATE_FOREIGN = 1,
  GCSTATE_BLOCKING_GC = 2,
  GCSTATE_BLOCKED_BY_GC = 3,
  GCSTATE_BESIDE_GC = 4,
};

// The gc-state word of a thread block (any thread; atomic access only).
uint64_t* gcstate_word(uint64_t thread_block);

extern "C" {
// Transitions for kernel functions running on the thread that owns the record
// (threadctl = record address, thread block + 0x40). Owner thread only.
void zyl_thread_synch_lisp_to_foreign(uint64_t threadctl);
void zyl_thread_synch_foreign_to_lisp(uint64_t threadctl);

// Posts ready_for_gc once; keeps errno.
void smp_release_blocked_gc_2(void);
// Waits without time-out on the thread's gclockid; keeps errno.
void smp_await_gc_release_2(uint64_t thread_block);
// A safepoint when called through the native-call sequence with the heap
// released: does nothing itself.
void smp_allow_gc(void);
// The calling thread's gcstate when 0 or 2; otherwise "bad gcstate: %d\n" and
// exit status 1.
uint64_t check_gcstate_lisping(void);
// "lisping", "foreign", "blocking_gc", "blocked_by_gc", "beside_gc" or "unknown".
const char* gcstate_label(uint64_t threadctl);

// Counting semaphore the controller waits on; created by the controller.
extern HANDLE ready_for_gc;
}
