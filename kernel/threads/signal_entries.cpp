// The runtime entries through which Lisp takes a queued signal (get_signal)
// and reaches the alarm and the descriptor waits (mpsetupalarm, mpalarmon,
// mpwatchfor keep the heap; mpwaitsigio releases it for its wait).
//
// Invariants: each returns its native end's result word as its value; a
// word that is not a fixnum comes back as the fixnum of its value, so that
// no raw word reaches a Lisp register the collector reads. A native end
// that is not present gives 0 (the wait: its mode).
#include <dlfcn.h>

#include <atomic>

#include "global_table.h"
#include "kernel/threads/signals.h"
#include "kernel/threads/stop_the_world.h"
#include "kernel/threads/thread_registry.h"
#include "runtime_entry.h"

extern "C" {
intptr_t win_watchfor(intptr_t fd, intptr_t thread);
}

namespace {

lisp_obj as_value(int64_t word) { return (word & 7) == 0 ? lisp_obj(word) : lisp::make_fixnum(word); }

// The alarm and descriptor services, by name when present.
template <class F>
F service(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

int64_t untagged(lisp_obj x) { return lisp::fixnump(x) ? lisp::fixnum_value(x) : 0; }

}  // namespace

extern "C" {

lisp_obj get_signal_body(entry_frame*, uint64_t block, lisp_obj) {
  threadctl* r = threadctl_from_block(block);
  uint64_t* w = r->signal_poll_address ? r->signal_poll_address : &r->signal_poll_word;
  std::atomic_ref<uint64_t>(*w).store(100000, std::memory_order_relaxed);
  return lisp::make_fixnum(lsignal_dequeue());
}

lisp_obj mpsetupalarm_body(entry_frame*, uint64_t, lisp_obj) {
  static auto setup = service<int64_t (*)(void)>("c_mpsetupalarm");
  return as_value(setup ? setup() : 0);
}

lisp_obj mpalarmon_body(entry_frame* f, uint64_t, lisp_obj) {
  static auto on = service<int64_t (*)(int64_t, int64_t, int64_t)>("c_mpalarmon");
  return as_value(on ? on(untagged(f->arg(0)), untagged(f->arg(1)), untagged(f->arg(2))) : 0);
}

lisp_obj mpwatchfor_body(entry_frame* f, uint64_t block, lisp_obj) {
  static auto watch = service<int64_t (*)(int64_t, lisp_obj)>("c_mpwatchfor");
  lisp_obj me = thread_object_of(threadctl_from_block(block));
  int64_t fd = untagged(f->arg(0));
  if (watch) return as_value(watch(fd, me));
  win_watchfor(fd, intptr_t(me));
  return lisp::make_fixnum(0);
}

lisp_obj mpwaitsigio_body(entry_frame* f, uint64_t block, lisp_obj) {
  static auto wait = service<int64_t (*)(uint64_t, lisp_obj)>("c_mpwaitsigio");
  threadctl* r = threadctl_from_block(block);
  uint64_t mode = f->arg(0);
  lisp_obj me = thread_object_of(r);
  if (!wait) return as_value(int64_t(mode));
  zyl_thread_synch_lisp_to_foreign(reinterpret_cast<uint64_t>(r));
  int64_t v = wait(mode, me);
  zyl_thread_synch_foreign_to_lisp(reinterpret_cast<uint64_t>(r));
  return as_value(v);
}

}  // extern "C"
