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
// Besides the depth, a thread may name one word of its own (its defer
// word) whose being non-zero also defers a suspension: a region that must
// store such a word anyway (the kernel allocator's owner flag, which other
// threads wait on) then costs nothing more. Its end checks
// suspend_deferred itself, as suspend_defer_leave does.
//
// Which locks of the layer are which (a suspender is any thread that holds
// another suspended while it goes on calling the layer):
// - SuspendGuard regions (GuardedMutex, or SuspendGuard around the lock):
//   every object's lock (events, mutexes, semaphores, thread records, message
//   queues), a thread record's owned_lock and suspend_mutex, the handle
//   table's lock and slot locks, the thread registry, the thread-local slot
//   table, the object-name table, the memory table (with the cached host map
//   under it), the fault-handler registry, the timer queues' registry and
//   per-queue locks, the window registry, the resource tables, and the shared
//   node pool. A suspender may take any of them.
// - Never needed by a suspender, so plain: the module list (LoadLibrary,
//   FreeLibrary, GetModuleHandle, GetProcAddress, GetModuleFileName, and
//   FindResource through its module lookup), which enters the dynamic
//   loader, whose own lock a stopped thread may hold whatever this layer
//   does; the console-control handler list; the once-only set-up of signal
//   handlers, the default timer queue and the foreign-thread watcher.
// The C heap is the other lock a stopped thread may hold (it may be stopped
// inside malloc). These operations never touch it, so a suspender may use
// them freely: waits of every kind on any number of handles; setting,
// resetting and releasing events, mutexes and semaphores; reserving,
// committing, decommitting, resetting, protecting, querying and releasing
// memory; thread-local slots; creating, changing and deleting timers of an
// existing queue; posting to and peeking at threads whose queues exist;
// suspending, resuming and reading or editing contexts. Creating objects,
// handles, threads, timer queues, windows and file mappings, closing the last
// handle of an object, and a thread's first call into the layer use the heap.
// The guarded regions themselves never touch the heap (what they insert is
// made before the lock, what they remove freed after it), except two that
// run as a program starts: registering a window class, and a binary's
// resource table (its init entry). A thread inside one that waits for the
// heap lock of an already stopped thread cannot take its own suspension
// until then, and SuspendThread gives up on it with ERROR_TIMEOUT instead of
// hanging.
#pragma once
#include <atomic>
#include <cstdint>

namespace platform {

extern thread_local constinit int suspend_guard_depth __attribute__((tls_model("initial-exec")));
extern thread_local constinit void* suspend_deferred __attribute__((tls_model("initial-exec")));
// The calling thread's defer word, or null. Set and read by the thread
// alone (the suspension handler runs on it).
extern thread_local constinit const std::atomic<uint32_t>* suspend_defer_word
    __attribute__((tls_model("initial-exec")));
void suspend_run_deferred();
// Non-zero while the thread is inside one of the layer's waits: its waiter is
// linked into objects' lists, so its context must not be sent elsewhere.
extern thread_local constinit int wait_depth __attribute__((tls_model("initial-exec")));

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
