// The other Lisp threads stopped for the length of a scope, for a walk of the
// heap by a thread that holds it (heap queries, type counts).
//
// Invariants:
// - Only a registered thread that holds the heap can stop the others; on any
//   other caller (a debugger's call on a stopped process, a test world
//   without a registry, a thread outside Lisp) this does nothing.
// - While stopped, the walker may allocate: its collection requests are
//   served with the world still stopped (zyl_stop_world), so it must root
//   what it keeps across an allocation.
// - The description of the current allocation half is brought up to date
//   first, so that the walkers see every object allocated so far.
#pragma once
#include <atomic>

#include "kernel/gc/scavenger/gs_globals.h"
#include "kernel/gc/scavenger/scavenge_cycle.h"
#include "kernel/threads/stop_the_world.h"
#include "kernel/threads/thread_registry.h"

class stopped_world {
 public:
  stopped_world() {
    me_ = thread_registry_initialized_p ? my_pthreadctl(0) : nullptr;
    // A thread a pending collection has asked to stop (blocking_gc) holds
    // the heap still: it stops for the walk instead.
    int64_t state = me_ ? std::atomic_ref<int64_t>(me_->gcstate).load() : GCSTATE_FOREIGN;
    stopped_ = (state == GCSTATE_LISPING || state == GCSTATE_BLOCKING_GC) && zyl_stop_world(me_) == 1;
    if (InScavenge == 0) setGsNewFrom();
  }
  ~stopped_world() {
    if (stopped_) zyl_restart_world(me_);
  }
  stopped_world(const stopped_world&) = delete;
  stopped_world& operator=(const stopped_world&) = delete;
  bool stopped() const { return stopped_; }

 private:
  threadctl* me_ = nullptr;
  bool stopped_ = false;
};
