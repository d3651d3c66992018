// The collection request as the stop-the-world controller serves it: the
// allocator's request (gc_request.h) reaches smp_request_gc_op on the
// requesting thread, which is in Lisp (lisping, or blocking_gc when a stop is
// already under way) behind a c_call_record.
//
// Invariants:
// - With a controller, the requester stops itself (blocked_by_gc; a thread
//   already asked to stop posts ready_for_gc once, as the controller counted
//   it), hands the request to the controller, consumes the one release event
//   of its answer and comes back lisping. The collection runs on the
//   controller with every other thread stopped.
// - Without a controller (none started, or stopped by disable_gc), the
//   installed collector serves the request on the calling thread, as before
//   the controller existed.
#include <atomic>

#include "kernel/gc/scavenger/gc_request.h"
#include "kernel/threads/stop_the_world.h"
#include "kernel/threads/thread_registry.h"

extern "C" void smp_request_gc_op(uint64_t thread_block) {
  threadctl* r = threadctl_from_block(thread_block);
  if (std::atomic_ref<int64_t>(smp_scavenge_state).load() == 3) {
    if (gc_request_collector collect = current_gc_request_collector()) collect(thread_block);
    return;
  }
  std::atomic_ref<int64_t> s(r->gcstate);
  for (;;) {
    int64_t v = GCSTATE_LISPING;
    if (s.compare_exchange_strong(v, GCSTATE_BLOCKED_BY_GC)) break;
    v = GCSTATE_BLOCKING_GC;
    if (s.compare_exchange_strong(v, GCSTATE_BLOCKED_BY_GC)) {
      smp_release_blocked_gc_2();
      break;
    }
  }
  scavenge_smp(thread_object_of(r));
  smp_await_gc_release_2(thread_block);
  zyl_thread_synch_foreign_to_lisp(reinterpret_cast<uint64_t>(r));
}
