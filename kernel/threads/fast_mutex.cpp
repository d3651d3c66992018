// fast_mutex: the recursive lock that serialises the thread registry.
//
// Invariants:
// - `contenders` counts the holder plus every waiter and changes only by an
//   atomic read-modify-write. A grabber that finds it 0 owns the lock at once
//   (it looks for 0 again for a few microseconds before it counts itself in);
//   any other sleeps on the semaphore until a release posts it once.
// - `owner`, `depth` and `acquisitions` are written only by the holder.
//   `owner` is read by any thread (to recognise a recursive grab), so it is
//   accessed atomically; a thread can see its own id there only while it holds
//   the lock.
// - A release by a thread that does not hold the lock is ignored.
// - Lock order: the registry mutex comes before a thread's interrupts lock and
//   before the profiler's lock.
#include <atomic>

#include "kernel/threads/brief_spin.h"
#include "kernel/threads/lock_count.h"
#include "kernel/threads/os_locks.h"
#include "kernel/threads/thread_registry.h"

namespace {
uint64_t calling_thread_id() { return GetCurrentThreadId(); }
constexpr int64_t kGrabSpinNs = 5'000;
}  // namespace

extern "C" {

void initialize_fast_mutex(fast_mutex* m) {
  std::atomic_ref<int64_t>(m->contenders).store(0, std::memory_order_relaxed);
  std::atomic_ref<uint64_t>(m->owner).store(0, std::memory_order_relaxed);
  m->depth = 0;
  m->semaphore = fastmutex_allocate_semaphore();
  m->acquisitions = 0;
}

void grab_fast_mutex(fast_mutex* m) {
  uint64_t me = calling_thread_id();
  std::atomic_ref<uint64_t> owner(m->owner);
  if (owner.load(std::memory_order_relaxed) == me) {
    m->depth += 1;
    note_lock_taken();
    return;
  }
  std::atomic_ref<int64_t> contenders(m->contenders);
  // Holders keep the lock for microseconds: a grabber that finds it held
  // looks again for a moment before it counts itself in and sleeps.
  auto take_free = [&] {
    int64_t none = 0;
    return contenders.load(std::memory_order_relaxed) == 0 &&
           contenders.compare_exchange_strong(none, 1, std::memory_order_acq_rel);
  };
  static brief_spin::site grab{"registry mutex"};
  if (!take_free() && !brief_spin::until(grab, take_free, kGrabSpinNs)) {
    int64_t before = contenders.fetch_add(1, std::memory_order_acq_rel);
    if (before != 0) fastmutex_os_wait(m->semaphore);
  }
  owner.store(me, std::memory_order_relaxed);
  m->depth = 1;
  m->acquisitions += 1;
  note_lock_taken();
}

void release_fast_mutex(fast_mutex* m) {
  std::atomic_ref<uint64_t> owner(m->owner);
  if (owner.load(std::memory_order_relaxed) != calling_thread_id()) return;
  note_lock_given();
  if (--m->depth != 0) return;
  owner.store(0, std::memory_order_relaxed);
  int64_t before = std::atomic_ref<int64_t>(m->contenders).fetch_sub(1, std::memory_order_acq_rel);
  if (before > 1) fastmutex_os_release(m->semaphore);
}

void grab_registry_mutex(void) { grab_fast_mutex(&zyl_thread_control.registry_mutex); }
void release_registry_mutex(void) { release_fast_mutex(&zyl_thread_control.registry_mutex); }
void grab_registry_lock(void) { grab_registry_mutex(); }
void release_registry_lock(void) { release_registry_mutex(); }
void lock_lisp_ready_queue(void) { grab_registry_mutex(); }
void unlock_lisp_ready_queue(void) { release_registry_mutex(); }

}  // extern "C"
