// A process-wide thread registry with its gc controller, and mutator threads
// written in C++ that behave as Lisp threads do towards the controller: they
// hold the heap (lisping) between safepoints, poll their interrupt word,
// pass the heap-release sequence at a poll, and request collections the way
// the gc request entry does.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "c_call_record.h"
#include "global_table.h"
#include "kernel/startup/heaps.h"
#include "kernel/startup/zylmalloc.h"
#include "kernel/threads/gc_hooks.h"
#include "kernel/threads/os_locks.h"
#include "kernel/threads/stop_the_world.h"
#include "kernel/threads/thread_registry.h"
#include "platform/win32.h"

namespace stw {

// make_globals false: the caller has its global table already (a test world).
inline void setup_process_registry(bool make_globals = true) {
  static bool done = false;
  if (done) return;
  done = true;
  initialize_zylcommit_mutex();
  ChunkSize = 0x10000;
  constexpr uint64_t kHeap = 256ull << 20;
  void* probe = VirtualAlloc(nullptr, kHeap, MEM_RESERVE, PAGE_NOACCESS);
  VirtualFree(probe, 0, MEM_RELEASE);
  try_setup_heap("zylmalloc", &zylmalloc_heap, reinterpret_cast<uint64_t>(probe), kHeap, 0);
  static std::vector<uint8_t> table(0x2000);
  if (make_globals) setupglobs((reinterpret_cast<uint64_t>(table.data()) + 15) & ~uint64_t(15), 1);
  initialize_thread_registry();
  // The first thread's record stays lisping for ever in a real process; here
  // the test's main thread never runs Lisp: foreign, as a native caller.
  threadctl* first = zyl_thread_control.table[zyl_thread_control.heap_owner_index];
  std::atomic_ref<int64_t>(first->gcstate).store(GCSTATE_FOREIGN);
}

// For a test whose main thread calls Lisp (tw::call) while the controller
// stops the world: its calls run on the registry's first record, which every
// stop holds (a call in progress is waited for; a call made during a stop
// waits for the release), instead of the test world's own block, which no
// stop knows. Returns the block the calls now use.
inline uint64_t main_thread_runs_lisp_as_first_thread() {
  threadctl* first = zyl_thread_control.table[zyl_thread_control.heap_owner_index];
  set_tls_thread_from_threadctl(first);
  return thread_block_of(first);
}

inline std::atomic_ref<int64_t> state(threadctl* r) { return std::atomic_ref<int64_t>(r->gcstate); }
inline uint64_t rec(threadctl* r) { return reinterpret_cast<uint64_t>(r); }

// A C++ stand-in for a Lisp thread: a record of its own, a call chain whose
// newest record says "in Lisp", lisping between safepoints.
struct mutator {
  threadctl* r = nullptr;
  c_call_record bottom{kCallRecordChainEnd, 1, 0, 0, 0, 0};
  uint64_t polls_taken = 0;

  void enter() {
    // The ids are set under the registry mutex: threads walking the
    // registry (the profiler's timer) read them.
    grab_registry_mutex();
    r = allocate_threadctl();
    if (r != nullptr) {
      r->os_thread_id = GetCurrentThreadId();
      r->lisp_os_id = lisp::make_fixnum(int64_t(r->os_thread_id));
      r->run_state = RUN_STATE_RUNNING;
    }
    release_registry_mutex();
    ASSERT_NE(r, nullptr);
    std::atomic_ref<int64_t>(r->clink).store(int64_t(reinterpret_cast<uint64_t>(&bottom)));
    set_tls_thread_from_threadctl(r);
    zyl_thread_synch_foreign_to_lisp(rec(r));
  }
  void leave() {
    zyl_thread_synch_lisp_to_foreign(rec(r));
    grab_registry_mutex();
    std::atomic_ref<int64_t>(r->clink).store(0);
    r->lisp_os_id = nilval;
    r->run_state = RUN_STATE_FREE;
    free_threadctl_c(r);
    release_registry_mutex();
    set_tls_thread_from_threadctl(nullptr);
  }
  // The compiled poll: a pending word takes the safepoint, which stops the
  // thread for a waiting collection.
  void poll() {
    if ((std::atomic_ref<uint64_t>(r->interrupt_word).load(std::memory_order_relaxed) & 0xff) == 0) return;
    ++polls_taken;
    maybe_clear_interrupt_flags();
  }
  // A native call with the heap released.
  template <class F>
  void native(F&& f) {
    zyl_thread_synch_lisp_to_foreign(rec(r));
    f();
    zyl_thread_synch_foreign_to_lisp(rec(r));
  }
  // The gc request entry: request words, own state to blocked_by_gc,
  // scavenge_smp, wait for the release, lisping again.
  void request(uint64_t code, uint64_t arg1, uint64_t arg2 = 0) {
    r->gc_request_args[0] = arg1;
    r->gc_request_args[1] = arg2;
    std::atomic_ref<uint64_t>(r->gc_request_code).store(code);
    for (;;) {
      int64_t v = 0;
      if (state(r).compare_exchange_strong(v, GCSTATE_BLOCKED_BY_GC)) break;
      v = GCSTATE_BLOCKING_GC;
      if (state(r).compare_exchange_strong(v, GCSTATE_BLOCKED_BY_GC)) {
        smp_release_blocked_gc_2();
        break;
      }
    }
    scavenge_smp(thread_object_of(r));
    // Every answer sets the event once: wait for it unconditionally, so none
    // is left set for a later wait.
    smp_await_gc_release_2(thread_block_of(r));
    zyl_thread_synch_foreign_to_lisp(rec(r));
  }
};

// A collection requested by a fresh C++ mutator of its own thread; returns
// once it has been served.
inline void request_from_new_thread(uint64_t code, uint64_t arg1 = 0) {
  std::thread([&] {
    mutator t;
    t.enter();
    t.request(code, arg1);
    t.leave();
  }).join();
}

// Polls p every millisecond for up to 20 seconds: for states another thread
// reaches in its own time.
template <class P>
bool eventually(P p) {
  for (int i = 0; i < 20000; ++i) {
    if (p()) return true;
    Sleep(1);
  }
  return false;
}

}  // namespace stw
