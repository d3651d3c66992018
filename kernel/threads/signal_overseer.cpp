// The overseer: while no collection runs, the gc controller thread watches
// the Lisp signal queue and, when signals stay queued, asks Lisp threads in
// turn to take them, with a wait that adapts to how fast they are taken.
//
// Invariants:
// - Its state is touched only by the controller thread (tests call the turn
//   directly on a thread of their own, with the controller idle).
// - Times are 64-bit microseconds on overseer_clock_usec: a queue nobody
//   empties for hours never wraps them.
// - Each turn, in order: (1) the queue shrank: fold the time waited into the
//   estimate (0.95 old + 0.05 new, at least 1) and restart the wait; (2) the
//   queue is empty: sleep without time-out; (3) otherwise, once the wait
//   reached the next turn (and not at once when a Lisp thread itself queued
//   into an empty queue), ask n + current / estimate threads, then back off:
//   doubling up to the first value above 2 s, then 1 s a turn.
// - Asking takes the registry mutex, then each asked thread's interrupt-state
//   lock; threads that are starting, have ended or never entered Lisp are
//   skipped, and no thread is asked twice in one turn.
#include <algorithm>
#include <atomic>

#include "global_table.h"
#include "kernel/threads/brief_spin.h"
#include "kernel/threads/gates.h"
#include "kernel/threads/signals.h"
#include "kernel/threads/stop_the_world.h"
#include "kernel/threads/thread_registry.h"
#include "platform/win32_sync.h"
#include "platform/win32_timers.h"

namespace {

uint64_t tick_usec() { return uint64_t(GetTickCount64()) * 1000; }

std::atomic_ref<int64_t> scavenge_state() { return std::atomic_ref<int64_t>(smp_scavenge_state); }

// Longest wait counted in one step: a controller descheduled for long must
// not look like a queue nobody takes for ever.
constexpr int64_t kMaxStepUsec = 10'000'000;

}  // namespace

extern "C" {

uint64_t (*overseer_clock_usec)(void) = tick_usec;
int64_t signal_dispatch_overseer_active = 1;
int64_t overseer_estimated_wait_usec = 10000;
int64_t overseer_current_wait_usec = 0;
int64_t overseer_next_turn_at_usec = 0;
int64_t overseer_previous_lsignal_count = 0;
threadctl* overseer_next_thread = nullptr;
threadctl* last_thread_to_enqueue_a_signal = nullptr;

int64_t overseer_new_wait_usec(int64_t estimated, int64_t current) {
  return std::max<int64_t>(1, int64_t(0.95 * double(estimated) + 0.05 * double(current)));
}

int64_t overseer_new_next_turn_at_usec(int64_t next, int64_t current, int64_t estimated) {
  if (next == 0) return estimated;
  if (current < next) return next;
  if (next > 2'000'000) return next + 1'000'000;
  return next * 2;
}

int active_thread_p(threadctl* record) {
  for (threadctl* r = threadctl_active; r; r = r->registry_link)
    if (r == record) return 1;
  return 0;
}

threadctl* next_active_threadctl_with_wraparound(threadctl* record) {
  return record && record->registry_link ? record->registry_link : threadctl_active;
}

threadctl* ask_some_threads_to_handle_signals(int count, threadctl* start) {
  uint64_t block = get_tls_thread();
  threadctl* me = block ? threadctl_from_block(block) : nullptr;
  grab_registry_mutex();
  if (!start || !active_thread_p(start)) start = threadctl_active;
  if (count > 0 && start) {
    threadctl* r = start;
    do {
      lisp_obj id = r->lisp_os_id;
      if (id != nilval && id != nilval - 0x7e && r->clink != 0 && r->clink != -1) {
        smp_thread_signal_ul(r, r == me);
        --count;
      }
      r = next_active_threadctl_with_wraparound(r);
    } while (count > 0 && r != start);
    start = r;
  }
  release_registry_mutex();
  return start;
}

void oversee_signal_dispatch_one_turn(void) {
  int64_t n = lsignal_count();
  if (n < overseer_previous_lsignal_count) {
    overseer_estimated_wait_usec = overseer_new_wait_usec(overseer_estimated_wait_usec, overseer_current_wait_usec);
    overseer_current_wait_usec = 0;
    overseer_next_turn_at_usec = overseer_estimated_wait_usec;
  }
  if (n == 0) {
    overseer_next_turn_at_usec = 0;
  } else {
    threadctl* by_lisp = std::atomic_ref<threadctl*>(last_thread_to_enqueue_a_signal).load(std::memory_order_relaxed);
    bool wait_one_turn = overseer_previous_lsignal_count == 0 && by_lisp != nullptr;
    if (!wait_one_turn && overseer_current_wait_usec >= overseer_next_turn_at_usec) {
      int64_t ask = n + overseer_current_wait_usec / std::max<int64_t>(1, overseer_estimated_wait_usec);
      overseer_next_thread = ask_some_threads_to_handle_signals(int(std::min<int64_t>(ask, 1 << 20)),
                                                                overseer_next_thread);
    }
    overseer_next_turn_at_usec = overseer_new_next_turn_at_usec(
        overseer_next_turn_at_usec, overseer_current_wait_usec, overseer_estimated_wait_usec);
  }
  overseer_previous_lsignal_count = n;
}

void oversee_signal_dispatch(void) {
  while (scavenge_state().load() == 0) {
    if (std::atomic_ref<int64_t>(signal_dispatch_overseer_active).load(std::memory_order_relaxed))
      oversee_signal_dispatch_one_turn();
    if (overseer_next_turn_at_usec == 0) {
      // Requests often come in quick succession: the next one is taken
      // without a wake-up (its post of gcsynch is consumed by a later wait).
      static brief_spin::site idle{"idle controller awaits a request"};
      if (brief_spin::until(idle, [] { return scavenge_state().load(std::memory_order_relaxed) != 0; })) break;
      WaitForSingleObject(gcsynch, INFINITE);
      continue;
    }
    int64_t ms = std::max<int64_t>(1, (overseer_next_turn_at_usec - overseer_current_wait_usec) / 1000);
    uint64_t before = overseer_clock_usec();
    WaitForSingleObject(gcsynch, DWORD(std::min<int64_t>(ms, 0x7fffffff)));
    int64_t waited = int64_t(overseer_clock_usec() - before);
    overseer_current_wait_usec += std::clamp<int64_t>(waited, 0, kMaxStepUsec);
  }
}

}  // extern "C"
