// Test-world threads for the profiler: functions run from their code
// vectors' copies in the heap (where the sampler identifies them), and a
// registered Lisp thread that calls one of them from native code, as a
// thread start does, joining a running profile.
#pragma once
#include <atomic>
#include <initializer_list>
#include <thread>

#include "kernel/diagnostics/profiler.h"
#include "global_table.h"
#include "kernel/threads/thread_registry.h"
#include "lisp_object.h"
#include "platform/win32.h"
#include "tests/kernel/threads/sync/sync_fixture.h"
#include "threadctl.h"
#include "tools/testworld/testworld.h"

namespace diag_test {

// A function with the given hash code, entered at its code vector's copy.
inline lisp_obj heap_function(tw::code_range code, std::initializer_list<lisp_obj> constants, uint32_t hash,
                              uint8_t kind = 0x80) {
  lisp_obj f = tw::World::get().function(code, constants, kind);
  lisp::object_words(f)[2] = uint64_t(hash) << 32;
  lisp::object_words(f)[1] = lisp::object_start(lisp::object_words(f)[4]) + 16;
  return f;
}
// Where a label of a code range lies in the function's heap copy.
inline uint64_t heap_pc(lisp_obj f, const uint8_t* begin, const uint8_t* label) {
  return lisp::object_words(f)[1] + uint64_t(label - begin);
}

struct lisp_thread {
  threadctl* r = nullptr;
  std::thread thread;
  std::atomic<bool> ready{false};

  void start(lisp_obj f) {
    thread = std::thread([this, f] {
      sync_test::waiter_record w;  // registered, running; freed at the end
      r = w.r;
      grab_registry_mutex();  // the timer reads the handle under it
      r->thread_handle = OpenThread(THREAD_ALL_ACCESS, FALSE, GetCurrentThreadId());
      release_registry_mutex();
      std::atomic_ref<int64_t>(r->gcstate).store(GCSTATE_FOREIGN);
      set_tls_thread_from_threadctl(r);
      maybe_start_sampling_thread(thread_object_of(r));
      ready = true;
      tw::call(f, {});
      // The handle goes under the registry mutex, as a real thread's exit
      // does: the profiler's timer reads it under that mutex, and a handle
      // closed between its suspend and its resume left the thread stopped.
      grab_registry_mutex();
      HANDLE h = r->thread_handle;
      r->thread_handle = nullptr;
      release_registry_mutex();
      CloseHandle(h);
      set_tls_thread_from_threadctl(nullptr);
    });
    while (!ready.load()) std::this_thread::yield();
  }
};

}  // namespace diag_test
