// The interrupt word of a Lisp thread and the safepoint that answers it.
//
// Invariants:
// - The interrupt word (thread block + 0x268) is written by other threads
//   only under the target's interrupt-state lock and by compare-and-swap; its
//   owner writes it with plain stores followed by a full fence.
// - Values: 0 nothing pending; -1 or 1 pending (the next poll traps);
//   0xFFFFFFFFFFFFFF00 pending but deferred (polls do not trap).
// - Lock order: registry mutex, then a record's interrupt-state lock or its
//   interrupts lock; get_thread_interrupts_lock returns holding both.
// - The safepoint (process_sig) looks at the heap state before it runs any
//   Lisp: a thread the controller marked blocking_gc stops there for the
//   collection (through a heap release), whether interrupts are deferred or
//   not; a deferred thread then returns without calling the interrupt
//   function.
#include <atomic>

#include "global_table.h"
#include "kernel/startup/kernel_entry.h"
#include "kernel/calls/native_entry.h"
#include "kernel/threads/os_locks.h"
#include "kernel/threads/stop_the_world.h"
#include "kernel/threads/thread_cells.h"
#include "kernel/threads/thread_registry.h"
#include "kernel/threads/signals.h"
#include "platform/suspend_deferral.h"
#include "runtime_entry.h"

extern "C" {
extern int64_t mp_logging;
void mp_log_event(int64_t code, uint64_t argument);
int lsignal_count(void) __attribute__((weak));
uint64_t* symbol_locative(uint64_t symbol);
}

namespace {

bool logging() { return std::atomic_ref<int64_t>(mp_logging).load(std::memory_order_relaxed) != 0; }

std::atomic_ref<uint64_t> word_of(threadctl* r) { return std::atomic_ref<uint64_t>(r->interrupt_word); }

// The interrupt-state lock: a thread holding it cannot be suspended, since
// signal_lisp takes it while it holds a Lisp thread frozen.
void lock_state(threadctl* r) {
  platform::suspend_defer_enter();
  WaitForSingleObject(r->interrupt_lockid, INFINITE);
}
void unlock_state(threadctl* r) {
  SetEvent(r->interrupt_lockid);
  platform::suspend_defer_leave();
}

threadctl* me() {
  uint64_t block = get_tls_thread();
  return block ? threadctl_from_block(block) : nullptr;
}

lisp_obj cell(unsigned k) { return lisp::global_cell(nilval, k); }

bool interrupts_deferred() {
  lisp_obj sym = cell(GC_INTERRUPT_DEFERRAL_SYMBOL);
  if (lisp::tag_of(sym) != lisp::TAG_SYMBOL || sym == nilval) return false;
  // The global value may be set by another thread meanwhile.
  return std::atomic_ref<uint64_t>(*symbol_locative(sym)).load(std::memory_order_relaxed) != nilval;
}

// A gc safepoint from native code: give the heap up and take it back; a
// thread the controller marked stops here until the release.
void pass_gc_safepoint(threadctl* r) {
  zyl_thread_synch_lisp_to_foreign(reinterpret_cast<uint64_t>(r));
  smp_allow_gc();
  zyl_thread_synch_foreign_to_lisp(reinterpret_cast<uint64_t>(r));
}

void own_store(threadctl* r, uint64_t v) {
  word_of(r).store(v, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

int64_t pending_thread_interrupts(threadctl* r) {
  lisp_obj q = r->interrupt_queue;
  if (!lisp::consp(q)) return 0;
  lisp_obj rest = reinterpret_cast<uint64_t*>(q - 0x11)[1];
  return lisp::consp(rest) ? 2 : 1;
}

}  // namespace

extern "C" {

void smp_interrupt_thread_ul(threadctl* r, int) {
  if (logging()) mp_log_event(293, reinterpret_cast<uint64_t>(r));
  lock_state(r);
  auto w = word_of(r);
  uint64_t v = w.load();
  while (!w.compare_exchange_weak(v, ~uint64_t{0}, std::memory_order_seq_cst)) {
  }
  unlock_state(r);
}

void smp_interrupt_thread(lisp_obj thread, int flag) {
  int32_t ms = std::atomic_ref<int32_t>(milliseconds_to_sleep_before_interrupting_thread).load();
  if (ms > 0) Sleep(DWORD(ms));
  threadctl* r = threadctl_from_object(thread);
  grab_registry_mutex();
  lisp_obj id = r->lisp_os_id;
  if (id != nilval && id != nilval - 0x7e) smp_interrupt_thread_ul(r, flag);
  release_registry_mutex();
}

void get_thread_interrupt_state_lock(lisp_obj thread) { lock_state(threadctl_from_object(thread)); }
void release_thread_interrupt_state_lock(lisp_obj thread) { unlock_state(threadctl_from_object(thread)); }

int get_thread_interrupts_lock(lisp_obj thread) {
  threadctl* r = threadctl_from_object(thread);
  grab_registry_mutex();
  if (r->lisp_os_id == nilval) {
    release_registry_mutex();
    return 0;
  }
  WaitForSingleObject(r->interrupts_lockid, INFINITE);
  return 1;
}

void release_thread_interrupts_lock(lisp_obj thread) {
  SetEvent(threadctl_from_object(thread)->interrupts_lockid);
  release_registry_mutex();
}

uint64_t interrupt_pending_p(void) {
  threadctl* r = me();
  return r ? word_of(r).load() : 0;
}

void maybe_clear_interrupt_flags(void) {
  threadctl* r = me();
  if (!r) return;
  lock_state(r);
  int64_t n = (lsignal_count ? lsignal_count() : 0) + pending_thread_interrupts(r);
  own_store(r, n <= 1 ? 0 : INTERRUPT_DEFERRED);
  unlock_state(r);
  if (std::atomic_ref<int64_t>(r->gcstate).load() == GCSTATE_BLOCKING_GC) pass_gc_safepoint(r);
}

// post_sig (runtime entry 185): the calling thread's word := -1.
uint64_t post_sig_c(void) {
  threadctl* r = me();
  if (r) own_store(r, ~uint64_t{0});
  return ~uint64_t{0};
}

lisp_obj post_sig_body(entry_frame*, uint64_t, lisp_obj) { return post_sig_c(); }

// process_sig (runtime entry 109), also reached from the poll trap.
lisp_obj process_sig_body(entry_frame*, uint64_t block, lisp_obj nil) {
  threadctl* r = threadctl_from_block(block);
  // A fifth console interrupt that found this thread where it could not be
  // redirected (kernel or platform code) is raised here, at its safepoint.
  if (take_pending_urgent(r) == urgent_kind::interrupt) {
    inhibitprof = 0;
    raise_internal_error(block, InternalError::UrgentInterrupt, {lisp::make_fixnum(5)});
  }
  if (interrupts_deferred()) {
    own_store(r, INTERRUPT_DEFERRED);
    if (std::atomic_ref<int64_t>(r->gcstate).load() == GCSTATE_BLOCKING_GC) pass_gc_safepoint(r);
    return nil;
  }
  if (logging()) mp_log_event(263, 0);
  maybe_clear_interrupt_flags();
  lisp_obj sym = cell(GC_INTERRUPT_FUNCTION_SYMBOL);
  if (lisp::tag_of(sym) != lisp::TAG_SYMBOL || sym == nil) return nil;
  return zyl_call_lisp(sym, 0, nullptr, nullptr);
}

}  // extern "C"
