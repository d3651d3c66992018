// The gc-state hold the profiler takes on a thread it samples from another
// thread: while the hold lasts no collection can start and move the objects
// of the thread's stack.
//
// Invariants:
// - entry moves a thread in foreign code to lisping by compare-and-swap (1),
//   leaves a thread already lisping as it is (0: it is suspended, so a
//   collection that asks for it waits), and refuses any other state (-1: a
//   collection is under way or waiting for this thread).
// - exit undoes exactly what entry did; a collection requested meanwhile is
//   released as the thread itself would release it on leaving Lisp.
// Calling context: the target thread is suspended; any thread.
#include <atomic>
#include <cstdint>

#include "kernel/threads/stop_the_world.h"
#include "threadctl.h"

extern "C" __attribute__((visibility("default"))) int64_t zyl_thread_synch_profiler_entry(lisp_obj thread) {
  threadctl* r = threadctl_from_object(thread);
  std::atomic_ref<int64_t> s(r->gcstate);
  int64_t expected = GCSTATE_FOREIGN;
  if (s.compare_exchange_strong(expected, GCSTATE_LISPING)) return 1;
  return expected == GCSTATE_LISPING ? 0 : -1;
}

extern "C" __attribute__((visibility("default"))) void zyl_thread_synch_profiler_exit(lisp_obj thread, int64_t entry) {
  if (entry == 1) zyl_thread_synch_lisp_to_foreign(reinterpret_cast<uint64_t>(threadctl_from_object(thread)));
}
