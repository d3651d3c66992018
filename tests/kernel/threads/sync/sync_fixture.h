// Records of the process registry for threads that wait on gates and locks:
// each helper thread owns one (running, with its wake-up event), and gates
// and structures are plain word arrays laid out as the Lisp objects are.
#pragma once
#include <atomic>
#include <thread>

#include "../stop/stop_fixture.h"
#include "kernel/threads/gates.h"

namespace sync_test {

using namespace stw;

struct fake_gate {
  uint64_t words[4] = {0x2a, 0, 0, 0};  // header, then the body
  uint64_t* body() { return &words[1]; }
  lisp_obj object() { return reinterpret_cast<uint64_t>(&words[0]) + 0x12; }
  uint64_t word(int k) { return std::atomic_ref<uint64_t>(words[k]).load(); }
  bool open() { return word(1) & 1; }
  uint64_t count() { return word(3); }
};

// A registry record that belongs to the calling thread, foreign (a waiter
// sleeps with the heap released).
struct waiter_record {
  threadctl* r = nullptr;
  waiter_record() {
    // The ids are set under the registry mutex: threads walking the
    // registry (the profiler's timer) read them.
    grab_registry_mutex();
    r = allocate_threadctl();
    r->os_thread_id = GetCurrentThreadId();
    r->lisp_os_id = lisp::make_fixnum(int64_t(r->os_thread_id));
    r->run_state = RUN_STATE_RUNNING;
    release_registry_mutex();
  }
  ~waiter_record() {
    grab_registry_mutex();
    r->lisp_os_id = nilval;
    r->run_state = RUN_STATE_FREE;
    free_threadctl_c(r);
    release_registry_mutex();
  }
  lisp_obj thread() const { return thread_object_of(r); }
};

inline void until(const std::function<bool()>& p) {
  for (int i = 0; i < 20000 && !p(); ++i) Sleep(1);
}

// Number of waiter nodes on a gate's list.
inline int waiters(fake_gate& g) {
  int n = 0;
  uint64_t body = reinterpret_cast<uint64_t>(g.body());
  for (uint64_t p = std::atomic_ref<uint64_t>(g.words[1]).load() & ~uint64_t{3}; p != body;
       p = std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(p)).load() & ~uint64_t{3})
    ++n;
  return n;
}

}  // namespace sync_test
