// The runtime entries through which Lisp takes a queued signal (get_signal)
// and reaches the alarm and the descriptor waits (mpsetupalarm, mpalarmon,
// mpwatchfor keep the heap; mpwaitsigio releases it for its wait).
//
// Invariants: each returns its native end's result word as its value; a
// word that is not a fixnum comes back as the fixnum of its value, so that
// no raw word reaches a Lisp register the collector reads.
#include <atomic>

#include "global_table.h"
#include "kernel/os/lisp_alarm.h"
#include "kernel/threads/signals.h"
#include "kernel/threads/stop_the_world.h"
#include "kernel/threads/thread_registry.h"
#include "runtime_entry.h"

extern "C" {
intptr_t c_mpwatchfor(intptr_t fd, intptr_t thread);
intptr_t c_mpwaitsigio(intptr_t mode, intptr_t thread);
}

namespace {

lisp_obj as_value(int64_t word) { return (word & 7) == 0 ? lisp_obj(word) : lisp::make_fixnum(word); }

int64_t untagged(lisp_obj x) { return lisp::fixnump(x) ? lisp::fixnum_value(x) : 0; }

}  // namespace

extern "C" {

lisp_obj get_signal_body(entry_frame*, uint64_t block, lisp_obj) {
  threadctl* r = threadctl_from_block(block);
  uint64_t* w = r->signal_poll_address ? r->signal_poll_address : &r->signal_poll_word;
  std::atomic_ref<uint64_t>(*w).store(100000, std::memory_order_relaxed);
  return lisp::make_fixnum(lsignal_dequeue());
}

lisp_obj mpsetupalarm_body(entry_frame*, uint64_t, lisp_obj) { return as_value(int64_t(c_mpsetupalarm())); }

// The third fixnum is passed by Lisp and read by no one.
lisp_obj mpalarmon_body(entry_frame* f, uint64_t, lisp_obj) {
  return as_value(c_mpalarmon(untagged(f->arg(0)), untagged(f->arg(1))));
}

lisp_obj mpwatchfor_body(entry_frame* f, uint64_t block, lisp_obj) {
  lisp_obj me = thread_object_of(threadctl_from_block(block));
  return as_value(c_mpwatchfor(intptr_t(untagged(f->arg(0))), intptr_t(me)));
}

lisp_obj mpwaitsigio_body(entry_frame* f, uint64_t block, lisp_obj) {
  threadctl* r = threadctl_from_block(block);
  uint64_t mode = f->arg(0);
  lisp_obj me = thread_object_of(r);
  zyl_thread_synch_lisp_to_foreign(reinterpret_cast<uint64_t>(r));
  int64_t v = c_mpwaitsigio(intptr_t(mode), intptr_t(me));
  zyl_thread_synch_foreign_to_lisp(reinterpret_cast<uint64_t>(r));
  return as_value(v);
}

}  // extern "C"
